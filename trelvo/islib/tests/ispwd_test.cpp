/*
 * Checks how a password is turned into a 16-byte value and how a process-wide cache holds such
 * values for 20 seconds after their last use. The value tests compare the raw bytes with a model
 * built here from HMAC-SHA-512 and XTS. The cache tests swap in a recording agent and a fake
 * clock, so time moves only when a test moves it. Cache, last-use time and agent are static or
 * global; the fixture therefore clears the cache before and after a test and puts the previous
 * agent resolver back.
 */
#include "ispwd.h"

#include <gtest/gtest.h>

#include <thread>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "fakeclock.h"
#include "iscryptoconfig.h"
#include "issynccommon.h"
#include "istime.h"
#include "logsink.h"

using namespace cryptotest;

namespace {

Bytes Of(const CISGuidBase &g) { return Bytes(g.GetBytes(), g.GetBytes() + 16); }

// Independent model: content hash as 16 bytes, XTS under the stretched password, sector 16.
Bytes ModelValue(const std::string &pw) {
  const Bytes key(IS_GetContentHashKey(), IS_GetContentHashKey() + IS_CONTENT_HASH_KEY_LENGTH);
  Bytes v = HmacSha512(key, reinterpret_cast<const unsigned char *>(pw.data()), pw.size());
  v.resize(12);
  if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) v[0] = 1;
  // The last four bytes are zero here and not the length of the text, unlike in a file's content
  // value.
  v.insert(v.end(), 4, 0);
  Bytes k(32);
  size_t o = 0, i = 0;
  // Fills 32 key bytes with the password over and over, a zero byte between copies: "12345678"
  // gives three copies with their zeros, 27 bytes, and then "12345". The password must not be
  // empty, or the index would run past its end.
  while (o < 32) {
    k[o++] = static_cast<unsigned char>(pw[i++]);
    if (i == pw.size()) {
      i = 0;
      // A password of exactly 32 characters ends with the key already full; without this test the
      // zero would be written behind it.
      if (o < 32) k[o++] = 0;
    }
  }
  return XtsEcbOracle(k, 16, v, 1);
}

TEST(PwdValue, LengthRuleAndModel) {
  CISPwd p;
  EXPECT_FALSE(p.SetPassword(CLBText("")));
  EXPECT_EQ(Of(p), Bytes(16, 0));
  // A password under eight characters returns false and yet sets the value, so false does not mean
  // that nothing was derived. Only the empty one leaves sixteen zero bytes.
  EXPECT_FALSE(p.SetPassword(CLBText("1234567")));
  EXPECT_NE(Of(p), Bytes(16, 0));
  EXPECT_EQ(Of(p), ModelValue("1234567"));
  EXPECT_TRUE(p.SetPassword(CLBText("12345678")));
  EXPECT_EQ(Of(p), ModelValue("12345678"));
  EXPECT_TRUE(p.SetPassword(CStringW(L"gr\u00fc\u00dfe-pass")));
  // Wide text is hashed as UTF-8. The literal is split because the "e" after \x9f would otherwise
  // be read as another hex digit.
  EXPECT_EQ(Of(p), ModelValue("gr\xc3\xbc\xc3\x9f"
                              "e-pass"));
  const std::string longer(40, 'q');
  EXPECT_TRUE(p.SetPassword(CLBText(longer.c_str())));
  EXPECT_EQ(Of(p), ModelValue(longer));  // the cipher key is the first 32 bytes
}

// Neither the GUID nor the name enters the value: the same password gives the same bytes under any
// account.
TEST(PwdValue, SameValueForEveryAccount) {
  CISGuidBase a;
  a.CreateGuid();
  const CISPwd byGuid(a, CStringW(L"pw123456"));
  const CISPwd byName(CStringW(L"bob"), CStringW(L"pw123456"));
  EXPECT_EQ(Of(byGuid), Of(byName));
  EXPECT_EQ(Of(byName), ModelValue("pw123456"));
}

TEST(PwdValue, ReservedAutoTextIsReportedAndStillDerived) {
  CAssertProbe probe;
  CISPwd p;
  p.SetPassword(CLBText("bob"), CStringW(L"auto"), true);
  // The probe is asked for the full signature, so a change to the parameters of SetPassword must
  // be made here as well.
  EXPECT_TRUE(probe.Saw("bool CISPwd::SetPassword(const CLBText &, const CStringW &, bool)"));
  EXPECT_EQ(Of(p), ModelValue("auto"));
  CISPwd q;
  q.SetPassword(CISGuidBase(EObjectType_Summarypath), CStringW(L"auto"), false);
  EXPECT_TRUE(probe.Saw("bool CISPwd::SetPassword(const CISGuidBase, const CStringW &, bool)"));
  EXPECT_EQ(Of(q), ModelValue("auto"));
}

TEST(PwdValue, NoAutomaticPasswords) {
  CISPwd p(CLBText("abcdefgh"));
  const Bytes before = Of(p);
  // The text has eight characters, enough for the length rule, so the refusal is not about length.
  EXPECT_FALSE(p.SetAutoPWD(CStringW(L"bob"), CStringW(L"zzzzzzzz")));
  EXPECT_FALSE(p.SetAutoPWD(CISGuidBase(EObjectType_Summarypath), CStringW(L"zzzzzzzz")));
  EXPECT_FALSE(p.ClearAutoPWD(CStringW(L"bob")));
  EXPECT_EQ(Of(p), before);
  p.Clear();
  EXPECT_EQ(Of(p), Bytes(16, 0));
}

// Records what the cache asks of the directory agent.
class FakeAgent : public CISPwdAgent {
 public:
  void ClearAllLoggedIn() override { ++clearAll; }
  bool SetLoggedIn(const CStringW &account, bool in) override {
    names.emplace_back(account.GetString());
    return true;
  }
  // The agent notes who was named but not the flag, so these tests cannot tell a login from a
  // logout.
  bool SetLoggedIn(const CISGuidBase account, bool in) override {
    guids.push_back(account);
    return true;
  }
  void Reset() {
    clearAll = 0;
    names.clear();
    guids.clear();
  }
  std::atomic<int> clearAll{0};
  std::vector<std::wstring> names;
  std::vector<CISGuidBase> guids;
};

// At namespace scope, so that the resolver lambda can return it without a capture.
FakeAgent g_agent;
int g_root;
// Supplies a distinct non-null address with no CXX object behind it. Code reached with this
// pointer may pass it on or compare it but must not use its members.
CXX *Root() { return reinterpret_cast<CXX *>(&g_root); }

class PwdCache : public ::testing::Test {
 protected:
  void SetUp() override {
    m_prev = CISPwdCache::SetAgentResolver([](CXX *) -> CISPwdAgent * { return &g_agent; });
    m_clock.SetTime(1800000000);
    CISPwd::ClearCache(nullptr, true);
    // Counts as a use at the fake clock's start. Left at 0, the first lookup would find the cache
    // long expired and clear the logins, which would upset the counts.
    CISPwdCache::ms_i64LastCacheRefreshTime = ISTime::ISGetSystemTime();
    // Comes after ClearCache, so agent calls made by the clearing are not counted in the test.
    g_agent.Reset();
    m_value.SetPassword(CLBText("secret-pw"));
  }
  void TearDown() override {
    // Runs while the fake agent is still installed; the previous resolver comes back afterwards.
    CISPwd::ClearCache(nullptr, true);
    CISPwdCache::SetAgentResolver(m_prev);
  }
  // Seconds count from the fixed start and not from the last call, so At(39) after At(19) moves
  // the clock on by 20.
  void At(int seconds) { m_clock.SetTime(1800000000 + seconds); }

  CFakeClock m_clock;
  CISPwdCache::AgentResolver m_prev = nullptr;
  CISPwd m_value;
};

TEST_F(PwdCache, HitsRenewAndExpiryClearsLogins) {
  m_value.CachePwd(Root(), CLBText("Bob"));
  g_agent.Reset();
  CISPwd got;
  At(19);
  EXPECT_TRUE(got.GetCachedPwd(Root(), CStringW(L"bOB")));
  EXPECT_EQ(Of(got), Of(m_value));
  At(39);  // exactly 20 s after the renewed last use
  EXPECT_TRUE(got.GetCachedPwd(Root(), CStringW(L"bob")));
  EXPECT_EQ(g_agent.clearAll.load(), 0);
  // The hit at 39 renewed the entry once more, so 60 is 21 seconds later and one past the limit.
  At(60);
  CISPwd miss;
  EXPECT_FALSE(miss.GetCachedPwd(Root(), CStringW(L"Bob")));
  EXPECT_EQ(Of(miss), Bytes(16, 0));
  EXPECT_EQ(g_agent.clearAll.load(), 1);
}

TEST_F(PwdCache, TwentySecondBoundary) {
  CISPwd got;
  m_value.CachePwd(Root(), CLBText("Bob"));
  At(20);
  EXPECT_TRUE(got.GetCachedPwd(Root(), CStringW(L"Bob")));
  // Empties the cache so that the second half measures from its own caching at 100, and 121 is 21
  // seconds later.
  CISPwd::ClearCache(nullptr, true);
  At(100);
  m_value.CachePwd(Root(), CLBText("Bob"));
  At(121);
  EXPECT_FALSE(got.GetCachedPwd(Root(), CStringW(L"Bob")));
}

TEST_F(PwdCache, MissDoesNotRenew) {
  m_value.CachePwd(Root(), CLBText("Bob"));
  CISPwd got;
  At(15);
  EXPECT_FALSE(got.GetCachedPwd(Root(), CStringW(L"Alice")));
  // Ten seconds after the miss but 25 after the caching: had the miss renewed the entry, Bob would
  // still be found.
  At(25);
  EXPECT_FALSE(got.GetCachedPwd(Root(), CStringW(L"Bob")));
}

TEST_F(PwdCache, OneEntryPerNameAndIndependentKinds) {
  m_value.CachePwd(Root(), CLBText("Bob"));
  CISPwd other(CLBText("another-pw"));
  other.CachePwd(Root(), CLBText("BOB"));
  // Names that differ only in case share an entry, and the later password replaces the earlier
  // one.
  EXPECT_EQ(CISPwdCache::ms_vCached.size(), 1u);
  CISPwd got;
  EXPECT_TRUE(got.GetCachedPwd(Root(), CStringW(L"bob")));
  EXPECT_EQ(Of(got), Of(other));

  CISGuidBase g;
  g.CreateGuid();
  m_value.CachePwd(Root(), g);
  EXPECT_EQ(CISPwdCache::ms_vCached.size(), 2u);
  CISPwd byGuid;
  EXPECT_TRUE(byGuid.GetCachedPwd(Root(), g));
  EXPECT_EQ(Of(byGuid), Of(m_value));
  // A name entry is not found by an empty GUID, nor a GUID entry by an empty name.
  EXPECT_FALSE(byGuid.GetCachedPwd(Root(), CISGuidBase()));
  EXPECT_FALSE(byGuid.IsCachedPwd(Root(), CStringW(L"")));
  byGuid.ClearCachedPwd(Root(), g);
  ASSERT_EQ(g_agent.guids.size(), 1u);
  EXPECT_EQ(g_agent.guids[0], g);
  EXPECT_TRUE(byGuid.IsCachedPwd(Root(), CStringW(L"Bob")));
}

TEST_F(PwdCache, ClockBehindLastUseDropsTheCache) {
  At(10);
  m_value.CachePwd(Root(), CLBText("Bob"));
  // One second before the last use. A negative age is handled like an expired one, so setting the
  // clock back cannot prolong an entry.
  At(9);
  g_agent.Reset();
  EXPECT_FALSE(m_value.IsCachedPwd(Root(), CStringW(L"Bob")));
  EXPECT_EQ(g_agent.clearAll.load(), 1);
}

TEST_F(PwdCache, ClearingAnUnknownNameStillClearsItsLogin) {
  m_value.ClearCachedPwd(Root(), CStringW(L"nobody"));
  ASSERT_EQ(g_agent.names.size(), 1u);
  EXPECT_EQ(g_agent.names[0], L"nobody");
}

TEST_F(PwdCache, FirstTestAfterLoadClearsEverything) {
  CISPwdCache::ms_i64LastCacheRefreshTime = 0;
  EXPECT_FALSE(m_value.IsCachedPwd(Root(), CStringW(L"Bob")));
  EXPECT_EQ(g_agent.clearAll.load(), 1);
  EXPECT_FALSE(m_value.IsCachedPwd(Root(), CStringW(L"Bob")));
  EXPECT_EQ(g_agent.clearAll.load(), 2);  // the last use stays where it was
}

TEST_F(PwdCache, LinesGoToTheLoggerAtLevelFiveOnly) {
  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> trace;
  {
    // The sink lives only in this block; its lines are copied out first and examined after it is
    // gone.
    CLogSink sink;
    m_value.CachePwd(Root(), CLBText("Bob"));
    // Caching a name that is already there logs "refresh" instead of "cached".
    m_value.CachePwd(Root(), CLBText("Bob"));
    CISPwd got;
    got.GetCachedPwd(Root(), CStringW(L"Bob"));
    got.GetCachedPwd(Root(), CStringW(L"Eve"));
    got.ClearCachedPwd(Root(), CStringW(L"Bob"));
    CISPwd::ClearCache(Root(), true);
    logs = sink.LogLines();
    trace = sink.TraceLines();
  }
  std::vector<std::string> texts;
  for (auto &l : logs) {
    EXPECT_EQ(l.first, 5) << l.second;
    EXPECT_EQ(l.second.rfind("PWD  - ", 0), 0u) << l.second;
    texts.push_back(l.second);
  }
  for (auto &t : trace) EXPECT_EQ(t.find("PWD"), std::string::npos) << t;
  auto has = [&](const std::string &s) { return std::find(texts.begin(), texts.end(), s) != texts.end(); };
  EXPECT_TRUE(has("PWD  - cached   Bob\n"));
  EXPECT_TRUE(has("PWD  - refresh  Bob\n"));
  EXPECT_TRUE(has("PWD  - get      Bob  - ok\n"));
  EXPECT_TRUE(has("PWD  - get      Eve  - missing\n"));
  EXPECT_TRUE(has("PWD  - cleared  Bob\n"));
  EXPECT_TRUE(has("PWD  - clearall\n"));
  EXPECT_TRUE(has("PWD  - find\n"));
}

TEST_F(PwdCache, ThreadsCacheReadAndClear) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([this, t] {
      // Eight threads share the three names user0 to user2, so they meet on the same entries and
      // at most three can remain.
      const std::wstring name = L"user" + std::to_wstring(t % 3);
      const CLBText text(name.c_str());
      for (int i = 0; i < 200; ++i) {
        m_value.CachePwd(Root(), text);
        CISPwd got;
        // A miss is no failure, since another thread may have cleared the name in between. A hit
        // must carry the whole value.
        if (got.GetCachedPwd(Root(), CStringW(name.c_str()))) {
          EXPECT_EQ(Of(got), Of(m_value));
        }
        if (i % 7 == 0) got.ClearCachedPwd(Root(), CStringW(name.c_str()));
      }
    });
  // Joining first means that no thread is still changing the list when its size is read.
  for (auto &t : ts) t.join();
  EXPECT_LE(CISPwdCache::ms_vCached.size(), 3u);
}

}  // namespace
