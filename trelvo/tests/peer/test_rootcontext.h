// One root context of the sharing engine on the stores of a folder, for the test programs that run a server or
// a client in a process of their own. The folder holds the configuration ("program"), the server store
// ("store") and the client's archives ("client").
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include <string>

#include "issynccommon.h"
#include "programpath.h"
#include "xsettings.h"
#include "xtcpitem.h"
#include "xx.h"

class CTestRootContext {
 public:
  CTestRootContext(const std::string &folder, bool server, int port)
      : m_sFolder(folder), m_xProgram(folder + "/program"), m_pSettings(CXSettings::NewObject(false)) {
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/client").c_str(), 0700);
    // The server keeps a copy of its key and certificate in its working folder; the previous one is
    // restored at the end, as a test in the same process goes on after the folder is removed.
    char previous[PATH_MAX];
    if (getcwd(previous, sizeof previous) != nullptr) m_sPreviousFolder = previous;
    if (chdir(folder.c_str()) != 0) perror("chdir");
    CXTcpItem::InitializeOpenSSL();
    m_pSettings->SetType(nullptr, server ? 1 : 0);
    m_pSettings->Set____ServerPath(Text(folder + "/store"));
    m_pCommon->SetServerMode(server);
    if (server) {
      m_pSettings->SetParameterValue(Text("SERVERINTERFACEPORT=" + std::to_string(port)), true);
    } else {
      m_pCommon->SetClientProgram_();
      m_pSettings->SetHostAddress(Text("127.0.0.1"));
      m_pSettings->SetParameterValue(Text("HOSTPORT=" + std::to_string(port)), false);
      CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(Text(folder + "/client"));
    }
    m_pRoot = CXPointer<CXX>(
        CXX::NewObject(server ? EStorage_Server : EStorage_Client, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  }
  ~CTestRootContext() {
    if (m_pRoot) m_pRoot->ReleaseAllObjectsInList();
    m_pRoot = CXPointer<CXX>();
    CXTcpItem::ReleaseOpenSSLContexts();
    if (!m_sPreviousFolder.empty() && chdir(m_sPreviousFolder.c_str()) != 0) perror("chdir");
  }
  CTestRootContext(const CTestRootContext &) = delete;
  CTestRootContext &operator=(const CTestRootContext &) = delete;

  CXX *Root() { return m_pRoot.get(); }
  CISSyncCommon *Common() { return m_pCommon.get(); }
  static CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

 private:
  std::string m_sFolder;
  std::string m_sPreviousFolder;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXX> m_pRoot;
};
