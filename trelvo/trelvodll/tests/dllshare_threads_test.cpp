// Share objects of a client of a server in a process of its own, over TLS on 127.0.0.1: the key hash the
// share object reports, and which shares an engine activity report with a key hash and a content hash toggles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dllhandle.h"
#include "dllobjects.h"
#include "dllserver.h"
#include "freeport.h"
#include "iscrit.h"
#include "ishashandsize.h"
#include "tempdir.h"
#include "testprocess.h"
#include "testtempfolder.h"
#include "trvexports.h"
#include "waitfor.h"
#include "xaes.h"
#include "xsharenode.h"
#include "xsharenodefile.h"

namespace {

// What a share's callback saw, as "code:data" lines (data only for the codes these tests read).
class CShareRecorder {
 public:
  static void Share(void* self, TrelvoShare*, TrelvoShareNotificationCode code, const void* data) {
    std::string d;
    if (code == TVS_SHARE_STARTED) d = std::to_string(intptr_t(data));
    if (code == TVS_DESCRIPTION_CHANGED) {
      const wchar_t* w = static_cast<const wchar_t*>(data);
      d = std::string(w, w + wcslen(w));
    }
    auto* r = static_cast<CShareRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->m_xMutex);
    r->m_vSeen.push_back(std::to_string(int(code)) + ":" + d);
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_xMutex);
    return size_t(std::count(m_vSeen.begin(), m_vSeen.end(), line));
  }
  bool WaitFor(const std::string& line, size_t times = 1) {
    return ::WaitFor([&] { return Count(line) >= times; });
  }

 private:
  std::mutex m_xMutex;
  std::vector<std::string> m_vSeen;
};

TrelvoShareKey KeyOf(uint8_t first) {
  TrelvoShareKey k{};
  for (int i = 0; i < 32; ++i) k.key[i] = uint8_t(first + 3 * i);
  return k;
}

// The key hash of a share key as the key layer computes it.
CXKeyHash HashOfKey(const TrelvoShareKey& key) {
  CXAESKey k;
  k.SetKey_Raw(key.key, 32, false);
  return k.GetEncryptedKeyAndHash(nullptr);
}

CISHashAndSize HashOfFile(const std::string& path) {
  CISHashAndSize h;
  EXPECT_TRUE(h.CalculateHashRawFile(CLBText(path.c_str())));
  return h;
}

// One account of this computer with two shares, each joined here and started into a folder of its own
// that holds one file, then stopped again so that no scan reports activity while a test runs.
class TwoShares : public ::testing::Test {
 protected:
  struct COne {
    TrelvoShareKey key;
    std::string folder, file;
    TrelvoGUID* guid = nullptr;
    TrelvoShare* handle = nullptr;
    CXPointer<CDllShare> object;
    CShareRecorder rec;
  };

  void SetUp() override {
    for (const std::string& entry : m_xServer.Environment()) {
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ASSERT_TRUE(m_xServer.Start()) << m_xServer.Output();
    ASSERT_EQ(trvAPIInitialize(), TVE_OK);
    const std::wstring address = L"127.0.0.1:" + std::to_wstring(m_xServer.Port());
    ASSERT_EQ(trvServerOpen(address.c_str(), 0, L"computer-a", &m_pServer), TVE_OK);
    TrelvoGUID* account = nullptr;
    ASSERT_EQ(trvServerAccountCreate(m_pServer, L"owner@b.cd", L"secret-1", &account), TVE_OK);
    ASSERT_EQ(trvAccountOpen(m_pServer, account, L"secret-1", nullptr, nullptr, &m_pAccount), TVE_OK);
    m_aShares[0].key = KeyOf(0x11);
    m_aShares[1].key = KeyOf(0x52);
    const wchar_t* names[2] = {L"Held", L"Other"};
    const char* files[2] = {"held.bin", "other.bin"};
    for (int i = 0; i < 2; ++i) {
      COne& s = m_aShares[i];
      s.folder = m_xDir.File(files[i] + std::string(".d"));
      ASSERT_EQ(mkdir(s.folder.c_str(), 0700), 0);
      s.file = s.folder + "/" + files[i];
      CTempDir::Write(s.file, std::string(1200 + 700 * i, char('a' + i)) + files[i]);
      ASSERT_EQ(trvAccountShareCreate(m_pAccount, names[i], L"", TVT_SYNCFULL, 1, -1, &s.key, &s.guid), TVE_OK);
      ASSERT_EQ(trvShareOpen(m_pServer, account, s.guid, &s.key, &CShareRecorder::Share, &s.rec, &s.handle), TVE_OK);
      s.object = CDllHandle::GetShare(s.handle);
      ASSERT_TRUE(s.object);
      ASSERT_EQ(trvAccountShareNodeCreate(m_pAccount, s.guid, L"computer-a", L"owner@b.cd"), TVE_OK);
    }
    for (COne& s : m_aShares) {
      // Joined, and the server's node record is here: the start finds it.
      ASSERT_TRUE(WaitFor([&] { return trvShareSyncStart(s.handle, s.folder.c_str()) == TVE_OK; }));
      ASSERT_TRUE(s.rec.WaitFor("523:1"));
    }
    // Each node has scanned and hashed its folder's file.
    for (COne& s : m_aShares) {
      const CISHashAndSize want = HashOfFile(s.file);
      ASSERT_TRUE(WaitFor([&] {
        CXPointer<CXShareNode> node = s.object->GetShareNode();
        if (!node) return false;
        std::vector<CXPointer<CXShareNodeFile>> list;
        node->CloneFileArray(list);
        // The sync thread writes the items under the node lock.
        CISCrit lock(node->GetLock());
        for (const auto& f : list)
          if (f->GetHash(true) == want) return true;
        return false;
      })) << s.file;
    }
    // Its upload ended and the share reported the end of its activity.
    for (COne& s : m_aShares) {
      ASSERT_TRUE(s.rec.WaitFor("521:")) << s.file;
      ASSERT_TRUE(WaitFor([&] { return s.rec.Count("518:") > 0 && s.rec.Count("518:") == s.rec.Count("516:"); }));
    }
    for (COne& s : m_aShares) {
      ASSERT_EQ(trvShareSyncStop(s.handle), TVE_OK);
      ASSERT_TRUE(s.rec.WaitFor("523:0"));
    }
  }
  void TearDown() override {
    if (m_pServer) trvFree(m_pServer);
    trvAPIFinalize();
    m_xServer.Stop();
    for (const std::string& entry : m_xServer.Environment()) unsetenv(entry.substr(0, entry.find('=')).c_str());
  }

  CXX* Root() { return m_aShares[0].object->GetServer()->GetRoot(); }
  // Every notification queued so far on both shares has been delivered.
  void Settle() {
    const std::wstring mark = L"mark " + std::to_wstring(++m_nMarks);
    for (COne& s : m_aShares) s.object->SetCBDescription(CLBText(mark.c_str()));
    for (COne& s : m_aShares) ASSERT_TRUE(s.rec.WaitFor("513:" + std::string(mark.begin(), mark.end())));
  }

  CTestTempFolder m_xTemp;  // the client store's temporary folder, the test's own
  CTempDir m_xDir;
  testprocess::CTestServer m_xServer{m_xDir.Path(), freeport::FreePort()};
  TrelvoServer* m_pServer = nullptr;
  TrelvoAccount* m_pAccount = nullptr;
  COne m_aShares[2];
  int m_nMarks = 0;
};

constexpr ECBActive kPlainBit = ECBActive(0x80);

TEST_F(TwoShares, EachShareObjectReportsTheKeyHashOfItsOwnKey) {
  for (COne& s : m_aShares) {
    const CXKeyHash want = HashOfKey(s.key);
    ASSERT_FALSE(want.IsReserved());
    EXPECT_EQ(s.object->GetKeyHash(false).GetValue(), want.GetValue());
  }
  EXPECT_NE(m_aShares[0].object->GetKeyHash(false).GetValue(), m_aShares[1].object->GetKeyHash(false).GetValue());
}

TEST_F(TwoShares, AnActivityReportTogglesExactlyTheSharesItsKeyHashAndContentHashName) {
  const CISHashAndSize held = HashOfFile(m_aShares[0].file), other = HashOfFile(m_aShares[1].file);
  CTempDir::Write(m_xDir.File("nowhere"), "in no share");
  const CISHashAndSize nowhere = HashOfFile(m_xDir.File("nowhere"));
  const CXKeyHash first = HashOfKey(m_aShares[0].key), second = HashOfKey(m_aShares[1].key),
                  wildcard(CXKeyHash::eWildcard);
  const struct Case {
    const char* what;
    const CISHashAndSize* content;
    CXKeyHash key;
    bool toggles[2];
  } cases[] = {
      {"the first share's file and key", &held, first, {true, false}},
      {"the first share's file, any key", &held, wildcard, {true, false}},
      {"the first share's file, the second's key", &held, second, {false, false}},
      {"the second share's file, any key", &other, wildcard, {false, true}},
      {"a file of no share, any key", &nowhere, wildcard, {false, false}},
      {"no file, the first share's key", nullptr, first, {true, false}},
      {"no file, any key", nullptr, wildcard, {true, true}},
  };
  for (const Case& c : cases) {
    size_t begun[2], ended[2];
    for (int i = 0; i < 2; ++i) {
      begun[i] = m_aShares[i].rec.Count("516:");
      ended[i] = m_aShares[i].rec.Count("518:");
    }
    CDllServer::__CallbackForBeginEnd(Root(), c.content, c.key, kPlainBit, ECBActive(0), ESize(3));
    Settle();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(m_aShares[i].rec.Count("516:") - begun[i], c.toggles[i] ? 1u : 0u) << c.what << ", share " << i;
    // The same report ending the activity toggles the same shares back.
    CDllServer::__CallbackForBeginEnd(Root(), c.content, c.key, ECBActive(0), kPlainBit, ESize(3));
    Settle();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(m_aShares[i].rec.Count("518:") - ended[i], c.toggles[i] ? 1u : 0u) << c.what << ", share " << i;
  }
}

}  // namespace
