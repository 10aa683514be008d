// A server store in a temporary folder with a real root context, and seeding
// helpers for accounts, shares, devices and memberships.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "issynccommon.h"
#include "freeport.h"
#include "programpath.h"
#include "tempdir.h"
#include "xaccount.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xsettings.h"
#include "xx.h"

// Builds a store with its own settings, common object and root in a temporary folder, and creates
// accounts, shares, devices and memberships through the root's lookup calls. The constructor sets
// the type, path and port in the settings before it creates the root with them. Account, Share and
// Device turn small numbers into fixed GUIDs, so repeating a number asks for the same GUID again.
// Active then ties one of each together with a membership.
class CServerStore {
 public:
  // With ownSettings the store's common reads the store's settings rather than the process-wide ones.
  explicit CServerStore(EStorage kind = EStorage_Server, bool ownSettings = false)
      : m_xProgram(m_xDir.File("program")),
        m_pSettings(CXSettings::NewObject(false)),
        m_pCommon(new CISSyncCommon(ownSettings ? m_pSettings.get() : nullptr)) {
    setenv("TRELVO_STORE_PASSPHRASE", "k3j5x1m2b4b5i8h5x9p6j1h1w8f1i9g7g8w3k1l5o2m1q7r5n8g6y6m7e4o8p8t8c9s2f", 1);
    m_pSettings->SetType(nullptr, kind == EStorage_Server ? 1 : 0);
    m_pSettings->Set____ServerPath(Text(m_xDir.File("store")));
    m_pCommon->SetServerMode(kind == EStorage_Server);
    // A free port of this machine for a server started here.
    m_nPort = FreePort();
    const std::string line = "SERVERINTERFACEPORT=" + std::to_string(m_nPort);
    m_pSettings->SetParameterValue(Text(line), true);
    m_pRoot = CXPointer<CXX>(CXX::NewObject(kind, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  }
  ~CServerStore() {
    // Runs while the settings and the common object handed to the root are still held, since
    // members are destroyed only after this body.
    if (m_pRoot) m_pRoot->ReleaseAllObjectsInList();
  }
  CXX *Root() { return m_pRoot.get(); }
  CXSettings *Settings() { return m_pSettings.get(); }
  CISSyncCommon *Common() { return m_pCommon.get(); }
  int Port() const { return m_nPort; }
  static int FreePort() { return freeport::FreePort(); }
  std::string Folder() const { return m_xDir.File("store"); }
  static CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
  // G(3, 0xAA) puts 3 in byte 0 and 0xAA in byte 15; the other bytes stay as the default
  // constructor leaves them.
  static CISGuidBase G(uint8_t first, uint8_t last = 1) {
    CISGuidBase g;
    g.GetBytes()[0] = first;
    g.GetBytes()[15] = last;
    return g;
  }
  // The last byte differs by kind (0xAA, 0xBB, 0xCC), so account 1, share 1 and device 1 have
  // different GUIDs.
  CXPointer<CXAccount> Account(uint8_t n) { return Root()->GetAccountPointer(G(n, 0xAA), EAuto_Create, false); }
  CXPointer<CXGroup> Share(CXPointer<CXAccount> a, uint8_t n, ESyncType type = ESyncType_Full) {
    CXPointer<CXGroup> g = Root()->GetGroupPointer(a, G(n, 0xBB), EAuto_Create, false);
    g->SetSyncType_(type);
    return g;
  }
  CXPointer<CXPC> Device(uint8_t n) { return Root()->GetPCPointer(G(n, 0xCC), EAuto_Create, false); }
  CXPointer<CXGPC> Member(CXGroup *g, CXPC *pc) { return Root()->GetGPCPointer(g, pc, EAuto_Create, false); }
  // Account, share, device and membership, all active.
  CXPointer<CXGPC> Active(CXPointer<CXAccount> a, CXPointer<CXGroup> g, CXPointer<CXPC> pc) {
    a->SetState(EStatus_Active);
    g->SetStatus(EStatus_Active);
    pc->SetStatus(EStatus_Active);
    CXPointer<CXGPC> m = Member(g.get(), pc.get());
    m->SetStatus_(EStatus_Active);
    return m;
  }

 private:
  // Declaration order matters: the folder comes first because the program path is built from it,
  // and the settings precede the common object that may take them. Destruction runs in reverse, so
  // the root pointer goes first and the folder last.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon;
  CXPointer<CXX> m_pRoot;
  int m_nPort = 0;
};
