/*
 * Checks how a step walker runs, holds, retries and repeats its thirteen entries, and how a client
 * object answers while it has no connection. In the walker cases a scripted owner supplies the
 * clock and the operations: Walk calls StepOperation, the operation reports success through
 * FinishStep, and the test then reads record states, visited entries and run counts. The owner
 * keeps a reference to its walker, so the walker is built first. Time moves only when a test sets
 * m_i64Now, which lets the cases probe a limit one tick before it and exactly on it.
 */
#include "issyncclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "issyncfile.h"
#include "xsettings.h"

namespace {

// Clock values count 100 ns ticks, so 30 * kSecond is 300,000,000 and "- 1" in the cases below
// means one tick short of the limit.
constexpr __int64 kSecond = 10000000;

// An owner whose step operations are scripted per entry; every other entry finishes at once.
class CScriptedOwner : public CISSyncStepWalker::COwner {
 public:
  explicit CScriptedOwner(CISSyncStepWalker &w) : m_rWalker(w) {}
  bool BeforeEntry(bool &) override { return true; }
  bool StepOperation(int entry) override {
    // The run is noted before the operation is looked up, so failed and unanswered attempts count
    // as well.
    m_vRuns.push_back(entry);
    auto it = m_aOps.find(entry);
    // A scripted operation must call FinishStep itself. Returning true without it leaves the step
    // waiting in state 1, and returning false puts it in state 5.
    if (it != m_aOps.end()) return it->second();
    m_rWalker.FinishStep(ESyncStep(CISSyncStepWalker::RecordOfEntry(entry)), this);
    return true;
  }
  void Wake() override { ++m_nWakes; }
  __int64 Now() override { return m_i64Now; }
  int Runs(int entry) const { return int(std::count(m_vRuns.begin(), m_vRuns.end(), entry)); }

  CISSyncStepWalker &m_rWalker;
  std::map<int, std::function<bool()>> m_aOps;
  std::vector<int> m_vRuns;
  __int64 m_i64Now = 1000 * kSecond;
  int m_nWakes = 0;
};

const std::vector<int> kAllEntries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StepWalk, EveryStepFinishedRunsAllThirteenEntriesInOneWalk) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk);
  EXPECT_EQ(w.m_vVisited, kAllEntries);
  // The entries map to the records Hello, CheckSMS, WaitForStart, then in order.
  EXPECT_EQ(CISSyncStepWalker::RecordOfEntry(1), ESyncStep_CheckSMS);
  EXPECT_EQ(CISSyncStepWalker::RecordOfEntry(2), ESyncStep_WaitForStart);
  for (int s = 0; s < ESyncStep_Count; ++s) EXPECT_EQ(w.Record(ESyncStep(s)).m_nState, 3);
  // The next walk runs no operation again.
  o.m_vRuns.clear();
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk);
  EXPECT_TRUE(o.m_vRuns.empty());
}

TEST(StepWalk, AnUnfinishedStepWaitsThirtySecondsThenBacksOffToSixty) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  o.m_aOps[3] = [] { return true; };  // sent, the answer finishes it
  // Both limits count from this first start. The change to state 5 at 30 s does not restart the
  // count, otherwise the second run would come at 90 s instead of 60 s.
  const __int64 start = o.m_i64Now;
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held);
  EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, 1);
  EXPECT_EQ(w.m_vVisited.back(), 3);
  struct Case {
    __int64 at;
    int state;
    int runs;
  } cases[] = {
      {start + 30 * kSecond - 1, 1, 1},
      {start + 30 * kSecond, 5, 1},
      {start + 60 * kSecond - 1, 5, 1},
      {start + 60 * kSecond, 1, 2},  // due again: run, and waiting once more
  };
  // The cases share one walker and build on each other's state, so they must stay in ascending
  // time order.
  for (const Case &c : cases) {
    o.m_i64Now = c.at;
    EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held) << c.at - start;
    EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, c.state) << c.at - start;
    EXPECT_EQ(o.Runs(3), c.runs) << c.at - start;
  }
}

TEST(StepWalk, AFailedStepBacksOffSixtySecondsAndTheLongBackOffIsOneHundredEighty) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  // A failed operation goes straight to state 5, without the 30 s wait for an answer.
  o.m_aOps[2] = [] { return false; };
  const __int64 start = o.m_i64Now;
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held);
  EXPECT_EQ(w.Record(ESyncStep_WaitForStart).m_nState, 5);
  o.m_i64Now = start + 60 * kSecond - 1;
  w.Walk(o);
  EXPECT_EQ(o.Runs(2), 1);
  o.m_i64Now = start + 60 * kSecond;
  w.Walk(o);
  EXPECT_EQ(o.Runs(2), 2);

  // No scripted result leads to state 4, so the test sets it by hand, together with the start time
  // from which the 180 s are counted.
  w.Record(ESyncStep_WaitForStart).m_nState = 4;
  w.Record(ESyncStep_WaitForStart).m_i64Start = o.m_i64Now;
  const __int64 back = o.m_i64Now;
  o.m_i64Now = back + 180 * kSecond - 1;
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held);
  EXPECT_EQ(o.Runs(2), 2);
  o.m_i64Now = back + 180 * kSecond;
  w.Walk(o);
  EXPECT_EQ(o.Runs(2), 3);
}

TEST(StepWalk, RepeatFlagOnAFinishedStepHoldsTheWalkAndRunsItInTheNextPass) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  w.Walk(o);
  w.SetRepeat(ESyncStep_HashFiles);
  o.m_vRuns.clear();
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held);
  EXPECT_EQ(w.m_vVisited.back(), 7);
  // The holding walk only uses up the flag and resets the record from 3 to 0. The operation itself
  // is left to the following walk.
  EXPECT_TRUE(o.m_vRuns.empty());
  EXPECT_EQ(w.Record(ESyncStep_HashFiles).m_nState, 0);
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk);
  EXPECT_EQ(o.m_vRuns, std::vector<int>{7});
}

TEST(StepWalk, AStepRearmedOutsideItsOperationWakesTheOwnerForTheNextPass) {
  enum When { eFinishedBefore, eAnsweredLater };
  for (When when : {eFinishedBefore, eAnsweredLater}) {
    CISSyncStepWalker w;
    CScriptedOwner o(w);
    // With no answer the first walk stops at entry 7 in state 1, so the flag is set on a waiting
    // step instead of a finished one.
    if (when == eAnsweredLater) o.m_aOps[7] = [] { return true; };  // waits for its answer
    w.Walk(o);
    w.SetRepeat(ESyncStep_HashFiles);
    const int wakes = o.m_nWakes;
    if (when == eFinishedBefore) {
      EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Held);
    } else {
      // No walk is in progress here, so FinishStep needs the owner pointer to wake it for another
      // pass.
      w.FinishStep(ESyncStep_HashFiles, &o);
    }
    EXPECT_EQ(o.m_nWakes, wakes + 1) << when;
    EXPECT_EQ(w.Record(ESyncStep_HashFiles).m_nState, 0) << when;
    // Without its script entry 7 finishes by itself. If the script stayed, the last walk would be
    // held there again.
    o.m_aOps.erase(7);
    o.m_vRuns.clear();
    EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk) << when;
    EXPECT_EQ(o.Runs(7), 1) << when;
  }
}

TEST(StepWalk, AStepThatFinishesWithItsRepeatFlagSetRunsAgainAtOnce) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  // The flag is set before the first run. The first FinishStep uses it up and makes the step due
  // again, and the second one leaves the step in state 3.
  w.SetRepeat(ESyncStep_SyncFiles);
  o.m_aOps[8] = [&] {
    w.FinishStep(ESyncStep_SyncFiles, &o);
    return true;
  };
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk);
  EXPECT_EQ(o.Runs(8), 2);
  EXPECT_FALSE(w.Record(ESyncStep_SyncFiles).m_bRepeat);
  EXPECT_EQ(w.Record(ESyncStep_SyncFiles).m_nState, 3);
}

TEST(StepWalk, ClearingAnEarlierStepFromALaterOneRunsItAgainInTheSameWalk) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  w.Walk(o);
  o.m_vRuns.clear();
  w.ClearStep(ESyncStep_UploadPCLib);
  o.m_aOps[3] = [&] {
    w.ClearStep(ESyncStep_UploadPCGroups);
    // The walk advances the index after the operation returns, so 0 leads to entry 1. Steps that
    // are still finished are visited but not run, which is why only 3 and 4 appear in m_vRuns.
    w.m_nIndex = 0;
    w.FinishStep(ESyncStep_UploadPCLib, &o);
    return true;
  };
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_PostWalk);
  EXPECT_EQ(o.m_vRuns, (std::vector<int>{3, 4}));
  // After the restart at 0 the walk continues from entry 1.
  const std::vector<int> visited = {0, 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The list holds the latest walk only, since the full walk made at the top of this test does not
  // show in it.
  EXPECT_EQ(w.m_vVisited, visited);
}

TEST(StepWalk, StartTimesInTheFutureBecomeNowAfterTheClockWentBack) {
  CISSyncStepWalker w;
  CScriptedOwner o(w);
  o.m_aOps[0] = [] { return true; };
  const __int64 start = o.m_i64Now;
  w.Walk(o);
  ASSERT_EQ(w.Record(ESyncStep_Hello).m_i64Start, start);
  // The clock drops from 1000 s to -2600 s, so the stored start lies an hour ahead. Left alone, it
  // would stretch the 30 s wait by that hour.
  o.m_i64Now = start - 3600 * kSecond;
  w.Walk(o);
  EXPECT_EQ(w.Record(ESyncStep_Hello).m_i64Start, o.m_i64Now);
  // The 30 s answer wait now counts from the corrected start.
  o.m_i64Now += 30 * kSecond;
  w.Walk(o);
  EXPECT_EQ(w.Record(ESyncStep_Hello).m_nState, 5);
}

// Ends the walk after a number of entries.
class CLimitedOwner : public CScriptedOwner {
 public:
  CLimitedOwner(CISSyncStepWalker &w, int limit) : CScriptedOwner(w), m_nLimit(limit) {}
  // The old value is compared, so a limit of 14 admits exactly 14 calls and the fifteenth ends the
  // walk.
  bool BeforeEntry(bool &) override { return m_nLimit-- > 0; }
  int m_nLimit;
};

TEST(StepWalk, AnIndexOutsideTheEntriesIsReportedAndPassedOver) {
  CISSyncStepWalker w;
  // Entries 0 to 11 use twelve of the 14 calls. Index 40 then advances to 41 and 42, which use the
  // other two and raise one assertion each.
  CLimitedOwner o(w, 14);
  o.m_aOps[11] = [&] {
    w.m_nIndex = 40;
    w.FinishStep(ESyncStep_DownloadBackups, &o);
    return true;
  };
  CAssertProbe probe;
  EXPECT_EQ(w.Walk(o), CISSyncStepWalker::EWalk_Ended);
  EXPECT_EQ(w.m_vVisited.back(), 42);
  EXPECT_EQ(probe.Count(), 2);
}

TEST(SyncClientObject, StatusValueFollowsTheRunStatusAndTheIdleValue) {
  CISSyncClient client;
  EXPECT_EQ(client.GetIcon(), 8);  // run status false
  client.SetRunStatus_(true);
  EXPECT_EQ(client.GetIcon(), 0);  // idle value after construction
  EXPECT_FALSE(client.IsConnected());
}

// Sending beats receiving, both beat the idle value, and a stopped run status
// beats both.
TEST(SyncClientObject, StatusValueShowsTheTransfersInHandBelowTheCommandQueue) {
  CISSyncClient client;
  client.SetRunStatus_(true);
  CXPointer<CISSyncFile> up = CISSyncFile::NewObject(nullptr, 1), down = CISSyncFile::NewObject(nullptr, 2);
  client.SetActiveReceive(1, down.get());
  EXPECT_EQ(client.GetIcon(), 5);
  client.SetActiveSend(0, up.get());
  // The value depends on the combination: 5 with only a receive, 4 with both, 3 with only a send.
  EXPECT_EQ(client.GetIcon(), 4);
  client.SetActiveReceive(1, nullptr);
  EXPECT_EQ(client.GetIcon(), 3);
  client.SetRunStatus_(false);
  EXPECT_EQ(client.GetIcon(), 8);
  client.SetRunStatus_(true);
  client.SetActiveSend(0, nullptr);
  EXPECT_EQ(client.GetIcon(), 0);
}

TEST(SyncClientObject, CommandsWithoutAConnectionAnswerConnectionLostAtOnce) {
  CISSyncClient client;
  CISBlob request;
  request.SetCommandNumber(EBlobTag_ToServer, 0);
  request.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(client.SendCommand(request, request, 120), EParamStat_ConnectionLost);
  CXParams stream(1024, 1024);
  stream.AddTag(EParamTag(93));
  EXPECT_EQ(client.TV_SendCommand(stream), EParamStat_ConnectionLost);
}

TEST(SyncClientObject, AClientWithoutARootLeavesNoProcessWideSettingsBehind) {
  // The pointer is shared by the whole process, so a leftover object would make the later null
  // check meaningless.
  ASSERT_EQ(CXSettings::ms_pSettings, nullptr) << "a settings object outlived an earlier case";
  {
    CISSyncClient client;
    ASSERT_NE(client.GetCommon(), nullptr);
    EXPECT_EQ(client.GetCommon(), client.GetCommon());
    EXPECT_NE(CXSettings::ms_pSettings, nullptr);
  }
  // Settings made afterwards are the process-wide ones, as in a fresh process.
  EXPECT_EQ(CXSettings::ms_pSettings, nullptr);
  CXPointer<CXSettings> next = CXSettings::NewObject(false);
  EXPECT_EQ(CXSettings::ms_pSettings, next.get());
}

TEST(SyncClientObject, StopWithNoPassRunningEndsAtOnceAndClearingItSucceeds) {
  CFakeClock clock;
  CISSyncClient client;
  EXPECT_TRUE(client.StopPollAndCallbackThreads(true));
  EXPECT_TRUE(client.StopPollAndCallbackThreads(false));
}

}  // namespace
