// The server of a client test over TLS on 127.0.0.1, and what the test reads
// of it. In the common build it is the server store's own root context; the
// Windows build has no server side, so there it is the common build's test
// server in a process of its own, which answers for its records on request.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "iscrit.h"
#include "isguid.h"
#include "serverstore.h"
#include "tempdir.h"
#include "testprocess.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "xgpc.h"
#include "xpc.h"
#include "xx.h"

namespace serverside {

#if TRELVO_WINDOWS_FLAVOUR

class CServer {
 public:
  // root and port: those of the server store, which the other process stands in for.
  CServer(CXX *, int) {}
  bool Start() { return m_xProcess.Start() || (ADD_FAILURE() << m_xProcess.Output(), false); }
  void Stop() { m_xProcess.Stop(); }
  int Port() const { return m_xProcess.Port(); }
  // The status of its record of the device, -1 without one.
  int DeviceStatus(const CISGuidBase &pc) {
    const std::string a = Ask("status " + testprocess::Hex(pc.GetBytes(), 16));
    return a == "none" ? -1 : std::stoi(a);
  }
  // The name of its account, empty without one.
  std::string AccountName(const CISGuidBase &account) {
    const std::string a = Ask("account " + testprocess::Hex(account.GetBytes(), 16));
    return a == "none" ? std::string() : a;
  }
  int KeyLookups() { return std::stoi(Ask("keys")); }
  // The status of the device's node of the share (-1 without one) and its sync path.
  std::pair<int, std::string> Node(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device) {
    const std::string a = Ask("node " + testprocess::Hex(account.GetBytes(), 16) + " " +
                              testprocess::Hex(share.GetBytes(), 16) + " " + testprocess::Hex(device.GetBytes(), 16));
    const size_t space = a.find(' ');
    if (a == "none" || space == std::string::npos) return {-1, std::string()};
    return {std::stoi(a.substr(0, space)), a.substr(space + 1)};
  }

  // While it lives, the server's workers wait for its table lock.
  class CBusy {
   public:
    explicit CBusy(CServer &server) : m_rServer(server) { server.Ask("hold"); }
    ~CBusy() { m_rServer.Ask("release"); }
    CBusy(const CBusy &) = delete;
    CBusy &operator=(const CBusy &) = delete;

   private:
    CServer &m_rServer;
  };
  CBusy Busy() { return CBusy(*this); }

 private:
  std::string Ask(const std::string &command) {
    std::string answer;
    EXPECT_TRUE(m_xProcess.Ask(command, &answer)) << command << "\n" << m_xProcess.Output();
    return answer;
  }
  CTempDir m_xDir;
  testprocess::CTestServer m_xProcess{m_xDir.Path(), CServerStore::FreePort()};
};

#else

class CServer {
 public:
  CServer(CXX *root, int port) : m_pRoot(root), m_nPort(port) {}
  bool Start() { return m_pRoot->StartServer(); }
  void Stop() { m_pRoot->StopServer(); }
  int Port() const { return m_nPort; }
  int DeviceStatus(const CISGuidBase &pc) {
    CXPointer<CXPC> record = m_pRoot->GetPCPointer(pc, EAuto_Find, true);
    return record ? int(record->GetStatus()) : -1;
  }
  std::string AccountName(const CISGuidBase &account) {
    CXPointer<CXAccount> record = m_pRoot->GetAccountPointer(account, EAuto_Find, true);
    return record ? std::string(record->GetName().BufferCharConst()) : std::string();
  }
  int KeyLookups() { return m_pRoot->GetKeyStore()->GetLookupCount(); }
  std::pair<int, std::string> Node(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device) {
    CXPointer<CXGPC> node = m_pRoot->GetGPCPointer(account, share, device, EAuto_Find, true);
    if (!node) return {-1, std::string()};
    return {int(node->GetStatus()), std::string(reinterpret_cast<const char *>(node->GetData().m_szSyncPath))};
  }

  class CBusy : public CISCrit {
   public:
    explicit CBusy(CXX *root) : CISCrit(root->GetTableCrit()) {}
  };
  CBusy Busy() { return CBusy(m_pRoot); }

 private:
  CXX *m_pRoot;
  int m_nPort;
};

#endif

}  // namespace serverside
