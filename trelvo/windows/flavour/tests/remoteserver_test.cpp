// The Windows build's sync client reaches a server of the common build that runs in a process of its own,
// over TLS on 127.0.0.1 with the test PKI made here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "issyncthread.h"
#include "serverstore.h"
#include "tempdir.h"
#include "testprocess.h"
#include "tests/peer/test_rootcontext.h"
#include "waitfor.h"
#include "xserverclient.h"

namespace {

class RemoteServer : public ::testing::Test {
 protected:
  RemoteServer() {
    // The client in this process trusts the same anchor and keeps its stores under the same passphrase.
    for (const std::string &entry : m_xServer.Environment()) {
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  ~RemoteServer() override {
    for (const std::string &entry : m_xServer.Environment()) unsetenv(entry.substr(0, entry.find('=')).c_str());
  }

  CTempDir m_xDir;
  testprocess::CTestServer m_xServer{m_xDir.Path(), CServerStore::FreePort()};
};

TEST_F(RemoteServer, TheClientsSessionOpensIsLostWithTheServerAndOpensAgainOnItsRestart) {
  testprocess::CTestServer &server = m_xServer;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_TRUE(server.Ask("device 81")) << server.Output();
  {
    CTestRootContext context(m_xDir.File("client"), false, server.Port());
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
    EXPECT_TRUE(WaitFor([&] {
      thread->GetSyncClient()->WakeSyncThread();
      return !open();
    }));
    ASSERT_TRUE(server.Start()) << server.Output();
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
