/*
 * Checks the record that describes one version of a shared file: its flag bits, its copying rules,
 * its form in a byte stream, its hashing and its listing in the log. Most tests are tables: a
 * record is built with Item, a method is called, and the flags that come out are compared bit for
 * bit. Where a method needs a node or a file, a CNodeStore supplies them, and the HashFile fixture
 * adds a real folder with a five-byte file. CAssertProbe counts reported inconsistencies, so it is
 * reset or newly made just before the step it has to measure.
 */
#include "xsharenodeitem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isfastfile.h"
#include "logsink.h"
#include "sharenode_util.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

// Bit 0x200 marks a restore record, so the constructor argument, true for a backup record, is
// derived from it. The raw flags then replace what the constructor set: Item(0x205) is a restore
// record holding exactly 0x205, Item(0x5) a backup record holding 0x5. Writing the field directly
// keeps any copy mask out of the way.
CXShareNodeItem Item(uint32_t flags, uint32_t attrib = 0x20) {
  CXShareNodeItem i((flags & 0x200u) == 0);
  i.m_uFlags = flags;
  i.m_uAttrib = attrib;
  return i;
}

// Byte i is seed + 7i + 1, cut to eight bits, so seed 1 starts with 2, 9, 16. Hashes that must
// differ need different seeds.
CISHashAndSize SomeHash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 7 + 1);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// 0x1 makes a record valid. The file counts as on the server when 0x100 (the question was
// answered) and 0x80 (the answer was yes) are both set, so 0x81 and 0x101 fail and 0x181 passes.
// Sending needs 0x400000 on a valid record. A directory is attribute bit 0x10, but 0xFFFFFFFF,
// which contains that bit too, stands for a missing file and must not pass as one.
TEST(NodeFileRecord, StateTestsFollowTheFlagBits) {
  struct Case {
    uint32_t flags;
    uint32_t attrib;
    bool valid, onServer, dir, sendToServer;
  } cases[] = {
      {0x0, 0x20, false, false, false, false},
      {0x1, 0x20, true, false, false, false},
      {0x81, 0x20, true, false, false, false},
      {0x101, 0x20, true, false, false, false},
      {0x181, 0x20, true, true, false, false},
      {0x400001, 0x20, true, false, false, true},
      {0x400000, 0x20, false, false, false, false},
      {0x400003, 0x20, true, false, false, false},  // a failed hash is never sent
      {0x1, 0x10, true, false, true, false},
      {0x1, 0x31, true, false, true, false},
      {0x1, 0xFFFFFFFF, true, false, false, false},
  };
  for (const Case &c : cases) {
    const CXShareNodeItem i = Item(c.flags, c.attrib);
    EXPECT_EQ(i.IsValid(), c.valid) << std::hex << c.flags;
    EXPECT_EQ(i.IsFileOnServer(), c.onServer) << std::hex << c.flags;
    EXPECT_EQ(i.IsDirectory(), c.dir) << std::hex << c.attrib;
    EXPECT_EQ(i.TestMustSendChangesToServer(false), c.sendToServer) << std::hex << c.flags;
  }
}

// Bit 0x8 asks for a restore. It is possible when the server is known to hold the file (0x180) and
// no restore is running: 0x188 passes, 0x88 and 0x108 do not, and in 0x588 the running bit 0x400
// turns it off while the request stays. The rows 0x1189 and 0x18F show that 0x1000 and the low
// bits 0x7 play no part.
TEST(NodeFileRecord, RestoreTestsOfAWantedRecord) {
  struct Case {
    uint32_t flags;  // 0x200 is added
    bool must, possible, inProgress;
  } cases[] = {
      {0x8, true, false, false},   {0x188, true, true, false},  {0x88, true, false, false},
      {0x108, true, false, false}, {0x588, true, false, true},  {0x180, false, false, false},
      {0x1189, true, true, false}, {0x400, false, false, true}, {0x18F, true, true, false},
  };
  for (const Case &c : cases) {
    const CXShareNodeItem i = Item(c.flags | 0x200);
    EXPECT_EQ(i.IsMustRestore(), c.must) << std::hex << c.flags;
    EXPECT_EQ(i.IsRestorePossible(), c.possible) << std::hex << c.flags;
    EXPECT_EQ(i.IsRestoreInProgress(), c.inProgress) << std::hex << c.flags;
  }
}

// Bit 0x10 asks for a backup, which is possible once the server is known not to hold the file:
// 0x110 passes, 0x190 fails because the file is there already, and 0x10 alone fails because
// nothing is known yet. A deletion (0x40) cancels the request, as in 0x150. 0x800 marks a running
// backup and blocks a second one, as in 0x910.
TEST(NodeFileRecord, BackupTestsOfARecordedRecord) {
  struct Case {
    uint32_t flags;
    bool must, possible, inProgress;
  } cases[] = {
      {0x10, true, false, false},   {0x110, true, true, false}, {0x190, true, false, false},
      {0x150, false, false, false}, {0x910, true, false, true}, {0x100, false, false, false},
      {0x50, false, false, false},  {0x117, true, true, false}, {0x800, false, false, true},
  };
  for (const Case &c : cases) {
    const CXShareNodeItem i = Item(c.flags);
    EXPECT_EQ(i.IsMustBackup(), c.must) << std::hex << c.flags;
    EXPECT_EQ(i.IsBackupPossible(), c.possible) << std::hex << c.flags;
    EXPECT_EQ(i.IsBackupInProgress(), c.inProgress) << std::hex << c.flags;
  }
}

// Four sets of permitted bits exist, by kind of record and by side. The whole set must pass at
// once, then each bit outside it is tried alone. The low byte shows the difference between the
// kinds: 0xCF of a restore record has the request 0x8 but not 0x10, 0xD7 of a backup record has
// 0x10 but not 0x8.
TEST(NodeFileRecord, EachKindAndSideAllowsItsOwnBitsOnly) {
  struct Case {
    bool restore, server;
    uint32_t mask;
  } cases[] = {{true, true, 0xE3F13CF}, {true, false, 0x17CF}, {false, true, 0xE3F21D7}, {false, false, 0xECF29D7}};
  for (const Case &c : cases) {
    const uint32_t kind = c.restore ? 0x200u : 0u;
    CAssertProbe probe;
    EXPECT_TRUE(Item(c.mask | kind).ValidateNodeflags(c.server));
    EXPECT_EQ(probe.Count(), 0);
    for (int bit = 0; bit < 32; ++bit) {
      const uint32_t b = 1u << bit;
      // 0x200 is passed over along with the permitted bits because it chooses the kind: added to a
      // backup record it would make a restore record, which is held against another mask.
      if ((c.mask | 0x200u) & b) continue;
      probe.Reset();
      EXPECT_FALSE(Item(kind | b).ValidateNodeflags(c.server)) << std::hex << b;
      EXPECT_EQ(probe.Count(), 1) << std::hex << b;
    }
  }
}

TEST(NodeFileRecord, CopiesKeepTheirMasks) {
  // With each bit set but 0x200, whatever arrives in a target is the mask of the copy itself.
  const CXShareNodeItem all = Item(0xFFFFFDFF);
  CXShareNodeItem backup(true);
  backup = all;
  EXPECT_EQ(backup.m_uFlags, 0x39D7u);
  CXShareNodeItem restore(false);
  // The target keeps its own 0x200 although the source has none: 0x19D7 is copied, and with 0x200
  // that makes 0x1BD7. The second source lacks 0x2000 and gives the same result, so that bit does
  // not pass into a restore record, while the backup record above does take it.
  restore = all;
  EXPECT_EQ(restore.m_uFlags, 0x1BD7u);
  restore = Item(0xFFFFDDFF);  // without the collision bit
  EXPECT_EQ(restore.m_uFlags, 0x19D7u | 0x200u);
  CXShareNodeItem info(true);
  info.m_i64ID = 5;
  CXShareNodeItem source = Item(0xFFFFFDFF);
  source.m_i64ID = 9;
  source.m_i64Size = 0;
  source.m_xHash = CISHashAndSize::ms_xZeroSizedHash;
  // Takes over what describes the file but not its place in the version history: the hash arrives,
  // while ID 5 stands against the source's 9. Of the flags, 0x7 and 0x2000 come along.
  info.CopyFileInfo_(source);
  EXPECT_EQ(info.m_uFlags, 0x2007u);
  EXPECT_EQ(info.m_i64ID, 5);
  EXPECT_TRUE(info.m_xHash == CISHashAndSize::ms_xZeroSizedHash);
}

// Assignment masks by tag, on a file of the node kind the tag belongs to.
TEST(NodeFileRecord, AssignmentMasksByTagAndNode) {
  // The sources set each bit, apart from 0x200 in a backup source, so expect reads as the mask for
  // that mix of side, client version, node kind and tag. For ClientValidNodelist a device node
  // gives 0x2047 with client minor 2 and 0xE0F20C7 with minor 4, while the share-wide node stays
  // at 0x2047 even with minor 4.
  struct Case {
    EStorage side;
    int clientMinor;
    bool center;
    EParamTag tag;
    bool restoreSource, restoreTarget;
    uint32_t expect;
  } cases[] = {
      {EStorage_Server, 2, false, EParamTag_ClientValidNodelist, false, false, 0x2047},
      {EStorage_Server, 4, false, EParamTag_ClientValidNodelist, false, false, 0xE0F20C7},
      {EStorage_Server, 4, true, EParamTag_ClientValidNodelist, false, false, 0x2047},
      {EStorage_Client, 4, false, EParamTag_LastServerKnownList, false, false, 0x1D7},
      {EStorage_Client, 4, false, EParamTag_ServerWantedListChanges, false, false, 0x1D7},
      {EStorage_Client, 4, false, EParamTag_LastServerKnownList, true, true, 0x13CF},
      {EStorage_Client, 4, false, EParamTag_ServerWantedListChanges, true, true, 0x13CF},
      {EStorage_Server, 2, false, EParamTag_SharenodesInFile, false, false, 0xC7 | 0x300000},
      {EStorage_Server, 4, false, EParamTag_SharenodesInFile, false, false, 0xE0F00C7 | 0x300000},
      {EStorage_Server, 4, true, EParamTag_SharenodesInFile, false, false, 0xC7},
      {EStorage_Client, 4, false, EParamTag_LastShareList, false, false, 0x1C7},
      {EStorage_Client, 4, false, EParamTag_LocalRestoreList, false, true, 0x3CF},
      {EStorage_Client, 4, false, EParamTag_LocalRestoreList, false, false, 0x1CF},
      {EStorage_Client, 4, false, EParamTag_End, false, false, 0x31C7},
      {EStorage_Client, 4, false, EParamTag_End, false, true, 0x13C7 | 0x200},
  };
  for (const Case &c : cases) {
    CNodeStore store(c.side, 4, c.clientMinor);
    CXShareNode *node = c.center ? store.ShareWideNode() : store.DeviceNode();
    CXPointer<CXShareNodeFile> file = node->__FindFile(Text("f.txt"), true);
    // The target's kind is fixed here and survives the assignment. With a backup source and a
    // restore target the LocalRestoreList row ends at 0x3CF, which includes a 0x200 that the
    // source does not have.
    CXShareNodeItem target(!c.restoreTarget);
    CXShareNodeItem source = Item(c.restoreSource ? 0xFFFFFFFFu : 0xFFFFFDFFu);
    source.m_i64ID = 7;
    target.Assign_(file.get(), source, c.tag);
    EXPECT_EQ(target.m_uFlags, c.expect) << c.tag << " side " << c.side << " minor " << c.clientMinor
                                         << (c.center ? " center" : "");
    EXPECT_EQ(target.m_i64ID, 7);
  }
}

// A full list fills blank wanted records (a held one is reported); a change of the wanted version replaces the
// one a file holds, as the server changes what it wants.
TEST(NodeFileRecord, AChangedWantedVersionReplacesTheHeldOneAndOnlyAFullListExpectsABlankRecord) {
  for (const EParamTag tag : {EParamTag_ServerWantedListChanges, EParamTag_LastServerKnownList}) {
    CNodeStore store(EStorage_Client, 4, 4);
    CXPointer<CXShareNodeFile> file = store.DeviceNode()->__FindFile(Text("f.txt"), true);
    CXShareNodeItem target(false);
    CXShareNodeItem held = Item(0xFFFFFFFFu);
    held.m_i64ID = 5;
    target.Assign_(file.get(), held, tag);
    // Makes sure that the second assignment really meets a held version; on a blank record neither
    // tag would have anything to replace.
    ASSERT_TRUE(target.IsValid());
    CXShareNodeItem source = Item(0xFFFFFFFFu);
    source.m_i64ID = 8;
    // Made after the first assignment, so it counts what the second one reports. The report does
    // not stop the copy: ID 8 arrives under both tags.
    CAssertProbe probe;
    target.Assign_(file.get(), source, tag);
    EXPECT_EQ(target.m_i64ID, 8) << tag;
    EXPECT_EQ(probe.Count(), tag == EParamTag_LastServerKnownList ? 1 : 0) << tag;
  }
}

TEST(NodeFileRecord, AnInvalidRecordTravelsAsItsFlagsAlone) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> file = store.DeviceNode()->__FindFile(Text("f"), true);
  // A new restore record holds 0x200 alone, without the valid bit.
  CXShareNodeItem wanted(false);
  wanted.m_i64Size = 99;  // not written: the record is not valid
  CXParams out;
  ASSERT_TRUE(wanted.BlobFromStruct(file.get(), out, EParamTag_LocalRestoreList));
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  EXPECT_EQ(in.PeekTag(), CXParams::eTypeEnFl);
  // Starts as the other kind and with an ID, to show that reading replaces the kind and clears
  // fields the stream leaves out: the result equals a blank restore record.
  CXShareNodeItem back(true);
  back.m_i64ID = 5;
  ASSERT_TRUE(back.StructFromBlob(in));
  EXPECT_TRUE(in.IsEndOfData());
  EXPECT_EQ(back.m_uFlags, 0x200u);
  EXPECT_TRUE(back.IsSame(CXShareNodeItem(false)));
}

TEST(NodeFileRecord, AValidRecordTravelsAsFlagsAndElevenTypedFields) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> file = store.DeviceNode()->__FindFile(Text("f"), true);
  CXShareNodeItem rec(true);
  // The numbers given to the fields below all differ, so two fields swapped between writing and
  // reading would show in IsSame. Of the flags 0x600005, 0x5 comes back.
  rec.m_uFlags = 0x1 | 0x4 | 0x200000 | 0x400000;
  rec.m_i64ID = 11;
  rec.m_i64RefersToID = 10;
  rec.m_i64Reserved1 = 3;
  rec.m_xChangedByGuid = CServerStore::G(7);
  rec.m_xHash = SomeHash(1);
  rec.m_i64VersionTime = 4;
  rec.m_i64Reserved2 = 5;
  rec.m_i64Size = 6;
  rec.m_i64Created = 7;
  rec.m_i64Modified = 8;
  rec.m_uAttrib = 0x21;
  CXParams out;
  ASSERT_TRUE(rec.BlobFromStruct(file.get(), out, EParamTag_LocalRestoreList));
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  // The order in the stream: flags (49), three 64-bit numbers, the GUID (31), the hash (32), five
  // more numbers, the attributes (40). Writer and reader depend on this order, so a field added or
  // moved on one side breaks the other.
  const int types[] = {49, 41, 41, 41, 31, 32, 41, 41, 41, 41, 41, 40};
  // A second reader checks the tags, which leaves the first one at the start for StructFromBlob.
  CXParams walk;
  walk.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  for (int t : types) {
    EXPECT_EQ(walk.GetTag(), t);
    const void *p = nullptr;
    if (t == 31 || t == 32)
      walk.__GetBinary(p);
    else
      walk.__GetInt64();
  }
  EXPECT_TRUE(walk.IsEndOfData());
  CXShareNodeItem back(true);
  ASSERT_TRUE(back.StructFromBlob(in));
  CXShareNodeItem expect(rec);
  expect.m_uFlags = 0x5;  // the two must-send bits never travel
  EXPECT_TRUE(back.IsSame(expect));
  // A record of an unknown tag is refused and nothing is written.
  CAssertProbe probe;
  CXParams none;
  EXPECT_FALSE(rec.BlobFromStruct(file.get(), none, EParamTag(96)));
  EXPECT_EQ(none.GetWritePos(), 0);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(NodeFileRecord, VersionNumbers) {
  CXShareNodeItem i(true);
  CAssertProbe probe;
  // A version refers to the one before it, so ID 2 sets the base to 1. That is the lowest ID
  // accepted without a report: 1 and 0 below bring one each.
  i.SetID(2);
  EXPECT_EQ(i.m_i64RefersToID, 1);
  EXPECT_EQ(i.m_i64ID, 2);
  EXPECT_EQ(probe.Count(), 0);
  for (int64_t bad : {1, 0}) {
    CXShareNodeItem j(true);
    probe.Reset();
    j.SetID(bad);
    EXPECT_EQ(probe.Count(), 1) << bad;
  }
  CXShareNodeItem next(true);
  // The successor takes ID 2 as its base, has no ID of its own yet and is marked for sending.
  next.__SetNextID(i);
  EXPECT_EQ(next.m_i64RefersToID, 2);
  EXPECT_EQ(next.m_i64ID, 0);
  EXPECT_EQ(next.m_uFlags, uint32_t(EnFl_MustSendToServer));
  CXShareNodeItem again(true);
  again.__SetNextID(next);  // no ID: takes its base and announces nothing
  EXPECT_EQ(again.m_i64RefersToID, 2);
  EXPECT_EQ(again.m_uFlags, 0u);
}

// A real change clears the bits of the old state, a requested (0x10) and a running (0x800) backup
// included, and sets 0x400000 so that it is sent. For the missing file, 0x815 loses 0x800, 0x10
// and the hash bit 0x4, gains the deletion bit 0x40 and ends at 0x400041. Without a change the
// flags stay whole and a running backup goes on.
TEST(NodeFileRecord, AttributesAndHashTransitions) {
  const CISHashAndSize h = SomeHash(3);
  struct Case {
    uint32_t flagsBefore;
    uint32_t attribBefore;
    uint32_t attrib;
    bool withHash;
    uint32_t flagsAfter;
    bool changed;
  } cases[] = {
      // a file that went missing becomes a deletion
      {0x815, 0x20, 0xFFFFFFFF, false, 0x400041, true},
      // a file with a new hash
      {0x813, 0x20, 0x20, true, 0x400005, true},
      // the same file and hash: nothing changes
      {0x815, 0x20, 0x20, true, 0x815, false},
      // a directory
      {0x41, 0x20, 0x10, false, 0x400005, true},
  };
  for (const Case &c : cases) {
    CXShareNodeItem i = Item(c.flagsBefore, c.attribBefore);
    // Gives the 0x815 rows the hash h in advance, which makes the third row a repeat of a known
    // hash. The 0x813 row starts without it, so there the same h counts as new.
    if (c.flagsBefore == 0x815) i.m_xHash = h;
    EXPECT_EQ(i.__SetAttribsAndHash(c.attrib, c.withHash ? &h : nullptr), c.changed) << std::hex << c.flagsBefore;
    EXPECT_EQ(i.m_uFlags, c.flagsAfter) << std::hex << c.flagsBefore;
  }
  CLogSink log;
  CXShareNodeItem i = Item(0x5, 0x20);
  i.__SetAttribsAndHash(0x21, nullptr);
  EXPECT_TRUE(log.Logged(5, "Attrib changed 20 -> 21\n"));
}

TEST(NodeFileRecord, ReadOnlyBitIsIgnoredWhenComparingAttributes) {
  CXShareNodeItem a = Item(0x5, 0x20), b = Item(0x5, 0x21);
  EXPECT_TRUE(a.IsFileAttribsSame(b));
  b.m_uAttrib = 0x30;
  EXPECT_FALSE(a.IsFileAttribsSame(b));
  // Makes the two equal again, so that the modification time alone accounts for the last
  // difference.
  b = a;
  b.m_i64Modified = 1;
  EXPECT_FALSE(a.IsFileAttribsSame(b));
}

TEST(NodeFileRecord, PresenceInTheServerStore) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  CXPointer<CXShareNodeFile> file = store.ShareWideNode()->__FindFile(Text("f"), true);
  const CISHashAndSize stored = SomeHash(9), missing = SomeHash(20);
  const CLBText name = file->GetServerStoreFileName(stored);
  // The name goes into a shell command below, so an empty one has to stop the test here.
  ASSERT_FALSE(name.isEmpty());
  CLBText fs = CISFastFile::GetCanonicalName(name);
  const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
  // touch leaves an empty file while the records below claim five bytes: presence goes by the name
  // made from the hash, not by the length on disk.
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  struct Case {
    uint32_t flags;
    uint32_t attrib;
    const CISHashAndSize *hash;
    bool force;
    uint32_t after;
    bool result;
  } cases[] = {
      {0x1, 0x10, &missing, false, 0x181, true},                            // a directory counts as present
      {0x5, 0x20, &CISHashAndSize::ms_xZeroSizedHash, false, 0x185, true},  // an empty file too
      {0x181, 0x20, &stored, false, 0x1, true},                             // not hashed: both bits cleared
      {0x105, 0x20, &stored, false, 0x105, false},                          // already determined
      {0x105, 0x20, &stored, true, 0x185, true},
      {0x5, 0x20, &stored, false, 0x185, true},
      {0x185, 0x20, &missing, true, 0x105, true},
  };
  // 0x100 notes that the store was asked, 0x80 what it answered. A hashed record that has 0x100 is
  // left alone, with false returned, unless force is given; then the answer is worked out again,
  // and 0x185 drops to 0x105 when the file is missing.
  for (const Case &c : cases) {
    CXShareNodeItem i = Item(c.flags, c.attrib);
    i.m_xHash = *c.hash;
    i.m_i64Size = 5;
    EXPECT_EQ(i.__V3__SetFlagsExistOnServer(file.get(), c.force), c.result) << std::hex << c.flags;
    EXPECT_EQ(i.m_uFlags, c.after) << std::hex << c.flags;
  }
}

TEST(NodeFileRecord, LastReleaserSwitchesPreAllocationOff) {
  // The switch depends on the number of living releasers, so one left over from elsewhere would
  // keep it on at the end. The inner object dies while the first still lives, and nothing changes;
  // the last one to go turns it off.
  ASSERT_EQ(CXStaticObjectReleaser::GetInstanceCount(), 0);
  CISFastFile::SetPreAllocateOn();
  {
    CXStaticObjectReleaser first;
    { CXStaticObjectReleaser second; }
    EXPECT_TRUE(CISFastFile::ms_bPreAllocate);
  }
  EXPECT_FALSE(CISFastFile::ms_bPreAllocate);
}

}  // namespace

namespace {

// Hashing a scanned file of a client node through the real file layer.
class HashFile : public ::testing::Test {
 protected:
  // The status has to be connected, as __HashFile gives up on a dropped connection. Five bytes is
  // the size a record must carry if the file is to look unchanged since the scan.
  HashFile() : m_xStore(EStorage_Client) {
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    CTempDir::Write(m_sSync + "/a.txt", "hello");
    m_pFile = m_xStore.DeviceNode(m_sSync)->__FindFile(Text("a.txt"), true);
    m_xStore.m_pStatus->__SetConnectedStatus(true);
    m_sPath = Text(m_sSync + "/a.txt");
  }
  // The caller's record is changed in place. True also covers a file that has vanished; false is
  // what a dropped connection returns.
  bool Hash(CXShareNodeItem &i, bool quiet = false) {
    CISFastFile fast;
    return i.__HashFile(m_pFile.get(), &m_sPath, &fast, nullptr, m_xStore.m_pStatus.get(), quiet);
  }
  // Members are destroyed from last to first, so the file pointer goes before the store, and the
  // store before the folder it works in.
  CTempDir m_xDir;
  CNodeStore m_xStore;
  std::string m_sSync;
  CXPointer<CXShareNodeFile> m_pFile;
  CLBText m_sPath;
};

TEST_F(HashFile, PreviouslyLockedFileIsHashedAndSaidSo) {
  // 0x3 is a valid record whose last attempt to hash failed. Success trades 0x2 for 0x4, which
  // gives 0x5.
  CXShareNodeItem i = Item(0x3);
  i.m_i64Size = 5;
  CLogSink log;
  EXPECT_TRUE(Hash(i));
  EXPECT_EQ(i.m_uFlags & 0x7u, 0x5u);
  EXPECT_TRUE(i.m_xHash->IsValid());
  EXPECT_TRUE(log.Logged(0, "Hashed previously locked file " + m_sSync + "/a.txt\n"));
}

TEST_F(HashFile, SizeChangedSinceTheScanIsReadAgain) {
  CXShareNodeItem i = Item(0x1);
  // The scan saw one byte, the disk holds five. The true size replaces the old one and the hashing
  // is still completed.
  i.m_i64Size = 1;
  CLogSink log;
  EXPECT_TRUE(Hash(i));
  EXPECT_EQ(i.m_i64Size, 5);
  EXPECT_NE(i.m_uFlags & EnFl_HashDone, 0u);
  EXPECT_TRUE(log.Logged(4, "File changed from scanning to hashing - " + m_sSync + "/a.txt\n"));
}

TEST_F(HashFile, DroppedConnectionChangesNothing) {
  m_xStore.m_pStatus->__SetConnectedStatus(false);
  CXShareNodeItem i = Item(0x1);
  i.m_i64Size = 5;
  const CXShareNodeItem before(i);
  EXPECT_FALSE(Hash(i));
  EXPECT_TRUE(i.IsSame(before));
}

TEST_F(HashFile, VanishedFileBecomesADeletion) {
  unlink((m_sSync + "/a.txt").c_str());
  CXShareNodeItem i = Item(0x5);
  i.m_i64Size = 5;
  EXPECT_TRUE(Hash(i));
  EXPECT_EQ(i.m_uAttrib, 0xFFFFFFFFu);
  // The mask 0x47 picks the valid, hash and deletion bits. 0x41 is a valid deletion with the old
  // hash bit 0x4 gone, the same end as the first row of AttributesAndHashTransitions.
  EXPECT_EQ(i.m_uFlags & 0x47u, 0x41u);
}

TEST(NodeFileRecordChecks, InconsistentHashAndUnexpectedPathsAreReported) {
  CAssertProbe probe;
  CXShareNodeItem i = Item(0x5);
  i.m_i64Size = 10;  // done, but no calculated hash
  i.GetHash();
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  CXShareNodeItem dir = Item(0x1, 0x10);
  // The report does not cut the call short: even without a file the directory ends up present on
  // the server (0x180) and with 0x200000, one of the two must-send bits.
  dir.SetFlags_BackupRestore(nullptr, true);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(dir.m_uFlags, 0x200181u);
}

}  // namespace

TEST(NodeFileRecordDump, AValidRecordIsListedWithItsFlagNamesAuthorHashNameAndTimes) {
  CXShareNodeItem item(true);
  item.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_FileExistValid | EnFl_MustSendToServer;
  // Bytes 12 34 56 78 9A BC DE F0 01 02 ... 08 in memory.
  const uint32_t words[4] = {0x78563412u, 0xF0DEBC9Au, 0x04030201u, 0x08070605u};
  for (int i = 0; i < 4; ++i) item.m_xChangedByGuid.SetWord(i, words[i]);
  // First half 1, second half 2^32 (a size word of 1): base 36, least significant digit first.
  unsigned char hash[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  CISHashAndSize value;
  value.SetBytes(hash);
  item.m_xHash = value;
  item.m_i64Created = 130000000000000000LL;
  item.m_i64Modified = 130000000010000000LL;
  CAssertProbe probe;
  CLogSink sink;
  item.Dump("new", '-');
  // Each line begins with the character given to Dump, which is why the heading shows four dashes
  // here and ~--- in the next test. The flags are right-aligned in six hex digits.
  std::vector<std::pair<int, std::string>> expected = {
      {4, "---- new ---   NodeFlags...: 400105\n"},
      {4, "-        EnFl_ValidEntry, EnFl_HashDone, EnFl_FileExistValid, EnFl_MustSendToServer, \n"},
      {4, "-        m_xChangedByGuid..: {12345678-9ABC-DEF0-0102-030405060708}\n"},
      {4, "-        m_xHash...........: 10000000000004Z141Z1000000\n"},
      {4, "-        m_i64Created......: notime\n"},
      {4, "-        m_i64Modified.....: notime\n"},
  };
  EXPECT_EQ(sink.LogLines(), expected);
  EXPECT_EQ(probe.Count(), 0);
}

TEST(NodeFileRecordDump, OnlyValidRecordsAreListedAndRecordsWithoutAContentHashAreNotChecks) {
  CAssertProbe probe;
  CLogSink sink;
  CXShareNodeItem blank(false);
  blank.Dump("wanted", '~');
  EXPECT_TRUE(sink.LogLines().empty());
  // A directory has no content hash; an empty file has sixteen FF bytes.
  CXShareNodeItem directory = Item(EnFl_ValidEntry | EnFl_HashDone, 0x10);
  directory.Dump("new", '~');
  CXShareNodeItem empty = Item(EnFl_ValidEntry | EnFl_HashDone | EnFl_WantedItem);
  empty.m_xHash = CISHashAndSize::ms_xZeroSizedHash;
  empty.Dump("wanted", '~');
  const auto lines = sink.LogLines();
  // Six lines a record: flags, flag names, author, hash and two times. The second record therefore
  // starts at index 6, with its names at 7 and its hash at 9.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0].second, "~--- new ---   NodeFlags...:      5\n");
  EXPECT_EQ(lines[3].second, "~        m_xHash...........: 00000000000000000000000000\n");
  EXPECT_EQ(lines[6].second, "~--- wanted ---   NodeFlags...:    205\n");
  EXPECT_EQ(lines[7].second, "~        EnFl_ValidEntry, EnFl_HashDone, EnFl_WantedItem, \n");
  // 2^64 - 1 in each half.
  EXPECT_EQ(lines[9].second, "~        m_xHash...........: FSGS46211E5W3FSGS46211E5W3\n");
  EXPECT_EQ(probe.Count(), 0);
}
