/*
 * Checks what CXDllLog and CXNotification report when records change: streams pushed to registered
 * sessions, printed lines and calls to hooks. In the change tests a session is registered for a
 * record, the record is handed to a log with SetObject, then changed, and LogAfter sends the
 * difference, which Pushed collects. SetObject has to come before the change, since the log
 * compares with the state it found there. Registrations, hooks and ms_bPrintf are shared by the
 * whole process, so the fixture closes its sessions and clears the flag.
 */
#include "xdlllog.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "newerrecord.h"
#include "hookrecorder.h"
#include "issyncserver.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "xnotification.h"
#include "xtcpstatus.h"

namespace {

using sessiondriver::Bytes;
using sessiondriver::CSessionDriver;
using sessiondriver::Of;

// Takes two hex digits at a time and skips spaces between pairs: "81 F9" gives 0x81 and 0xF9. A
// space inside a pair would break it, and a single digit left at the end is dropped.
Bytes H(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes G16(const CISGuidBase &g) { return Bytes(g.GetBytes(), g.GetBytes() + 16); }

// Sessions with their own keys, each on a device of its own.
class ChangeLog : public ::testing::Test {
 protected:
  ChangeLog() { m_xStore.Root()->StartServer(); }
  ~ChangeLog() override {
    for (auto &d : m_vDrivers) d->Close();
    CXDllLog::ms_bPrintf = false;
  }
  CXX *Root() { return m_xStore.Root(); }
  // A connected session for device n, with key byte n.
  CISSyncServer *Session(uint8_t n) {
    m_vDrivers.emplace_back(new CSessionDriver(Root()));
    m_vDrivers.back()->Handshake(Bytes(32, n), CServerStore::G(0x80 + n, 0xCC), "u");
    // Drops what the handshake sent, so Pushed starts with nothing collected. Sessions are indexed
    // in order of creation: the first call makes index 0, whatever n is.
    m_vDrivers.back()->TakeSent();
    return static_cast<CISSyncServer *>(m_vDrivers.back()->Session());
  }
  // The decrypted pushed streams of session i since the last call.
  std::vector<Bytes> Pushed(size_t i) {
    // TakeSent empties the driver's list, so a second call without new traffic returns nothing;
    // blocks of other types are discarded with it.
    std::vector<Bytes> out;
    for (const auto &s : m_vDrivers[i]->TakeSent())
      if (s.type == EISBlock_PushParam) out.push_back(s.plain);
    return out;
  }
  // The local pointer goes when the function returns, but the registration stays until its session
  // closes, as FanOut counts.
  void Register(CISSyncServer *s, CXAccount *a, CXGroup *g, CXGPC *n, CXPC *d) {
    CXPointer<CXNotification> r;
    CXNotification::CreateNotification(r, s, a, g, n, d);
  }

  CServerStore m_xStore;
  std::vector<std::unique_ptr<CSessionDriver>> m_vDrivers;
};

TEST_F(ChangeLog, DescriptionChangeStream) {
  CXPointer<CXAccount> acc = m_xStore.Account(1);
  acc->SetState(EStatus_Active);
  CXPointer<CXGroup> share = m_xStore.Share(acc, 2);
  Register(Session(1), nullptr, share.get(), nullptr, nullptr);
  {
    CXDllLog log(Root(), EParamTag_End);
    log.SetObject(share.get());
    share->SetDescription(CServerStore::Text("desc"));
    log.LogAfter(EParamStat_OK);
  }
  // Spelled out as bytes, where later tests build the expected stream with CXParams, so a change
  // in the encoding itself shows up here. The two GUIDs are filled in at run time.
  const Bytes expected =
      Cat(Cat(Cat(Cat(H("1D 81 4B 1F D0 10"), G16(acc->GetGuid())), H("1F D0 10")), G16(share->GetGroupGuid())),
          H("81 4D 22 A4 64 65 73 63 81 F9"));
  EXPECT_EQ(Pushed(0), std::vector<Bytes>{expected});
}

TEST_F(ChangeLog, CreatedDeviceStream) {
  CXPointer<CXPC> dev = m_xStore.Device(5);
  // Going from DoNotSave to Active counts as creation, so the stream carries the whole record and
  // then the status as a change.
  dev->GetData().m_eStatus = EStatus_DoNotSave;
  Register(Session(1), nullptr, nullptr, nullptr, dev.get());
  CXDllLog log(Root(), EParamTag_End);
  log.SetObject(dev.get());
  dev->SetStatus(EStatus_Active);
  log.LogAfter(EParamStat_OK);
  CISBlob record;
  CXPCData image = dev->GetData();
  EDirtyFlag none = EDirtyFlag_None;
  image.BlobFromStruct(record, false, none);
  CXParams expected(1024, 1024);
  expected.AddTag(EParamTag_PushedMessage_ChangedNotification);
  expected.AddTag(EParamTag_Changed_Device);
  expected.AddParam(dev->GetGuid());
  expected.AddTag(EParamTag_Created_Device);
  expected.AddParam(record);
  expected.AddTag(EParamTag_Changed_DevStatus);
  expected.AddParam(EStatus_Active);
  expected.AddTag(EParamTag_End);
  std::vector<Bytes> got = Pushed(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Of(expected));
  // The comparison above builds its expected stream with CXParams; these six bytes check the
  // ending without it.
  EXPECT_EQ(Bytes(got[0].end() - 6, got[0].end()), H("81 5C 2D 06 81 F9"));
}

TEST_F(ChangeLog, CreatedNodeStream) {
  CXPointer<CXAccount> acc = m_xStore.Account(1);
  acc->SetAccountName(CServerStore::Text("quin"), EDirty_Set);
  CXPointer<CXGroup> share = m_xStore.Share(acc, 2);
  CXPointer<CXPC> dev = m_xStore.Device(5);
  acc->SetState(EStatus_Active);
  share->SetStatus(EStatus_Active);
  dev->SetStatus(EStatus_Active);
  CXPointer<CXGPC> node = m_xStore.Member(share.get(), dev.get());
  MergeNewerRecord(node.get(), [](CXGPCData &d) { d.m_ucStatus = EStatus_DoNotSave; });
  // Setting the status can move the sync type too. The old value decides below whether the stream
  // must hold a sync type section.
  const ESyncType typeBefore = node->GetData().GetSyncType();
  Register(Session(1), acc.get(), nullptr, nullptr, nullptr);
  CAssertProbe probe;
  CXDllLog log(Root(), EParamTag_End);
  // The node is logged with its account, share and device. The session is registered for the
  // account alone and still gets the node's stream.
  log.SetObject(acc.get());
  log.SetObject(share.get());
  log.SetObject(dev.get());
  log.SetObject(node.get());
  node->SetStatus_(EStatus_Active);
  log.LogAfter(EParamStat_OK);
  EXPECT_EQ(probe.Count(), 0);
  CISBlob records;
  acc->GetData1().BlobFromStruct__(records, false);
  share->GetData().BlobFromStruct(records);
  node->GetData().BlobFromStruct(records);
  CXParams expected(1024, 1024);
  expected.AddTag(EParamTag_PushedMessage_ChangedNotification);
  expected.AddTag(EParamTag_Created_Node);
  expected.AddParam(records);
  // Creation and status change are two notifications in one stream, so the opening tag appears
  // twice and the end tag once.
  expected.AddTag(EParamTag_PushedMessage_ChangedNotification);
  expected.AddTag(EParamTag_Changed_Node);
  expected.AddParam(acc->GetGuid());
  expected.AddParam(share->GetGroupGuid());
  expected.AddParam(dev->GetGuid());
  expected.AddTag(EParamTag_Changed_NodeStatus);
  expected.AddParam(EStatus_Active);
  if (node->GetData().GetSyncType() != typeBefore) {
    expected.AddTag(EParamTag_Changed_NodeSyncType);
    expected.AddParam(node->GetData().GetSyncType());
  }
  expected.AddTag(EParamTag_End);
  std::vector<Bytes> got = Pushed(0);
  ASSERT_EQ(got.size(), 1u);
  const Bytes want = Of(expected);
  // Reports the first differing position instead of printing both streams whole. Bytes past the
  // shorter one are not visited, so the sizes are compared separately.
  for (size_t i = 0; i < std::min(got[0].size(), want.size()); i++)
    if (got[0][i] != want[i]) {
      ADD_FAILURE() << "differs at " << i << " of " << want.size();
      break;
    }
  EXPECT_EQ(got[0].size(), want.size());
}

TEST_F(ChangeLog, CountersAloneGiveNoStreamAndLaterCallsOnlyNewChanges) {
  CXPointer<CXAccount> acc = m_xStore.Account(1);
  acc->SetState(EStatus_Active);
  Register(Session(1), acc.get(), nullptr, nullptr, nullptr);
  CXDllLog log(Root(), EParamTag_End);
  log.SetObject(acc.get());
  const_cast<CXAccountData1 &>(acc->GetData1()).m_nChangeCounter += 7;
  log.LogAfter(EParamStat_OK);
  EXPECT_TRUE(Pushed(0).empty());
  acc->SetState(EStatus_Suspended);
  log.LogAfter(EParamStat_OK);
  // LogAfter takes the present state as its new starting point. Three calls therefore give one
  // stream: none for the counter, one for the status, none for the repeat.
  log.LogAfter(EParamStat_OK);
  CXParams expected(1024, 1024);
  expected.AddTag(EParamTag_PushedMessage_ChangedNotification);
  expected.AddTag(EParamTag_Changed_Account);
  expected.AddParam(acc->GetGuid());
  expected.AddTag(EParamTag_Changed_AccStatus);
  expected.AddParam(EStatus_Suspended);
  expected.AddTag(EParamTag_End);
  EXPECT_EQ(Pushed(0), std::vector<Bytes>{Of(expected)});
}

// Sessions s0 to s3 match Pushed(0) to Pushed(3). s0 watches the account and the node, s1 the
// share, s2 the other account and the device, s3 the device. The checks build on one another,
// since Pushed empties a list as it reads it and registrations change near the end.
TEST_F(ChangeLog, FanOut) {
  CXPointer<CXAccount> a = m_xStore.Account(1), other = m_xStore.Account(2);
  CXPointer<CXGroup> share = m_xStore.Share(a, 3);
  CXPointer<CXPC> dev = m_xStore.Device(4);
  CXPointer<CXGPC> node = m_xStore.Member(share.get(), dev.get());
  CISSyncServer *s0 = Session(1), *s1 = Session(2), *s2 = Session(3), *s3 = Session(4);
  Register(s0, a.get(), nullptr, nullptr, nullptr);
  Register(s0, nullptr, nullptr, node.get(), nullptr);
  Register(s1, nullptr, share.get(), nullptr, nullptr);
  Register(s2, other.get(), nullptr, nullptr, nullptr);
  Register(s3, nullptr, nullptr, nullptr, dev.get());
  Register(s2, nullptr, nullptr, nullptr, dev.get());
  const int count = CXNotification::GetRegistrationCount();
  Register(s0, a.get(), nullptr, nullptr, nullptr);  // the same again is not added
  EXPECT_EQ(CXNotification::GetRegistrationCount(), count);
  CXParams notice(64, 64);
  notice.AddTag(EParamTag_PushedMessage_ChangedNotification);
  notice.AddParam(CServerStore::Text("a notice of some length"));
  // Account A: the account and node registrations of s0 give one copy; the share of A reaches s1.
  CXNotification::SendNotification(notice, a->GetGuid(), CISGuidBase(), CISGuidBase());
  EXPECT_EQ(Pushed(0), std::vector<Bytes>{Of(notice)});
  EXPECT_EQ(Pushed(1).size(), 1u);
  EXPECT_TRUE(Pushed(2).empty() && Pushed(3).empty());
  // The share: share and node registrations, not the other account's.
  CXNotification::SendNotification(notice, CISGuidBase(), share->GetGroupGuid(), CISGuidBase());
  EXPECT_EQ(Pushed(0).size(), 1u);
  EXPECT_EQ(Pushed(1).size(), 1u);
  EXPECT_TRUE(Pushed(2).empty());
  // Empty GUIDs reach nobody.
  CXNotification::SendNotification(notice, CISGuidBase(), CISGuidBase(), CISGuidBase());
  // Pushed(3) was not read after the notice for the share, so this also shows that s3 got nothing
  // from it.
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(Pushed(i).empty()) << i;
  // One device: the first registration of the device only.
  CXNotification::SendNotificationToDevice(notice, dev->GetGuid());
  EXPECT_TRUE(Pushed(0).empty());
  // s3 registered for the device before s2 did, so s3 gets the notice although s2 was created
  // earlier.
  EXPECT_EQ(Pushed(3).size(), 1u);
  EXPECT_TRUE(Pushed(2).empty());
  // A closed session gets nothing more and its registrations are gone.
  m_vDrivers[3]->Close();
  CXNotification::SendNotificationToDevice(notice, dev->GetGuid());
  EXPECT_TRUE(Pushed(3).empty());
  EXPECT_EQ(Pushed(2).size(), 1u);
  for (auto &d : m_vDrivers) d->Close();
  EXPECT_EQ(CXNotification::GetRegistrationCount(), 0);
}

TEST_F(ChangeLog, ZombieSessionsAreSkipped) {
  CXPointer<CXPC> dev = m_xStore.Device(4);
  CISSyncServer *s = Session(1);
  Register(s, nullptr, nullptr, nullptr, dev.get());
  // The session stays registered but flagged, so both ways of sending come upon it. They have to
  // pass it over and raise an assertion, at least two in total.
  s->SetZoombieFlag();
  CXParams notice(64, 64);
  notice.AddParam(CServerStore::Text("a notice of some length"));
  CAssertProbe probe;
  CXNotification::SendNotificationToDevice(notice, dev->GetGuid());
  CXNotification::SendNotification(notice, CISGuidBase(), CISGuidBase(), dev->GetGuid());
  EXPECT_GE(probe.Count(), 2);
  EXPECT_TRUE(Pushed(0).empty());
}

TEST_F(ChangeLog, BeginEndHooks) {
  CXDllLog::CallBackToDLL__BeginSilent(Root());
  std::vector<CHookRecorder::BeginEnd> calls;
  {
    CHookRecorder hooks;
    CXDllLog::CallBackToDLL__BeginSilent(Root());
    CXDllLog::CallBackToDLL__End(Root(), ECBActive(0x100), ESize(1));
    calls = hooks.BeginEndCalls();
    EXPECT_EQ(hooks.Count(), 2u);
  }
  EXPECT_EQ(CXDllLog::ms_CallBackBeginEnd.load(), nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].root, Root());
  // A silent Begin passes no content, yet the hook gets values for key hash and size, both 3.
  // Begin fills begun and leaves ended at 0; End does the reverse.
  EXPECT_FALSE(calls[0].hasContent);
  EXPECT_EQ(calls[0].keyHash, 3);
  EXPECT_EQ(calls[0].begun, 0x40u);
  EXPECT_EQ(calls[0].ended, 0u);
  EXPECT_EQ(calls[0].size, 3);
  EXPECT_EQ(calls[1].keyHash, 3);
  EXPECT_EQ(calls[1].begun, 0u);
  EXPECT_EQ(calls[1].ended, 0x100u);
  EXPECT_EQ(calls[1].size, 1);
}

TEST_F(ChangeLog, EveryHookReceivesItsReport) {
  CHookRecorder hooks;
  // A content report carries the content and key hash it was given.
  CISHashAndSize content;
  const char data[] = "content";
  content.CalculateHash(data, int(sizeof data));
  CXDllLog::CallBackToDLL__Begin(Root(), content, CXKeyHash(0x1234), ECBActive(0x8), ESize_Large);
  CXDllLog::CallBackToDLL__End(Root(), content, CXKeyHash(0x1234), ECBActive(0x8), ESize_Large);
  // A pushed stream reaches the API layer as it is, with its status.
  CXParams written(1024, 1024);
  written.AddParam(EParamTag_End);
  written.AddParam(CLBText("pushed"));
  const Bytes stream(written.GetWriteBuffer(), written.GetWriteBuffer() + written.GetWritePos());
  CXParams pushed(1024, 1024);
  pushed.SetBuffGet(stream.data(), int(stream.size()));
  CXPointer<CXTcpStatus> status(new CXTcpStatus(nullptr, false));
  CXDllLog::CallBackFromSystem(Root(), pushed, status.get());
  // The null pointers are cast to pick between the two overloads.
  CXDllLog::LogFileTransfer(static_cast<CISSyncFile *>(nullptr), ETransferPosition(2), 7u);
  CXDllLog::LogFileTransfer(static_cast<CXShareNodeFile *>(nullptr), ESyncProgress(3), ESyncDirection(1));

  const auto be = hooks.BeginEndCalls();
  ASSERT_EQ(be.size(), 2u);
  for (const auto &c : be) {
    EXPECT_EQ(c.root, Root());
    EXPECT_TRUE(c.hasContent);
    EXPECT_TRUE(c.content == content);
    EXPECT_EQ(c.keyHash, 0x1234);
    EXPECT_EQ(c.size, int(ESize_Large));
  }
  EXPECT_EQ(be[0].begun, 0x8u);
  EXPECT_EQ(be[0].ended, 0u);
  EXPECT_EQ(be[1].begun, 0u);
  EXPECT_EQ(be[1].ended, 0x8u);
  const auto p = hooks.PushedCalls();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].root, Root());
  EXPECT_EQ(p[0].status, status.get());
  EXPECT_EQ(p[0].stream, stream);
  EXPECT_FALSE(stream.empty());
  const auto f1 = hooks.File1Calls();
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0].position, 2);
  EXPECT_EQ(f1[0].number, 7u);
  const auto f2 = hooks.File2Calls();
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_EQ(f2[0].progress, 3);
  EXPECT_EQ(f2[0].direction, 1);
  // Two Begin/End calls, one pushed stream and two file transfers make five, so nothing else was
  // reported.
  EXPECT_EQ(hooks.Count(), 5u);
}

// Standard output while fn runs.
template <class F>
std::string Stdout(F fn) {
  fflush(stdout);
  char path[] = "/tmp/trelvo-stdout-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(1);
  dup2(fd, 1);
  fn();
  // Flushed before descriptor 1 is put back; text still buffered would go to the real output and
  // be missing from the result.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  // fd and descriptor 1 share one file offset after dup2, so it stands at the end of the written
  // text and has to go back to 0.
  lseek(fd, 0, SEEK_SET);
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
  close(fd);
  unlink(path);
  return out;
}

TEST_F(ChangeLog, PrintingOn) {
  // Descriptor 1 and ms_bPrintf belong to the whole process, so the body goes through
  // InFreshProcess and does not disturb other tests.
  InFreshProcess([&] {
    CXPointer<CXAccount> acc = m_xStore.Account(0x31);
    acc->SetState(EStatus_Active);
    CXPointer<CXGroup> share = m_xStore.Share(acc, 0x32);
    CXDllLog::ms_bPrintf = true;
    const std::string out = Stdout([&] {
      CXDllLog log(Root(), EParamTag_End);
      log.SetObject(acc.get());
      acc->SetState(EStatus_Suspended);
      log.LogAfter(EParamStat_OK);
      acc->SetState(EStatus_Active);
      log.LogAfter(EParamStat_OK);
      log.SetObject(share.get());
      share->SetKeyInfo(EGKeyInfo(5));
      const_cast<CXGroupData &>(share->GetData()).m_eSyncType = ESyncType_Backup;
      log.LogAfter(EParamStat_OK);
    });
    CXDllLog::ms_bPrintf = false;
    char g[48];
    acc->GetGuid().GuidToString(g, 48);
    const std::string header = std::string("-------- Account ") + g + " --------\n";
    // Both account changes come under one header.
    const size_t first = out.find("\tAccStatus"), second = out.find("\tAccStatus", first + 1);
    // If the first search fails, npos + 1 wraps to 0 and the second fails as well, so the one
    // ASSERT covers both.
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(out.find(header), 0u) << out;
    EXPECT_EQ(out.substr(first, second - first).find("-------- Account"), std::string::npos) << out;
    char line[160];
    snprintf(line, sizeof line, "\t%s %-20.20s --> %-20.20s\n", "AccStatus   ", "Active", "Suspended");
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "\t%s %04X                 --> %04X\n", "ShareKBits  ", 0u, 5u);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "\t%s %-20ls --> %-20ls\n", "ShareSynType", L"Full Sync", L"Backup");
    EXPECT_NE(out.find(line), std::string::npos) << out;
  });
}

TEST_F(ChangeLog, DestructorStoresTheDeviceForced) {
  CXPointer<CXPC> dev = m_xStore.Device(9);
  {
    // FlushItem is called with the table lock held. It clears earlier changes, so the sync time
    // set next is the one thing left to write.
    CISCrit lock(Root()->GetTableCrit());
    dev->FlushItem(true);
  }
  dev->SetLastSyncTime(123456789);
  // A changed sync time alone asks for a write only when forced, so it tells a forced store from a
  // plain one.
  EXPECT_TRUE(dev->__NeedsWrite(true));
  EXPECT_FALSE(dev->__NeedsWrite(false));
  {
    // No LogAfter is called: leaving the scope is what stores the device.
    CXDllLog log(Root(), EParamTag_End);
    log.SetObject(dev.get());
  }
  EXPECT_FALSE(dev->__NeedsWrite(true));
}

}  // namespace
