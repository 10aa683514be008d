// A server and its client, each a root context in a process of its own, over TLS on 127.0.0.1 with the test
// PKI made here.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverstore.h"
#include "tempdir.h"
#include "testprocess.h"

namespace {

class SeparateProcesses : public ::testing::Test {
 protected:
  SeparateProcesses() : m_vEnv(testprocess::PkiEnvironment(m_xDir.Path())) {}
  bool StartServer(testprocess::CProcess &server) {
    return server.Start("trelvo_test_server", {m_xDir.File("server"), m_sPort}, m_vEnv) && server.WaitForLine("ready");
  }

  CTempDir m_xDir;
  const std::string m_sPort = std::to_string(CServerStore::FreePort());
  std::vector<std::string> m_vEnv;
};

TEST_F(SeparateProcesses, AClientsSessionOpensAndOpensAgainAfterItsServerIsKilledAndRestarted) {
  testprocess::CProcess server, client;
  ASSERT_TRUE(StartServer(server)) << server.Output();
  ASSERT_TRUE(server.Send("device 81") && server.WaitForLine("ok"));
  ASSERT_TRUE(client.Start("trelvo_test_client", {m_xDir.File("client"), m_sPort, "81"}, m_vEnv));
  ASSERT_TRUE(client.WaitForLine("connected")) << client.Output();
  server.Kill();
  ASSERT_TRUE(client.WaitForLine("disconnected")) << client.Output();
  // The store's single-server mark does not outlive the killed process.
  ASSERT_TRUE(StartServer(server)) << server.Output();
  EXPECT_TRUE(client.WaitForLine("connected")) << client.Output();
  const int status = client.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int serverStatus = server.Stop();
  EXPECT_TRUE(WIFEXITED(serverStatus) && WEXITSTATUS(serverStatus) == 0) << serverStatus;
}

}  // namespace
