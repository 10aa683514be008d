/*
 * Runs CXServerClient inside the test process, as a server and as a client, and checks its start,
 * its refusals and its end. The first test talks to the server through a wire client and compares
 * the reply byte for byte. The engine lives in an inner scope where its end matters, while the
 * store owns the root and outlives it, so the tests can check afterwards what the engine cleared.
 */
#include "xserverclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertprobe.h"
#include "issyncserver.h"
#include "serverstore.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "wireclient_util.h"
#include "xxstandins.h"

namespace {

using wire::Bytes;

class StartUp : public ::testing::Test {
 protected:
  CXX *Root() { return m_pStore->Root(); }
  std::string Port() const { return std::to_string(m_pStore->Port()); }
  // Declared before the store, so the TLS folder exists when the store is built and is removed
  // after it.
  CTlsTestFolder m_xTls;
  std::unique_ptr<CServerStore> m_pStore{new CServerStore()};
};

TEST_F(StartUp, TheServerListensAndItsEndClosesTheSessions) {
  const CISGuidBase pc = CServerStore::G(0x41, 0xCC);
  {
    CXServerClient server(m_pStore->Common(), Root());
    ASSERT_TRUE(server.StartServer());
    wire::CClient client(pc);
    ASSERT_TRUE(client.Open(Port()));
    // A device record that has never been saved: 309.
    CISBlob inner, reply;
    reply.AddTag(EBlobTag_ToClient, 6LL);
    reply.AddTagOnly(EBlobTagS_1_PCSetupMissing);
    reply.AddTagOnly(EBlobTag_EOF);
    inner.AddTagBlob(EBlobTagX_AnswerBlob, reply);
    inner.AddTagOnly(EBlobTag_EOF);
    CISBlob rest;
    rest.AddTagBlob(EBlobTag_Status_OK, inner);
    rest.AddTagOnly(EBlobTag_EOF);
    Bytes got = client.Hello(pc, 0);
    while (got.size() > size_t(rest.GetWriteLength()) && got.back() == 0) got.pop_back();
    // Trailing zeros beyond the expected length were cut off as padding. Any other extra byte
    // stays in and fails the comparison.
    EXPECT_EQ(got, Bytes(rest.GetBuffer(), rest.GetBuffer() + rest.GetWriteLength()));
    EXPECT_EQ(Root()->GetLiveConnectionCount().load(), 1);
    CXPointer<CXPC> dev = Root()->GetPCPointer(pc, EAuto_Find, true);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->GetTcpConnection_());
  }
  // The inner scope destroyed the server last, after dev and the client, and its end must leave
  // neither connections nor objects in the root.
  EXPECT_EQ(Root()->GetLiveConnectionCount().load(), 0);
  EXPECT_EQ(Root()->GetServerObjectCount(), 0);
}

TEST_F(StartUp, ASecondInstanceOnTheSameStoreStartsNoListener) {
  CXServerClient first(m_pStore->Common(), Root());
  ASSERT_TRUE(first.StartServer());
  // A second root on the same store. Only one server may run on a store, so its start fails and it
  // does not listen.
  CXPointer<CXX> again(CXX::NewObject(EStorage_Server, m_pStore->Common(), m_pStore->Settings(), nullptr, false));
  {
    CXServerClient second(m_pStore->Common(), again.get());
    EXPECT_FALSE(second.StartServer());
    EXPECT_FALSE(again->IsListening());
  }
  CAssertProbe probe;
  // Starting the same server twice is misuse and is reported.
  first.StartServer();
  EXPECT_GE(probe.Count(), 1);
}

TEST_F(StartUp, ClientCallsOnAServer) {
  CXServerClient server(m_pStore->Common(), Root());
  CAssertProbe probe;
  EXPECT_FALSE(server.HaveAtLeastOneSyncGroup());
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(server.IsConnected());
  server.StartClient(CServerStore::Text("user"));
  EXPECT_GE(probe.Count(), 2);
}

std::vector<int> g_accountsAtStop;
CXX *g_root = nullptr;
// Notes how many accounts the root holds at the moment the sync thread is destroyed. g_root must
// be set before the observer is installed.
void OnStop(const char *name) {
  if (std::string(name) == "CISSyncThread") g_accountsAtStop.push_back(g_root->GetAccountCount());
}

TEST_F(StartUp, TheClientsEndStopsTheThreadBeforeTheObjectsGo) {
  CServerStore client(EStorage_Client);
  client.Common()->SetClientProgram_();
  client.Account(1);
  g_root = client.Root();
  g_accountsAtStop.clear();
  CXStandinObserver previous = CXStandin_SetDestroyObserver(OnStop);
  {
    CXServerClient engine(client.Common(), client.Root());
    EXPECT_TRUE(engine.StartClient(CServerStore::Text("user")));
    EXPECT_NE(engine.GetSyncThread(), nullptr);
  }
  CXStandin_SetDestroyObserver(previous);
  // One entry of 1 means that the thread ended once, while the account was still loaded. Had the
  // objects gone first, the entry would be 0.
  EXPECT_EQ(g_accountsAtStop, std::vector<int>{1});
  EXPECT_EQ(client.Root()->GetAccountCount(), 0);
}

}  // namespace
