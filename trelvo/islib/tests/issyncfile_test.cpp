/*
 * Checks single transfers, the registry that creates them and the queue statistics, with no
 * connection between client and server. The transfers name a path that does not exist, so their
 * size comes from the hash value handed in, and a test can pick a size without writing a file of
 * it. A root context supplies the registry, the registry makes the transfers, and the statistics
 * are given those transfers as items. The client tests also push hand-built messages into the
 * registry as if a server had answered, then read the outcome from the transfer, the captured log
 * and the count of raised checks.
 */
#include "issyncfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "assertprobe.h"
#include "fakeclock.h"
#include "issyncclient.h"
#include "logsink.h"
#include "serverstore.h"
#include "issyncfilemaster.h"
#include "issyncstatistics.h"
#include "tempdir.h"
#include "xx.h"

namespace {

// The first twelve bytes are fixed and the last four hold the size, lowest byte first: 5242880
// (0x500000) is stored as 00 00 50 00. Two values of one size are therefore equal.
CISHashAndSize WithSize(uint32_t size) {
  unsigned char b[16];
  std::memset(b, 0x21, 12);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(size >> (8 * i));
  CISHashAndSize v;
  v.SetBytes(b);
  return v;
}

// A transfer of a missing local file: its queue size is the hash's size word.
CXPointer<CISSyncFile> Transfer(CISSyncFileMaster *registry, uint32_t size) {
  return registry->NewSyncFile(CLBText("/nonexistent/file"), CISGuidBase(), nullptr, WithSize(size));
}

TEST(TransferState, TextsAreNineCharactersWide) {
  const char *want[] = {"InitSend ", "InitRec  ", "Sending  ", "Receiving", "Completed", "SRVPassiv", "MaxVal   "};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(CISSyncFile::GetProcessStateText(i), want[i]);
  // Valid states run from 0 to 6. The index just past the end and a negative one must both give
  // the fallback text, itself nine characters wide.
  EXPECT_STREQ(CISSyncFile::GetProcessStateText(7), "-Unknown-");
  EXPECT_STREQ(CISSyncFile::GetProcessStateText(-1), "-Unknown-");
}

TEST(TransferState, RequestTimesOutAfterTwoMinutesAndAClockGoingBackRestarts) {
  CFakeClock clock;
  // Set before the transfer is made, because its age is measured from the clock at that moment.
  clock.SetTime(1800000000);
  CXX root;
  auto file = Transfer(root.GetFileMaster(), 10);
  EXPECT_EQ(file->GetState(), CISSyncFile::EProcessState_MaxVal);
  clock.SetTime(1800000000 + 120);
  EXPECT_FALSE(file->HasRequestTimedOut());  // exactly 120 s: not more
  clock.SetTime(1800000000 + 121);
  EXPECT_TRUE(file->HasRequestTimedOut());
  // The clock now stands 1000 s before the last use. The difference of -1000 must count as no time
  // passed, not as a negative or huge age.
  clock.SetTime(1800000000 - 1000);
  EXPECT_FALSE(file->HasRequestTimedOut());
  EXPECT_EQ(file->TimeSinceLastUsed(), 0);
}

TEST(TransferState, UnknownServerNumberIsTakenFromTheFirstMatch) {
  CXX root;
  auto server = CISSyncFile::NewObject(root.GetFileMaster(), 7);
  const int s = server->GetServerFileNumber();
  EXPECT_NE(s, 0);
  // A match needs both numbers, so the next two checks change one at a time.
  EXPECT_TRUE(server->IsSameFile(7, s));
  EXPECT_FALSE(server->IsSameFile(7, s + 1));
  EXPECT_FALSE(server->IsSameFile(8, s));
}

TEST(TransferRegistry, FileNumbersWrapAndSkipZero) {
  // The counter is shared by the whole process. After 0xFFFFFFFF it would wrap to 0, the number a
  // transfer shows while the server's is still unknown, so 1 must follow.
  CISSyncFileMaster::__SetLastFileNumber(0xFFFFFFFEu);
  EXPECT_EQ(uint32_t(CISSyncFileMaster::__GetNextFileNumber()), 0xFFFFFFFFu);
  EXPECT_EQ(CISSyncFileMaster::__GetNextFileNumber(), 1);
  EXPECT_EQ(CISSyncFileMaster::__GetNextFileNumber(), 2);
}

TEST(TransferRegistry, QueueIndexFollowsTheSizeBoundsAndAMissingFileItsSizeWord) {
  CXX root;
  CISSyncFileMaster *registry = root.GetFileMaster();
  ASSERT_EQ(registry->GetSmallFileBound(), 5242880);
  ASSERT_EQ(registry->GetMediumFileBound(), 125829120);
  // Each bound belongs to the class above it: 5242879 is still index 0, 5242880 is already 1. The
  // sizes are built on the two bounds asserted above and must change with them.
  struct Case {
    uint32_t size;
    int index;
  } cases[] = {{1, 0}, {5242879, 0}, {5242880, 1}, {125829119, 1}, {125829120, 2}};
  for (const Case &c : cases)
    EXPECT_EQ(registry->GetQueueIndex_(CLBText("/nonexistent/file"), WithSize(c.size)), c.index) << c.size;
  // A file that exists is classed by its own size.
  CTempDir dir;
  const std::string path = dir.File("f");
  CTempDir::Write(path, "12345");
  // By its hash alone this file would be index 2; its five bytes on disk put it in 0.
  EXPECT_EQ(registry->GetQueueIndex_(CLBText(path.c_str()), WithSize(125829120)), 0);
}

TEST(TransferStatistics, RemovingFromAnEmptyRecordStaysAtZeroAndStillCounts) {
  CXX root;
  auto file = Transfer(root.GetFileMaster(), 100);
  CISSyncStatistics stats;
  // Nothing was added, so the queued count must not drop to -1. The flag only selects whether a
  // success or a failure is counted.
  stats.RemoveItem(file.get(), true);
  stats.RemoveItem(file.get(), false);
  EXPECT_EQ(stats.GetQueuedTransfers(), 0);
  EXPECT_EQ(stats.GetSuccesses(), 1);
  EXPECT_EQ(stats.GetFailures(), 1);
}

TEST(TransferStatistics, AddingTakesTheInitialSizeAndSubtractingMoreThanQueuedLeavesZero) {
  CXX root;
  auto small = Transfer(root.GetFileMaster(), 100);
  auto large = Transfer(root.GetFileMaster(), 1000);
  CISSyncStatistics stats;
  stats.AddItem(small.get());
  EXPECT_EQ(stats.GetQueuedTransfers(), 1);
  EXPECT_EQ(stats.GetQueuedBytes(), 100);
  // The transfer gives what it still holds (1000 of 5000), the record cannot go below 0.
  EXPECT_EQ(large->GetFileQueueInitSize(), 1000);
  // Only the small transfer was added, so the record holds 100. Taking 1000 would leave -900,
  // which is raised to 0, while the return value stays the full 1000.
  EXPECT_EQ(stats.SubQueued(large.get(), 5000), 1000);
  EXPECT_EQ(stats.GetQueuedBytes(), 0);
  EXPECT_EQ(large->GetFileQueueSize(), 0);
  // Removing returns the transfer's remaining queued bytes, not clamped.
  EXPECT_EQ(stats.RemoveItem(small.get(), true), 100);
  // The small transfer was never drained and still holds its 100, so the record goes from 0 to
  // -100.
  EXPECT_EQ(stats.GetQueuedBytes(), -100);
}

TEST(TransferStatistics, NegativeSentCountLowersTheCounter) {
  CISSyncStatistics stats;
  stats.AddSent(20);
  stats.AddSent(-5);
  stats.AddReceived(7);
  stats.AddReceived(-2);
  // 20 - 5 and 7 - 2: the two directions are counted apart.
  EXPECT_EQ(stats.GetBytesSent(), 15u);
  EXPECT_EQ(stats.GetBytesReceived(), 5);
}

// A client's answer for transfers it does not drive: logged and reported; a
// not-found answer is due unless the message was final, and without a
// connection it cannot go (one more report).
TEST(TransferRegistry, AClientAnswersOnlyNonFinalMessagesOfTransfersItDoesNotDrive) {
  CServerStore store(EStorage_Client);
  CXPointer<CISSyncClient> client = CISSyncClient::NewObject(store.Root());
  struct Case {
    EBlobTag tag;
    int asserts;
  } cases[] = {{EBlobTagF_FileSize, 2},
               {EBlobTagF_FileData, 2},
               {EBlobTagF_FileIOError, 2},
               {EBlobTagF_FileTransferredAndReleased, 1},
               {EBlobTagF_FileIOErrorAndReleased, 1}};
  for (const Case &c : cases) {
    CISBlob m;
    m.AddTagOnly(EBlobTag_ToClient);
    // No transfer in this new registry has the numbers 7 and 5, so the message finds no match.
    m.AddMulti(EBlobTagF_Header, __int64(7), __int64(5));
    m.AddTag(c.tag, 88LL);
    m.AddTagOnly(EBlobTag_EOF);
    // The handler takes a message that is being read, so the blob just written is rewound and
    // moved on by one tag.
    m.Restart();
    m.GetNextTag();
    CLogSink sink;
    CAssertProbe probe;
    // Starts as true, so that the false expected below can only come from the handler.
    bool handled = true;
    EXPECT_FALSE(store.Root()->GetFileMaster()->HandleReceivedBlob(m, client.get(), handled)) << c.tag;
    EXPECT_FALSE(handled) << c.tag;
    EXPECT_TRUE(sink.Logged(3, "Received unmatched answer from server\n")) << c.tag;
    EXPECT_EQ(probe.Count(), c.asserts) << c.tag;
  }
  client->AddRef_Creator();
  client->Release_Creator();
}

// An upload whose file is gone ends at once and sends nothing; an answer of
// its numbers still reaches it.
TEST(TransferRegistry, AMissingUploadEndsAtOnceAndAnAnswerOfItsNumbersStillReachesIt) {
  CServerStore store(EStorage_Client);
  CXPointer<CISSyncClient> client = CISSyncClient::NewObject(store.Root());
  CISSyncFileMaster *registry = store.Root()->GetFileMaster();
  CXPointer<CISSyncFile> upload = Transfer(registry, 100);
  ASSERT_TRUE(upload->InitSendFile_(client.get()));
  client->SetActiveSend(1, upload.get());
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_FALSE(upload->Process_(client.get(), nullptr));
  EXPECT_TRUE(upload->IsProcessingCompleted());
  EXPECT_TRUE(sink.SawTrace("Cannot find file to upload: /nonexistent/file\n"));
  EXPECT_EQ(probe.Count(), 1);
  const int c = upload->GetClientFileNumber();
  CISBlob m;
  m.AddTagOnly(EBlobTag_ToClient);
  // The upload sent nothing and so never learned a server number. Its own client number is enough
  // for the match, and 42 is then taken over.
  m.AddMulti(EBlobTagF_Header, __int64(c), __int64(42));
  m.AddTag(EBlobTagF_FileIOErrorAndReleased, 32LL);
  m.AddTagOnly(EBlobTag_EOF);
  m.Restart();
  m.GetNextTag();
  bool handled = false;
  registry->HandleReceivedBlob(m, client.get(), handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(upload->GetServerFileNumber(), 42);
  EXPECT_TRUE(sink.SawTrace("Request already completed = 4 / 0\n"));
  // Still the one check raised for the missing file: a late error for an ended transfer adds none.
  EXPECT_EQ(probe.Count(), 1);
  client->SetActiveSend(1, nullptr);
  client->AddRef_Creator();
  client->Release_Creator();
}

// A transfer bound to a client names that client's engine context and traces its queue events with both
// file numbers and its path.
TEST(TransferState, ABoundTransferNamesItsEngineContextAndTracesItsNumbersAndPath) {
  CServerStore store(EStorage_Client);
  CXPointer<CISSyncClient> client = CISSyncClient::NewObject(store.Root());
  CISSyncFileMaster *registry = store.Root()->GetFileMaster();
  CXPointer<CISSyncFile> download = Transfer(registry, 100);
  download->InitReceiveFile_(client.get(), false);
  EXPECT_EQ(download->GetCommon(), store.Root()->GetSyncCommon());
  CLogSink sink;
  download->Trace("AddQ   RecFile ");
  // The client number comes from the process-wide counter, so it is read back rather than fixed.
  // The server has not answered, hence 0 after the dot: number 12 would give "12.0". Trace puts a
  // space of its own after the label, which already ends in one.
  EXPECT_TRUE(
      sink.SawTrace("AddQ   RecFile  " + std::to_string(download->GetClientFileNumber()) + ".0 /nonexistent/file\n"));
  client->AddRef_Creator();
  client->Release_Creator();
}

}  // namespace
