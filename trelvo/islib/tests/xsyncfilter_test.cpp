/*
 * Checks which paths a CXSyncFilter lets through, given rules added with SetRule, default rules
 * from a config file, size limits from the settings and the attributes passed with a call. The
 * fixture builds the settings, a root context on top of them and then the filter on that context.
 * Tests add rules and compare IsIncluded verdicts, the normalized rule texts or captured log
 * lines. Rule order matters, because the first match decides and two built-in exclusions stand
 * ahead of the added rules.
 */
#include "xsyncfilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "logsink.h"
#include "programpath.h"
#include "tempdir.h"
#include "xsettings.h"
#include "xx.h"

namespace {

const std::string kHome = TestHomeFolder();

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

constexpr uint32_t kFile = 0x20;
constexpr uint32_t kFolder = 0x10;

// A client context whose settings come from a config file of the test's own.
class SyncFilter : public ::testing::Test {
 protected:
  // The config file is written before the settings object is created, so it is already in place
  // whenever the settings load.
  explicit SyncFilter(const std::string &config = "") : m_xProgram(m_xDir.File("program")) {
    if (!config.empty()) CTempDir::Write(m_xDir.File("config.txt"), config);
    m_pSettings = CXSettings::NewObject(false);
    m_pSettings->SetType(nullptr, 0);
    m_pRoot = CXX::NewObject(EStorage_Client, nullptr, m_pSettings.get(), nullptr, false);
    m_pFilter.reset(new CXSyncFilter(m_pRoot.get(), nullptr));
  }
  // The filter was given a raw pointer to the root, so it is destroyed before the root is
  // released.
  ~SyncFilter() override { m_pFilter.reset(); }
  void FromServer(const std::string &lines) { m_pSettings->__UseParametersFromServer(Text(lines)); }
  bool In(const std::string &rel, uint32_t attrib = kFile, int64_t size = 10) {
    return m_pFilter->IsIncluded(Text("/data/sync"), Text(rel), attrib, size);
  }

  // Must stay ahead of m_xProgram, whose initializer calls m_xDir.File: members are initialized in
  // declaration order.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CXX> m_pRoot;
  std::unique_ptr<CXSyncFilter> m_pFilter;
};

class SyncFilterDefaults : public SyncFilter {
 protected:
  // Split at semicolons this gives "E *.tmp", an empty piece and "E *.bak"; the empty piece ends
  // the list, so the last rule is never added.
  SyncFilterDefaults() : SyncFilter("DEFAULTRULES = \"E *.tmp;;E *.bak\"\r\n") {}
};

// The near misses "x.$$" and "x~.txt" show that the built-in patterns must match through to the
// end of the name.
TEST_F(SyncFilter, TemporaryAndTildeFilesAreExcludedEvenAgainstAnIncludeAllRule) {
  EXPECT_EQ(m_pFilter->SetRule(1, Text("+ *"), false), 0);
  struct Case {
    const char *rel;
    bool in;
  } cases[] = {
      {"x.$$$", false}, {"sub\\x.$$$", false}, {"x~", false},       {"deep\\er\\x~", false},
      {"x.$$", true},   {"x~.txt", true},      {"plain.txt", true},
  };
  for (const Case &c : cases) EXPECT_EQ(In(c.rel), c.in) << c.rel;
}

TEST_F(SyncFilterDefaults, DefaultRulesStopAtTheFirstEmptyPiece) {
  EXPECT_EQ(m_pFilter->GetRuleTexts(), (std::vector<std::string>{"- *\\|.$$$", "- *~", "- *.tmp"}));
  EXPECT_FALSE(In("a.tmp"));
  // No rule matches a.bak, and a file that no rule matches is included.
  EXPECT_TRUE(In("a.bak"));
}

// Accepted texts are normalized: "E" becomes "-", "iL*.log" becomes "+L *.log", and a trailing
// "//" part is cut off. Blank and comment lines return 0 but add nothing, while an unknown sign or
// a missing pattern returns 9.
TEST_F(SyncFilter, RuleTextsAreParsedOrRejected) {
  CLogSink log;
  struct Case {
    const char *text;
    int status;
    const char *added;  // nullptr: nothing added
  } cases[] = {
      {"+ *.doc", 0, "+ *.doc"}, {"X *.doc", 9, nullptr}, {"# comment", 0, nullptr},        {"// x", 0, nullptr},
      {"; note", 0, nullptr},    {"   ", 0, nullptr},     {"E *.o // objects", 0, "- *.o"}, {"iL*.log", 0, "+L *.log"},
      {"+", 9, nullptr},         {"-L   ", 9, nullptr},   {"+ *.DOC", 0, nullptr},          {"- *.doc", 0, "- *.doc"},
  };
  // The list grows from case to case, so their order matters: "+ *.DOC" adds nothing because "+
  // *.doc" is already there and case is ignored, whereas "- *.doc" differs in sign and is added.
  for (const Case &c : cases) {
    const std::vector<std::string> before = m_pFilter->GetRuleTexts();
    EXPECT_EQ(m_pFilter->SetRule(0, Text(c.text), false), c.status) << c.text;
    std::vector<std::string> expect = before;
    if (c.added) expect.push_back(c.added);
    EXPECT_EQ(m_pFilter->GetRuleTexts(), expect) << c.text;
  }
  EXPECT_TRUE(log.Logged(0, "Invalid rule: X *.doc\n"));
  EXPECT_TRUE(log.Logged(0, "Invalid rule: +\n"));
}

// Commas and blanks both separate words, and runs of them count as one. The repeated "tmp" and the
// 100-character word are dropped without changing the 0 status; 99 characters still fit.
TEST_F(SyncFilter, ExtensionListAddsOneExcludeRulePerWord) {
  const std::string longWord(100, 'w');
  EXPECT_EQ(m_pFilter->SetRule(0, Text("tmp, bak  log,tmp," + longWord + " " + std::string(99, 'v')), true), 0);
  EXPECT_EQ(m_pFilter->GetRuleTexts(), (std::vector<std::string>{"- *\\|.$$$", "- *~", "- *\\|.tmp", "- *\\|.bak",
                                                                 "- *\\|.log", "- *\\|." + std::string(99, 'v')}));
  // An extension rule ignores case and applies to files at any depth, but only to the end of the
  // file's own name: neither a folder a.tmp nor a file inside notes.tmp is excluded.
  struct Case {
    const char *rel;
    uint32_t attrib;
    bool in;
  } cases[] = {
      {"a.tmp", kFile, false},  {"x\\y\\a.LOG", kFile, false},     {"a.bak.txt", kFile, true},
      {"a.tmp", kFolder, true}, {"notes.tmp\\a.txt", kFile, true},
  };
  for (const Case &c : cases) EXPECT_EQ(In(c.rel, c.attrib), c.in) << c.rel;
}

TEST_F(SyncFilter, HiddenAndSystemAttributesExcludeBeforeAnyRule) {
  m_pFilter->SetRule(0, Text("+L *"), false);
  // The last two values combine the bits with a type: 0x12 is a hidden folder, 0x24 a system file.
  for (uint32_t attrib : {0x2u, 0x4u, 0x12u, 0x24u}) {
    // Starts as true so that the check below proves IsIncluded cleared it, although "+L *" would
    // ask for logging.
    bool log = true;
    EXPECT_FALSE(m_pFilter->IsIncluded(Text("/data/sync"), Text("a.txt"), attrib, 5, &log)) << attrib;
    EXPECT_FALSE(log);
  }
}

TEST_F(SyncFilter, SizeLimitsComeFromTheSettings) {
  EXPECT_EQ(m_pFilter->SetRule(0, Text("+ *"), false), 0);  // loads
  // 20480 * 1048576 bytes, the maximum when no setting gives one.
  EXPECT_EQ(m_pFilter->GetMaxSize(), 21474836480LL);
  EXPECT_EQ(m_pFilter->GetMinSize(), 0);
  EXPECT_TRUE(In("empty", kFile, 0));

  FromServer("SYNCLIMITSIZEMIN=1\nSYNCLIMITSIZEMAX=1\n");
  // Takes the changed settings into the filter's limits; the maximum is given in units of 1048576
  // bytes.
  m_pFilter->FilterUpdateMinMax();
  EXPECT_EQ(m_pFilter->GetMaxSize(), 1048576);
  // The maximum is inclusive: 1048576 passes and 1048577 does not. A size of -1 and folders are
  // exempt from the limits. Only the oversized file leaves a log line; the one below the minimum
  // is dropped silently.
  CLogSink log;
  EXPECT_FALSE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("empty"), kFile, 0));
  EXPECT_FALSE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("big.iso"), kFile, 1048577));
  EXPECT_TRUE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("edge.bin"), kFile, 1048576));
  EXPECT_TRUE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("unknown"), kFile, -1));
  EXPECT_TRUE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("folder"), kFolder, 0));
  EXPECT_EQ(log.LogLines(), (std::vector<std::pair<int, std::string>>{{4, "- EXCL: big.iso\n"}}));
}

TEST_F(SyncFilter, LoggingIncludeRuleLogsEveryFile) {
  m_pFilter->SetRule(0, Text("+L *"), false);
  CLogSink log;
  EXPECT_TRUE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("a.txt"), kFile, 3));
  EXPECT_TRUE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("d\\b.txt"), kFile, 3));
  // The built-in exclusion matches before "+L *" and carries no L, so this call logs nothing.
  EXPECT_FALSE(m_pFilter->IsIncluded_Log(Text("/data/sync"), Text("c.$$$"), kFile, 3));
  EXPECT_EQ(log.LogLines(),
            (std::vector<std::pair<int, std::string>>{{4, "- INCL: a.txt\n"}, {4, "- INCL: d\\b.txt\n"}}));
}

TEST_F(SyncFilter, AbsoluteRulesMatchFoldersAndFilesThroughTheJoinedPath) {
  EXPECT_EQ(m_pFilter->SetRule(0, Text("E :/data/sync\\private\\*"), false), 0);
  EXPECT_EQ(m_pFilter->SetRule(0, Text("E *\\secret.txt"), false), 0);
  struct Case {
    const char *sync;
    const char *rel;
    uint32_t attrib;
    bool in;
  } cases[] = {
      {"/data/sync", "private", kFolder, false},
      {"/data/sync", "private\\a.txt", kFile, false},
      {"/data/sync", "public", kFolder, true},
      {"/other", "private", kFolder, true},
      {"C:/data/sync", "private", kFolder, false},  // only the part after the drive's colon
      {"", "private", kFolder, true},
      {"data/sync", "private", kFolder, true},  // not an absolute path
      {"/data/sync", "secret.txt", kFile, false},
      {"/data/sync", "a\\secret.txt", kFile, false},
      {"/data/sync", "secret.txt", kFolder, true},
      {"/data/sync", "nosecret.txt", kFile, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(m_pFilter->IsIncluded(Text(c.sync), Text(c.rel), c.attrib, 1), c.in) << c.sync << " " << c.rel;
}

// keep.doc matches both rules and is included only because its rule was added first.
TEST_F(SyncFilter, FirstMatchingRuleDecides) {
  m_pFilter->SetRule(0, Text("+ keep.doc"), false);
  m_pFilter->SetRule(0, Text("- *.doc"), false);
  EXPECT_TRUE(In("keep.doc"));
  EXPECT_FALSE(In("other.doc"));
}

TEST_F(SyncFilter, ReloadAfterClearAllRulesDropsApiRules) {
  m_pFilter->SetRule(0, Text("- *.doc"), false);
  EXPECT_FALSE(In("a.doc"));
  EXPECT_EQ(m_pFilter->ClearAllRules(), 0);
  EXPECT_TRUE(In("a.doc"));
  EXPECT_EQ(m_pFilter->GetRuleTexts(), (std::vector<std::string>{"- *\\|.$$$", "- *~"}));
  m_pFilter->SetRule(0, Text("- *.doc"), false);
  // Rules added through SetRule do not survive the reload this requests, which the next IsIncluded
  // call carries out.
  m_pFilter->SetMustInitializeFilter();
  EXPECT_TRUE(In("a.doc"));
}

}  // namespace
