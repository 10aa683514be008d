// The Windows build's sync client reaches a server of the common build that runs in a process of its own,
// over TLS on 127.0.0.1 with the test PKI made here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "issyncthread.h"
#include "serverstore.h"
#include "tempdir.h"
#include "testpki.h"
#include "testprocess.h"
#include "tests/peer/test_rootcontext.h"
#include "waitfor.h"
#include "xserverclient.h"

namespace {

constexpr const char *kPassphrase = "k3j5h6g7f8d9s0a1q2w3e4r5t6y7u8i9o0p1l2k3j4h5g6f7d8s9a0z1x2c3v4b5n6m7q";

class RemoteServer : public ::testing::Test {
 protected:
  RemoteServer() {
    const CTestPki &pki = GetTestPki();
    std::ofstream(m_xDir.File("server.pem")) << pki.m_sServerPem;
    std::ofstream(m_xDir.File("anchor.pem")) << pki.m_sAnchorCert;
    m_vEnv = {"TRELVO_SERVER_PEM=" + m_xDir.File("server.pem"), "TRELVO_TRUST_ANCHOR=" + m_xDir.File("anchor.pem"),
              std::string("TRELVO_STORE_PASSPHRASE=") + kPassphrase};
    // The client in this process trusts the same anchor.
    setenv("TRELVO_TRUST_ANCHOR", m_xDir.File("anchor.pem").c_str(), 1);
    setenv("TRELVO_STORE_PASSPHRASE", kPassphrase, 1);
  }
  ~RemoteServer() override {
    unsetenv("TRELVO_TRUST_ANCHOR");
    unsetenv("TRELVO_STORE_PASSPHRASE");
  }
  bool StartServer(testprocess::CProcess &server) {
    return server.Start("trelvo_test_server", {m_xDir.File("server"), m_sPort}, m_vEnv) && server.WaitForLine("ready");
  }

  CTempDir m_xDir;
  const std::string m_sPort = std::to_string(CServerStore::FreePort());
  std::vector<std::string> m_vEnv;
};

TEST_F(RemoteServer, TheClientsSessionOpensIsLostWithTheServerAndOpensAgainOnItsRestart) {
  testprocess::CProcess server;
  ASSERT_TRUE(StartServer(server)) << server.Output();
  ASSERT_TRUE(server.Send("device 81") && server.WaitForLine("ok")) << server.Output();
  {
    CTestRootContext context(m_xDir.File("client"), false, std::stoi(m_sPort));
    CISGuidBase pc;
    pc.GetBytes()[0] = 81;
    pc.GetBytes()[15] = 0xCC;
    CXServerClient engine(context.Common(), context.Root());
    ASSERT_TRUE(engine.StartClient(CTestRootContext::Text("user")));
    CISSyncThread *thread = engine.GetSyncThread();
    ASSERT_NE(thread, nullptr);
    thread->SetRunStatus_(true);
    thread->SetPC(pc);
    const auto open = [&] { return engine.IsConnected() && thread->GetIcon() == 1; };
    EXPECT_TRUE(WaitFor(open));
    server.Kill();
    EXPECT_TRUE(WaitFor([&] { return !open(); }));
    ASSERT_TRUE(StartServer(server)) << server.Output();
    // A lost session lets go of the device; the application names it again.
    EXPECT_TRUE(WaitFor([&] {
      thread->SetPC(pc);
      return open();
    }));
  }
  const int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
