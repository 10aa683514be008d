// Invitation records, their encryption and the server's invitation files.
#include "xinvite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "assertprobe.h"
#include "commonlibs_test/fresh_process.h"
#include "crypto_test_util.h"
#include "filehooks.h"
#include "iscryptoconfig.h"
#include "isfastfileitem.h"
#include "istime.h"
#include "logsink.h"
#include "peer_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xx.h"

using namespace cryptotest;

namespace {

// One installation for the whole binary: its configuration folder, with no invite texts set.
struct Installation {
  // The members are built in the order dir, program, seam, each from the one before. The two
  // variables are removed so that the texts come from this installation and not from the
  // environment of the caller.
  Installation() : program(dir.File("program")), seam(program) {
    unsetenv("TRELVO_INVITE_KEY_TEXT");
    unsetenv("TRELVO_INVITE_GUID_TEXT");
  }
  CTempDir dir;
  std::string program;
  CProgramPath seam;
};
// Built at the first call and kept until the process ends, so the tests of one process share one
// program path.
Installation &Install() {
  static Installation i;
  return i;
}

Bytes Of(const void *p, size_t n) {
  return Bytes(static_cast<const unsigned char *>(p), static_cast<const unsigned char *>(p) + n);
}

// The same seed gives the same GUID, so a test can name a value again without storing it;
// different seeds serve as different GUIDs.
CISGuidBase GuidOf(unsigned seed) {
  CISGuidBase g;
  const Bytes b = Pseudo(16, seed);
  std::memcpy(g.GetBytes(), b.data(), 16);
  return g;
}

CXAESKey KeyOf(unsigned seed) {
  CXAESKey k;
  k.SetKey_RawDirect(Pseudo(32, seed).data(), 32);
  return k;
}

// The key check of a key: encrypt, add the key, encrypt again (sector 32).
Bytes KeyCheck(const Bytes &k) {
  // The key is both the key and the data of this first pass.
  Bytes b = XtsEcbOracle(k, 32, k, 1);
  // Added byte by byte modulo 256, without a carry into the next byte.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(b[i] + k[i]);
  return XtsEcbOracle(k, 32, b, 1);
}

// Gives each test a server context on a store in its own temporary directory. The context takes
// plain pointers to the common and settings objects, so these are declared before it and outlive
// it.
class InviteFiles : public ::testing::Test {
 protected:
  InviteFiles() {
    // The program path has to be in place before the context is created, because the invite texts
    // are kept in the folder of the installation.
    Install();
    m_pSettings = CXSettings::NewObject(false);
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(m_xDir.File("store").c_str())));
    m_pServer = CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true);
  }
  // The folder the server keeps below its store path; the tests build file names from it to look
  // at the files directly.
  std::string Invites() const { return m_xDir.File("store") + "/SERV/Invites"; }
  CXInviteMaster *Master() { return m_pServer->GetInviteMaster(); }
  // A record with every field set.
  static void Fill(CXInviteFile &r, unsigned seed) {
    r.m_dwRandom[0] = seed;
    // The complement differs from the first word in every bit, so the two cannot be swapped
    // unnoticed.
    r.m_dwRandom[1] = ~seed;
    r.m_xAccount = GuidOf(seed + 1);
    r.m_xReceiver = GuidOf(seed + 2);
    r.m_xGroup = GuidOf(seed + 3);
    // Not expired: a server that opens the store keeps it.
    r.m_i64Created = ISTime::ISGetSystemTime() - seed;
    // 864000000000 steps of 100 nanoseconds are 86400 seconds, so the record expires one day after
    // its creation.
    r.m_i64Expiry = r.m_i64Created + 864000000000LL;
    r.m_nAttempts = 5;
    // Arbitrary bytes are enough here, as these tests compare the item only as part of the record
    // and do not decrypt it.
    std::memcpy(&r.m_xItem, Pseudo(320, seed + 4).data(), 320);
    r.m_xName.Set(CLBText("bob@example.org"));
  }

  CTempDir m_xDir;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CXX> m_pServer;
};

// Pins the layout of the records. The item takes the bytes from 80 to 400, which is 320: a name of
// 240, three GUIDs of 16 and a key of 32. In the file record the name behind it fills the rest up
// to 640.
TEST(InviteRecords, NewRecordsAreZero) {
  CXInviteFile r;
  EXPECT_EQ(Of(&r, sizeof r), Bytes(640, 0));
  EXPECT_EQ(offsetof(CXInviteFile, m_xReceiver), 24u);
  EXPECT_EQ(offsetof(CXInviteFile, m_nAttempts), 72u);
  EXPECT_EQ(offsetof(CXInviteFile, m_xItem), 80u);
  EXPECT_EQ(offsetof(CXInviteFile, m_xName), 400u);
  EXPECT_EQ(offsetof(CXInviteItem, m_xReceiver), 240u);
  EXPECT_EQ(offsetof(CXInviteItem, m_aKey), 288u);
}

// The 240-byte name field keeps a place for the NUL, so 300 characters are cut to 239. The test
// first checks the encrypted bytes with an independent decryption and then reads them back through
// the same method.
TEST_F(InviteFiles, ItemKeepsAtMost239BytesOfTheNameAndDecryptsWithItsKey) {
  const std::string text(300, 'n');
  CXInviteItem item;
  CLBText name(text.c_str());
  CISGuidBase receiver = GuidOf(1), account = GuidOf(2), group = GuidOf(3);
  CXAESKey wrapped = KeyOf(4);
  const CXAESKey invitationKey = KeyOf(5);
  // The flag selects the direction: true fills and encrypts the item from the arguments, false
  // decrypts it and writes the arguments.
  ASSERT_TRUE(item.SetGetValues(m_pServer.get(), true, invitationKey, name, receiver, account, group, wrapped));
  // Independently decrypted: name, NUL, then the GUIDs and the key in table order.
  const Bytes plain = XtsEcbOracle(Of(invitationKey.GetKeyBuf(), 32), 320, Of(&item, 320), 0);
  // The expected plain text: 239 characters, the NUL, receiver, account, group and the wrapped
  // key, together 240 + 48 + 32 = 320 bytes.
  Bytes want(text.begin(), text.begin() + 239);
  want.push_back(0);
  for (const CISGuidBase *g : {&receiver, &account, &group}) want.insert(want.end(), g->GetBytes(), g->GetBytes() + 16);
  want.insert(want.end(), wrapped.GetKeyBuf(), wrapped.GetKeyBuf() + 32);
  EXPECT_EQ(plain, want);

  CLBText outName;
  CISGuidBase r, a, g;
  CXAESKey k;
  ASSERT_TRUE(item.SetGetValues(m_pServer.get(), false, invitationKey, outName, r, a, g, k));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(outName.BufferUTF8Const())), text.substr(0, 239));
  EXPECT_TRUE(r == receiver && a == account && g == group);
  EXPECT_TRUE(k == wrapped);

  // Another invitation key still decrypts, to other GUIDs.
  CAssertProbe probe;
  // The result stays true with a different key, so it tells that the decryption ran and not that
  // the key was the right one. A caller has to judge the decrypted values.
  EXPECT_TRUE(item.SetGetValues(m_pServer.get(), false, KeyOf(6), outName, r, a, g, k));
  EXPECT_TRUE(r != receiver && a != account && g != group);
}

// The name of the file is derived from the invitation GUID: the key check of that GUID used as a
// key gives 32 bytes, and the first 16 become the file GUID.
TEST_F(InviteFiles, SavedFileIsNamedByTheKeyCheckEncryptedAndPrivate) {
  const CISGuidBase invitation = GuidOf(40);
  Bytes wrapKey = Of(invitation.GetBytes(), 16);
  // A GUID has 16 bytes and the key 32, so the upper half is filled with zeros.
  wrapKey.resize(32, 0);
  const CISGuidBase fileGuid = CXInvite::__GetFileNameGuid(invitation);
  const Bytes check = KeyCheck(wrapKey);
  EXPECT_EQ(Of(fileGuid.GetBytes(), 16), Bytes(check.begin(), check.begin() + 16));

  CXInviteFile plain;
  {
    CXInvite inv(Master());
    Fill(inv.__GetRecord(), 7);
    // Copied before saving, as the comparison value for both the encrypted file and the records
    // loaded from it.
    plain = inv.__GetRecord();
    inv.__SetFileNameGuid(fileGuid);
    ASSERT_TRUE(inv.__SaveLoadFile(true));
  }
  // 38 characters for the GUID in braces and the NUL fit into 40 bytes.
  char text[40];
  fileGuid.GuidToString(text, 40, 0);
  EXPECT_TRUE(std::regex_match(std::string(text), std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}")));
  const std::string path = Invites() + "/" + text + "__Invite.bin";
  const std::string bytes = CTempDir::Read(path);
  ASSERT_EQ(bytes.size(), 640u);
  EXPECT_NE(bytes, std::string(reinterpret_cast<const char *>(&plain), 640));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CXInvite reader(Master());
  reader.__SetFileNameGuid(fileGuid);
  ASSERT_TRUE(reader.__SaveLoadFile(false));
  EXPECT_EQ(Of(&reader.__GetRecord(), 640), Of(&plain, 640));
  // The name without its folder. Passing it to the load replaces the name made from the file GUID,
  // so byName needs no __SetFileNameGuid.
  const CLBText bare((std::string(text) + "__Invite.bin").c_str());
  CXInvite byName(Master());
  ASSERT_TRUE(byName.__SaveLoadFile(false, &bare));
  EXPECT_EQ(Of(&byName.__GetRecord(), 640), Of(&plain, 640));
}

// A failed load also blocks a later save by the same object, so a record that was never read
// cannot be written. The other cases use a new CXInvite each, to start without that state.
TEST_F(InviteFiles, RefusedFilesAndStates) {
  const CISGuidBase fileGuid = CXInvite::__GetFileNameGuid(GuidOf(41));
  CXInvite inv(Master());
  inv.__SetFileNameGuid(fileGuid);
  const std::string path = reinterpret_cast<const char *>(inv.__GetFileName(nullptr).BufferFileNameConst());
  {
    CAssertProbe probe;
    EXPECT_FALSE(inv.__SaveLoadFile(false));  // missing
  }
  // The success flag stays false: nothing is written.
  EXPECT_FALSE(inv.__SaveLoadFile(true));
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // One byte less than the 640 of a record, which is enough to refuse the file.
  CTempDir::Write(path, std::string(639, 'x'));
  CXInvite shortFile(Master());
  shortFile.__SetFileNameGuid(fileGuid);
  EXPECT_FALSE(shortFile.__SaveLoadFile(false));

  // A short write leaves nothing under the name.
  CXInvite shortWrite(Master());
  shortWrite.__SetFileNameGuid(CXInvite::__GetFileNameGuid(GuidOf(42)));
  {
    // The hook reports one byte less than requested for the write, as a full disk might.
    CFileHooks hooks(nullptr, [](int size) { return size - 1; });
    EXPECT_FALSE(shortWrite.__SaveLoadFile(true));
  }
  const std::string shortPath = reinterpret_cast<const char *>(shortWrite.__GetFileName(nullptr).BufferFileNameConst());
  EXPECT_NE(access(shortPath.c_str(), F_OK), 0);
  // The temporary file with the suffix .$$$ has to be gone as well.
  EXPECT_NE(access((shortPath + ".$$$").c_str(), F_OK), 0);

  // A missing folder fails the save.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // rmdir succeeds only on an empty folder, which is why the file is removed first.
  ASSERT_EQ(rmdir(Invites().c_str()), 0);
  CXInvite noFolder(Master());
  noFolder.__SetFileNameGuid(fileGuid);
  EXPECT_FALSE(noFolder.__SaveLoadFile(true));
}

// Counts entries before and after each step, because a temporary key that is not released would
// pile up in a server that runs for long.
TEST_F(InviteFiles, TemporaryKeysLeaveOnlyTheirListKeys) {
  CXAESKeyStore *keys = m_pServer->GetKeyStore();
  const int before = keys->GetLookupCount();
  CXPointer<CXAESKeyStoreItem> item = CXInvite::__GetKeyStoreItem(m_pServer.get(), GuidOf(50));
  ASSERT_TRUE(item);
  // One entry for the item itself and one list key for its account. ClearAndReleaseKey below takes
  // the first away and leaves the second.
  EXPECT_EQ(keys->GetLookupCount(), before + 2);
  item->ClearAndReleaseKey();
  EXPECT_FALSE(item->IsKeyValid());
  EXPECT_EQ(keys->GetLookupCount(), before + 1);
  // The remaining key is found by account with an empty share GUID and still holds valid key data.
  CXPointer<CXAESKeyStoreItem> list = keys->FindKey_(item->GetAccountGuid(), CISGuidBase(), EKeyInfo_AccKey, true);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->IsKeyValid());
  EXPECT_TRUE(list->GetDeviceGuid().IsNoValueGuid());

  // Each item encryption leaves one list key more, and no storage-path entry.
  CXStorepathStore *paths = m_pServer->GetStorepathStore();
  // Taken while the item from above still has its storage paths, which is why the release at the
  // end brings the count two below this value.
  const int pathCount = paths->GetCount();
  CXInviteItem record;
  CLBText name("x");
  CISGuidBase r = GuidOf(51), a = GuidOf(52), g = GuidOf(53);
  CXAESKey k = KeyOf(54);
  ASSERT_TRUE(record.SetGetValues(m_pServer.get(), true, KeyOf(55), name, r, a, g, k));
  EXPECT_EQ(keys->GetLookupCount(), before + 2);
  ASSERT_TRUE(record.SetGetValues(m_pServer.get(), false, KeyOf(55), name, r, a, g, k));
  // Decryption adds a list key just as encryption did: one list key from before and two from the
  // item calls make three.
  EXPECT_EQ(keys->GetLookupCount(), before + 3);
  EXPECT_EQ(paths->GetCount(), pathCount);
  CXInvite::__ReleaseKeyStoreItem(m_pServer.get(), item);
  EXPECT_EQ(paths->GetCount(), pathCount - 2);
}

// The key entry is made at the first save or load, not by the constructor, and goes with the last
// CXInvite that uses it. What stays is a single list key, however many workers follow one another.
TEST_F(InviteFiles, FileKeyIsMadeOnceAndReleasedWithItsLastWorker) {
  CXAESKeyStore *keys = m_pServer->GetKeyStore();
  const int before = keys->GetLookupCount();
  const CISGuidBase fileGuid = CXInvite::__GetFileNameGuid(GuidOf(60));
  {
    CXInvite inv(Master());
    EXPECT_EQ(keys->GetLookupCount(), before);  // not before the first save or load
    inv.__SetFileNameGuid(fileGuid);
    ASSERT_TRUE(inv.__SaveLoadFile(true));
    EXPECT_EQ(keys->GetLookupCount(), before + 2);
  }
  EXPECT_EQ(keys->GetLookupCount(), before + 1);
  for (int i = 0; i < 3; ++i) {
    CXInvite inv(Master());
    inv.__SetFileNameGuid(fileGuid);
    ASSERT_TRUE(inv.__SaveLoadFile(false));
  }
  // Three more loads leave the count where the first save left it, so no list key is added per
  // worker.
  EXPECT_EQ(keys->GetLookupCount(), before + 1);

  // Two workers at once share the entry: the first to go leaves the key to the other.
  auto first = std::make_unique<CXInvite>(Master());
  CXInvite second(Master());
  first->__SetFileNameGuid(fileGuid);
  second.__SetFileNameGuid(fileGuid);
  ASSERT_TRUE(first->__SaveLoadFile(false));
  ASSERT_TRUE(second.__SaveLoadFile(false));
  // Destroys the first worker while the second is still using the entry; the save below fails if
  // the key went with it.
  first.reset();
  EXPECT_TRUE(second.__SaveLoadFile(true));
}

// The texts are made once a process, in the installation of the program path of that moment: the case
// runs in a process of its own, where no case of another file made them first.
TEST_F(InviteFiles, TextsAreMadeOnceKeptPrivateAndSharedWithOtherProcesses) {
  InFreshProcess([&] {
    CLogSink sink;
    const CISGuidBase fileGuid = CXInvite::__GetFileNameGuid(GuidOf(70));
    CXInviteFile plain;
    {
      CXInvite inv(Master());
      Fill(inv.__GetRecord(), 9);
      plain = inv.__GetRecord();
      inv.__SetFileNameGuid(fileGuid);
      ASSERT_TRUE(inv.__SaveLoadFile(true));
    }
    // The texts are stored in the folder of the program, not in the store.
    const std::string file = Install().dir.File(IS_INVITE_TEXTS_FILE);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string texts = CTempDir::Read(file);
    // Two texts of 14 letters or digits with a newline between them and none at the end. A failure
    // prints only the length, so the texts do not get into the test output.
    ASSERT_TRUE(std::regex_match(texts, std::regex("[A-Za-z0-9]{14}\n[A-Za-z0-9]{14}"))) << texts.size();
    const char *key = nullptr, *guid = nullptr;
    ASSERT_TRUE(IS_GetInviteFileTexts(&key, &guid));
    EXPECT_EQ(texts, std::string(key) + "\n" + guid);
    // The texts must not appear in the log, whichever line it is.
    for (const auto &line : sink.LogLines()) {
      EXPECT_EQ(line.second.find(key), std::string::npos);
      EXPECT_EQ(line.second.find(guid), std::string::npos);
    }
    for (const std::string &line : sink.TraceLines()) EXPECT_EQ(line.find(key), std::string::npos);

    char name[40];
    fileGuid.GuidToString(name, 40, 0);
    // The peer is given the same program path and so reads the same texts file; without it the
    // peer could not arrive at the key that encrypted this record.
    const std::string out = peer::Run({"invite-load", m_xDir.File("store"), std::string(name) + "__Invite.bin"},
                                      {"STORE_PEER_PROGRAM=" + Install().program});
    // Only the first line of the output is compared, so further lines from the peer do not matter.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "OK " + ToHex(Of(&plain, 640)) + "\n");
  });
}

TEST(InviteFileKey, NoKeyItemFailsSaveAndLoad) {
  // This style runs the test binary anew for the child, so no texts made earlier in this process
  // are present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The key text has 9 characters instead of 14, while the GUID text has the right length. The
  // child exits with 0 only if save and load both fail, at least two asserts are raised, and a
  // single log line names the setting: the bad value is logged once although two workers meet it.
  EXPECT_EXIT(
      {
        setenv("TRELVO_INVITE_KEY_TEXT", "too short", 1);
        setenv("TRELVO_INVITE_GUID_TEXT", "fourteen-chars", 1);
        CTempDir dir;
        CXPointer<CXSettings> settings = CXSettings::NewObject(false);
        settings->SetType(nullptr, 1);
        settings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(dir.File("store").c_str())));
        CXPointer<CISSyncCommon> common(new CISSyncCommon());
        CXPointer<CXX> root(CXX::NewObject(EStorage_Server, common.get(), settings.get(), nullptr, true));
        CLogSink sink;
        CAssertProbe probe;
        CXInvite save(root->GetInviteMaster());
        const bool saved = save.__SaveLoadFile(true);
        CXInvite load(root->GetInviteMaster());
        const bool loaded = load.__SaveLoadFile(false);
        const auto lines = sink.LogLines();
        const bool named = lines.size() == 1 && lines[0].second == "Bad value of setting TRELVO_INVITE_KEY_TEXT\n";
        std::exit(!saved && !loaded && probe.Count() >= 2 && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
