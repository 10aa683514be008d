// The store passphrase when the installation sets none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "defines.h"
#include "filehooks.h"
#include "commonlibs_test/fresh_process.h"
#include "isfastfileitem.h"
#include "iscryptoconfig.h"
#include "logsink.h"
#include "peer_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "xrandomfile.h"
#include "xx.h"

namespace {

const bool kNoPass = (unsetenv("TRELVO_STORE_PASSPHRASE"), true);

// The passphrase is made once per process: each case runs in a fresh one.
TEST(StorePassphrase, MadeAtFirstNeedAndSharedByEveryProcess) {
  InFreshProcess([] {
    CTempDir dir;
    const std::string program = dir.File("program");
    CProgramPath seam(program);
    const std::string store = dir.File("Table__XAC_.BIN");
    {
      CXX root;
      CXRandomFile f(&root, true);
      f.SetName(CLBText(reinterpret_cast<const UTF8 *>(store.c_str())), 1024, 0xA8A6AA);
      ASSERT_TRUE(f.Open());
    }
    const std::string file = dir.File(IS_STORE_PASSPHRASE_FILE);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = CTempDir::Read(file);
    EXPECT_TRUE(std::regex_match(text, std::regex("[a-z0-9]{69}")));
    EXPECT_STREQ(IS_GetStorePassphrase(), text.c_str());
    const std::string out = peer::Run({"open", store, "0xA8A6AA"}, {"STORE_PEER_PROGRAM=" + program});
    EXPECT_EQ(out.substr(out.size() - 3), "OK\n") << out;
    // Without the file the peer makes its own passphrase, which the store refuses.
    CTempDir elsewhere;
    const std::string refused = peer::Run({"open", store, "0xA8A6AA"}, {"STORE_PEER_PROGRAM=" + elsewhere.File("p")});
    EXPECT_NE(refused.find("ERR"), std::string::npos) << refused;
  });
}

struct Placement {
  int step;
  bool placed;  // the file was under its name at the step
};
std::vector<Placement> g_vPlacements;
std::string g_sPlaced;
void Watch(int step) { g_vPlacements.push_back({step, access(g_sPlaced.c_str(), F_OK) == 0}); }

TEST(StorePassphrase, TheNewFileIsSyncedBeforeItIsLinkedIntoPlace) {
  InFreshProcess([] {
    CTempDir dir;
    CProgramPath seam(dir.File("program"));
    g_sPlaced = dir.File(IS_STORE_PASSPHRASE_FILE);
    const char *phrase = nullptr;
    {
      CFileHooks hooks(&Watch);
      phrase = IS_GetStorePassphrase();
    }
    ASSERT_NE(phrase, nullptr);
    ASSERT_EQ(g_vPlacements.size(), 2u);
    EXPECT_EQ(g_vPlacements[0].step, CISFastFileItem::mc_nStepSync);
    EXPECT_EQ(g_vPlacements[1].step, CISFastFileItem::mc_nStepPlace);
    EXPECT_FALSE(g_vPlacements[0].placed);
    EXPECT_FALSE(g_vPlacements[1].placed);
    EXPECT_EQ(CTempDir::Read(g_sPlaced), phrase);
  });
}

TEST(StorePassphrase, MalformedSettingIsReportedByName) {
  InFreshProcess([] {
    setenv("TRELVO_STORE_PASSPHRASE", "short", 1);
    CLogSink sink;
    EXPECT_EQ(IS_GetStorePassphrase(), nullptr);
    const auto lines = sink.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "Bad value of setting TRELVO_STORE_PASSPHRASE\n");
  });
}

// A file the installation keeps is read whole: one longer than any well-formed file is bad,
// whatever it starts with; the line end that closes a well-formed one is not part of it.
TEST(StorePassphrase, TheFileIsTakenOnlyWhenItHoldsAPassphraseAndLineEndsAlone) {
  const std::string phrase(IS_STORE_PASSPHRASE_LENGTH, 'q');
  const struct {
    std::string content;
    bool taken;
  } cases[] = {
      {phrase, true},
      {phrase + "\r\n", true},
      {phrase + std::string(59, '\n') + "tail", false},
      {phrase + std::string(58, '\n') + phrase, false},
      {phrase.substr(1), false},
  };
  for (const auto &c : cases) {
    InFreshProcess([&c, &phrase] {
      CTempDir dir;
      CProgramPath seam(dir.File("program"));
      const std::string file = dir.File(IS_STORE_PASSPHRASE_FILE);
      CTempDir::Write(file, c.content);
      CLogSink sink;
      const char *read = IS_GetStorePassphrase();
      if (c.taken) {
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), phrase);
        EXPECT_TRUE(sink.LogLines().empty());
      } else {
        EXPECT_EQ(read, nullptr);
        const auto lines = sink.LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, "Bad store passphrase file " + file + "\n");
      }
      // A bad file is left as it is.
      EXPECT_EQ(CTempDir::Read(file), c.content);
    });
  }
}

}  // namespace
