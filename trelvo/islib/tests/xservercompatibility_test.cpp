/*
 * Checks the version stamp and the exclusive hold a server takes on its store folder, and how the
 * two sides of a connection agree on a version. The fixture points real settings at a store in a
 * temporary folder. The store tests then run the compatibility check against the files in SERV,
 * overwriting ServerCompatibility.bin to play an older or newer server. A hold lasts while its
 * holder lives, so the scope of the checking objects and the end of the peer process are part of
 * what is tested.
 */
#include "xservercompatibility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "logsink.h"
#include "peer_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "xversion.h"
#include "xx.h"

namespace {

class StoreCompatibility : public ::testing::Test {
 protected:
  StoreCompatibility() : m_xProgram(m_xDir.File("program")) {
    // SetType loads the configuration file, so the store path is set after it and the load cannot
    // replace it.
    m_xRoot.GetSettings()->SetType(&m_xRoot, 1);
    m_xRoot.GetSettings()->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(Store().c_str())));
  }
  // The fixture does not create these folders; the check has to make the whole path before it can
  // write into SERV.
  std::string Store() const { return m_xDir.File("a/b/store"); }
  std::string File(const char *name) const { return Store() + "/SERV/" + name; }
  std::vector<std::string> Lines(const CLogSink &sink) const {
    std::vector<std::string> out;
    for (const auto &l : sink.LogLines())
      if (l.first == 0) out.push_back(l.second);
    return out;
  }
  // Declared before m_xProgram, whose initializer already asks this folder for a path.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXX m_xRoot;
};

TEST_F(StoreCompatibility, NewStoreIsMarkedAndHeld) {
  CXServerCompatibility c;
  EXPECT_TRUE(c.InitializeCompatibilityTest(&m_xRoot, true));
  // The version is four bytes, low byte first. The explicit length 4 keeps the expected string
  // from ending at its first zero byte.
  EXPECT_EQ(CTempDir::Read(File("ServerCompatibility.bin")), std::string("\x02\x00\x00\x00", 4));
  struct stat st;
  ASSERT_EQ(stat(File("ServerSharing.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Held: a second test on the same store is refused.
  CXServerCompatibility second;
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_FALSE(second.InitializeCompatibilityTest(&m_xRoot, true));
  EXPECT_EQ(Lines(sink),
            std::vector<std::string>{"Another server instance is already running using the same store, status 32\n"});
}

TEST_F(StoreCompatibility, OlderVersionIsResetOnlyByTheReportingTest) {
  // Stays alive to the end of the test, yet the refusals below name the version and not another
  // running instance.
  CXServerCompatibility first;
  ASSERT_TRUE(first.InitializeCompatibilityTest(&m_xRoot, false));
  CTempDir::Write(File("ServerCompatibility.bin"), std::string("\x01\x00\x00\x00", 4));
  {
    CLogSink sink;
    CXServerCompatibility c;
    EXPECT_FALSE(c.InitializeCompatibilityTest(&m_xRoot, false));
    EXPECT_TRUE(Lines(sink).empty());
    // The silent check refuses version 1 too, but leaves the stamp for a reporting check to find.
    EXPECT_EQ(CTempDir::Read(File("ServerCompatibility.bin")), std::string("\x01\x00\x00\x00", 4));
  }
  CLogSink sink;
  CAssertProbe probe;
  CXServerCompatibility c;
  // The call that rewrites the stamp from 1 to 2 still fails; the store is not taken over until
  // the server is started again.
  EXPECT_FALSE(c.InitializeCompatibilityTest(&m_xRoot, true));
  EXPECT_EQ(CTempDir::Read(File("ServerCompatibility.bin")), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(Lines(sink),
            (std::vector<std::string>{"This version of the server is not compatible with previously used versions "
                                      "using this store. Version reset.\n",
                                      "Verify that no other server instance is running and restart the server.\n"}));
}

TEST_F(StoreCompatibility, NewerVersionIsLeftAlone) {
  CXServerCompatibility first;
  ASSERT_TRUE(first.InitializeCompatibilityTest(&m_xRoot, false));
  // 3 is above the server's own 2. Unlike the older 1, it is not reset, with or without reporting.
  CTempDir::Write(File("ServerCompatibility.bin"), std::string("\x03\x00\x00\x00", 4));
  for (bool report : {false, true}) {
    CLogSink sink;
    CAssertProbe probe;
    CXServerCompatibility c;
    EXPECT_FALSE(c.InitializeCompatibilityTest(&m_xRoot, report));
    EXPECT_EQ(CTempDir::Read(File("ServerCompatibility.bin")), std::string("\x03\x00\x00\x00", 4));
    if (report)
      EXPECT_EQ(Lines(sink), std::vector<std::string>{"This version of the server is not compatible with other "
                                                      "server versions using this store\n"});
    else
      EXPECT_TRUE(Lines(sink).empty());
  }
}

TEST_F(StoreCompatibility, AnotherServerProcessHoldsTheStore) {
  peer::Peer p = peer::Start({"hold-sharing", Store(), "-"}, {"STORE_PEER_PROGRAM=" + m_xDir.File("peerprog")});
  // Until the peer holds the store or has failed, within a minute.
  std::string seen;
  for (int wait = 0; wait < 600; ++wait) {
    seen = peer::ReadFor(p, 100);
    // ERR ends the wait as well, so a failed peer shows its output at the assertion below without
    // using up the minute.
    if (seen.find("HELD") != std::string::npos || seen.find("ERR") != std::string::npos) break;
  }
  ASSERT_NE(seen.find("HELD"), std::string::npos) << seen;
  {
    CLogSink sink;
    CAssertProbe probe;
    CXServerCompatibility c;
    EXPECT_FALSE(c.InitializeCompatibilityTest(&m_xRoot, true));
    EXPECT_EQ(Lines(sink),
              std::vector<std::string>{"Another server instance is already running using the same store, status 32\n"});
  }
  // The peer must have ended before the next check, which expects to get the same store.
  EXPECT_NE(peer::Finish(p).find("OK"), std::string::npos);
  CXServerCompatibility c;
  EXPECT_TRUE(c.InitializeCompatibilityTest(&m_xRoot, true));
}

TEST(Version, OwnSideIsTwoFourAndThePeerUnknown) {
  CAssertProbe probe;
  CXVersion server(true);
  // The server side read on a server is the wrong side: reported, still given.
  EXPECT_EQ(server.GetServerMajorVersion(), 2);
  EXPECT_EQ(server.GetServerMinorVersion(), 4);
  // Each of the two reads made one report; the two client reads below bring the count to 4.
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(server.GetClientMajorVersion(), 0);
  EXPECT_EQ(server.GetClientMinorVersion(), 0);
  EXPECT_EQ(probe.Count(), 4);  // not received yet
}

TEST(Version, PeerVersions) {
  CXVersion server(true);
  server.SetClientVersion(2, 7);
  // The lower minor version of the two sides counts: own 4 and peer 7 give 4, so 5 is not reached.
  // Below, own 4 and peer 3 give 3.
  EXPECT_FALSE(server.IsVersionAboveEqual(5));
  EXPECT_TRUE(server.IsVersionAboveEqual(4));
  CXVersion client(false);
  client.SetServerVersion(2, 3);
  EXPECT_FALSE(client.IsVersionAboveEqual(4));
  client.SetServerVersion(2, 4);
  EXPECT_TRUE(client.IsVersionAboveEqual(4));
  CAssertProbe probe;
  EXPECT_EQ(client.GetServerMinorVersion(), 4);
  EXPECT_EQ(probe.Count(), 0);
  CXVersion fresh(false);
  EXPECT_EQ(fresh.GetServerMinorVersion(), 0);
  EXPECT_EQ(probe.Count(), 1);
  // A server setting the server version is on the wrong side, which adds the second report.
  server.SetServerVersion(2, 4);
  EXPECT_EQ(probe.Count(), 2);
  // The day may begin with a blank because __DATE__ pads days below 10 that way.
  EXPECT_TRUE(std::regex_match(std::string(CXVersion::GetBuildDate()),
                               std::regex("^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2}$")));
}

}  // namespace
