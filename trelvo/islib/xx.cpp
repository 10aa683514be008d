#include "xx.h"

#include "tcpconnect.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "defines.h"
#include "isfastfileitem.h"
#include "misclib/tracer.h"
#include "os_implementation.h"
#include "xaccount.h"
#include "xgpc.h"
#include "xgroup.h"
#include "issyncserver.h"
#include "xtcpstatus.h"
#include "xpc.h"
#include "xservercompatibility.h"
#include "xx_tables.h"

int CXX::ms_nUtilityTVFFlags = 0;

namespace {
constexpr int kBlockSize = 1024;
constexpr int kWaitTests = 1000;
[[maybe_unused]] constexpr DWORD kConnectionSleepMs = 20;  // between checks of closing sessions
constexpr DWORD kCountSleepMs = 10;

// The password cache's directory agent of a context: its working set.
CISPwdAgent *WorkingSetAgent(CXX *root) { return root != nullptr ? root->GetWorkingSet() : nullptr; }

CLBText StoreFile(CXSettings *settings, const WCHAR *name) {
  CLBText path = settings->GetServerPath();
  path.AppendPath(name, false);
  return path;
}
}  // namespace

CXX::CXX() : CXX(EStorage_Client, nullptr, CXSettings::NewObject(false).get(), nullptr, false) {}

CXX::CXX(EStorage storage, CISSyncCommon *common, CXSettings *settings, CXXApiServer *server, bool writable)
    :
#if !TRELVO_WINDOWS_FLAVOUR
      m_pListener(new CXPointerX<CTcpListenerThread>()),
#endif
      m_nLiveConnections(0),
      m_pFileMaster(new CXPointerX<CISSyncFileMaster>()),
      m_pStorepathStore(new CXPointer<CXStorepathStore>()),
      m_pSyncFilter(new CXSyncFilter(this, nullptr)),
      m_pKeyStore(new CXAESKeyStore(this)),
      m_pInviteMaster(new CXInviteMaster()),
      m_pSettings(settings),
      m_pDllServer(server),
      m_nVectorGrowth(storage == EStorage_Server ? 1000 : 5),
      m_eStorage(storage),
      m_bServerStore(storage == EStorage_Server),
      m_xAccountFile(this, writable),
      m_xGroupFile(this, writable),
      m_xPCFile(this, writable),
      m_xGPCFile(this, writable),
      m_pAccountHint(new CXAccountHint(this, writable)),
      m_pGroupHint(new CXGroupHint(this, writable)),
      m_pGPCHint(new CXGPCHint(this, writable)),
      m_pPCHint(new CXPCHint(this, writable)),
      m_pSyncCommon(common),
#if TRELVO_WINDOWS_FLAVOUR
      m_pServers(nullptr) {  // the Windows build holds no server sessions
#else
      m_pServers(new std::vector<CXPointer<CISSyncServer>>()) {
#endif
  static const bool resolverInstalled = (CISPwdCache::SetAgentResolver(&WorkingSetAgent), true);
  (void)resolverInstalled;
  m_xShareNodes.__SetRoot(this, storage);
  *m_pStorepathStore = CXStorepathStore::NewObject(this);
  bool compatible = true;
  if (m_bServerStore) {
    CXServerCompatibility test;
    compatible = test.InitializeCompatibilityTest(this, false);
  }
  if (compatible) m_pInviteMaster->Initialize(this);
  *m_pFileMaster = new CISSyncFileMaster(this);
  m_pFileMaster->SetCreator(true);
  // The transfers of this root report arrived and wanted contents to its nodes.
  m_pFileMaster->get()->SetNodes(&m_xShareNodes);
  m_pAGP = CXAGP::NewObject(this);
  if (m_bServerStore && (compatible || !writable)) __OpenFiles();
}

void CXX::__OpenFiles() {
  CISCrit lock(m_xTableCrit);
  struct Kind {
    CXHintFileBase *hint;
    int itemSize;
    int hintId;
    const WCHAR *hintName;
    CXRandomFile *file;
    const WCHAR *fileName;
    int fileId;
  };
  const Kind kinds[] = {
      {m_pAccountHint, int(sizeof(CXAccountHintItem)), CXAccountHint::mc_nId, L"Table__XACH.BIN", &m_xAccountFile,
       L"Table__XAC_.BIN", 0xA8A6AA},
      {m_pGroupHint, int(sizeof(CXGroupHintItem)), CXGroupHint::mc_nId, L"Table__XGRH.BIN", &m_xGroupFile,
       L"Table__XGR_.BIN", 0xA8A6AB},
      {m_pGPCHint, int(sizeof(CXGPCHintItem)), CXGPCHint::mc_nId, L"Table__XGPH.BIN", &m_xGPCFile, L"Table__XGP_.BIN",
       0xA8A6AD},
      {m_pPCHint, int(sizeof(CXPCHintItem)), CXPCHint::mc_nId, L"Table__XPCH.BIN", &m_xPCFile, L"Table__XPC_.BIN",
       0xA8A6AD},
  };
  for (const Kind &k : kinds) {
    k.hint->SetName(StoreFile(m_pSettings.get(), k.hintName), k.itemSize, k.hintId);
    k.file->SetName(StoreFile(m_pSettings.get(), k.fileName), kBlockSize, k.fileId);
    // Silent here; a server refuses to start on a store that failed to open.
    if (!k.file->Open()) m_bStoreOpen = false;
  }
}

CXX::~CXX() {
  delete m_pAccountHint;
  delete m_pGroupHint;
  delete m_pGPCHint;
  delete m_pPCHint;
#if !TRELVO_WINDOWS_FLAVOUR
  m_pListener->SetRefferedPtr(nullptr);
  delete m_pListener;
#endif
  m_pFileMaster->SetRefferedPtr(nullptr);
  delete m_pFileMaster;
  delete m_pSyncFilter;
  *m_pStorepathStore = nullptr;
  delete m_pStorepathStore;
  m_pKeyStore->ReleaseAllocatedResources();
  delete m_pKeyStore;
  delete m_pInviteMaster;
#if !TRELVO_WINDOWS_FLAVOUR
  delete m_pServers;
#endif
}

CXX *CXX::NewObject(EStorage storage, CISSyncCommon *common, CXSettings *settings, CXXApiServer *server,
                    bool writable) {
  return new CXX(storage, common, settings, server, writable);
}

const char *CXX::GetObjectName() const { return "virtual const char *CXX::GetObjectName() const"; }

bool CXX::IsStoreOpen() const { return m_bStoreOpen; }

void CXX::ReleaseAllObjectsInList() {
  FlushAllAccountsAccountsCounters();
  FlushAllGroups();
  FlushAllGPC();
  FlushAllPC(true);
  // Emptied under the table lock, released after it: each object is released
  // as by its creator and drops its pointers back to this context.
  std::vector<CXPointerX<CXGroup>> groups;
  std::vector<CXPointerX<CXGPC>> members;
  std::vector<CXPointerX<CXAccount>> accounts;
  std::vector<CXPointerX<CXPC>> pcs;  // released before the accounts
  {
    CISCrit lock(m_xTableCrit);
    groups = __TableTakeAll(m_vGroups);
    members = __TableTakeAll(m_vGPCs);
    pcs = __TableTakeAll(m_vPCs);
    accounts = __TableTakeAll(m_vAccounts);
  }
  groups.clear();
  members.clear();
  pcs.clear();
}

void CXX::ReleasedByCreator() {
  ReleaseAllObjectsInList();
  m_pAGP.SetZoombie(false);
  m_pFileMaster->SetRefferedPtr(nullptr);
  m_pDllServer.SetZoombie(false);
}

bool CXX::StartServer() {
#if TRELVO_WINDOWS_FLAVOUR
  // The Windows build serves no connections.
  IS_ASSERT();
  return false;
#else
  if (*m_pListener) return true;
  if (!m_pSyncCommon || !m_pSyncCommon->IsServerProgram()) IS_ASSERT();
  if (!m_bStoreOpen) {
    CISSyncCommon::LoggerStatic(0, "IO Error: the server store could not be opened\n");
    IS_ASSERT();
    return false;
  }
  char port[16];
  snprintf(port, sizeof(port), "%d", m_pSettings->GetServerInterfacePort());
  // The interface address setting, macros translated, at most 255 characters; empty: every IPv4 interface.
  const CLBText setting = m_pSettings->GetServerInterfaceAddress();
  std::wstring wide = setting.BufferWideConst() ? setting.BufferWideConst() : L"";
  if (wide.size() > 255) wide.resize(255);
  const CLBText address(wide.c_str());
  m_sListenFailures.clear();
  CXPointer<CTcpListenerThread> listener = CTcpListenerThread::GetThreadItem(
      CISSyncServer::__Callback, this, port,
      address.isEmpty() ? nullptr : reinterpret_cast<const char *>(address.BufferUTF8Const()), this,
      &m_sListenFailures);
  // A port that could not be bound is a failure to serve: nothing is kept.
  if (!listener || listener->GetListener() == nullptr) return false;
  *m_pListener = listener.get();
  m_pListener->SetCreator(true);
  return true;
#endif
}

void CXX::StopServer() {
  for (;;) {
#if TRELVO_WINDOWS_FLAVOUR
    {  // the Windows build holds no server sessions
#else
    std::vector<CXPointer<CISSyncServer>> copy;
    {
      CISCrit lock(m_xTableCrit);
      copy = *m_pServers;
    }
    if (copy.empty()) {
#endif
#if !TRELVO_WINDOWS_FLAVOUR
      m_pListener->SetRefferedPtr(nullptr);
#endif
      for (int test = 0; test < kWaitTests && m_nLiveConnections.load() != 0; test++) __Sleep_OS(kCountSleepMs);
      if (m_nLiveConnections.load() != 0) {
        IS_ASSERT();
        if (m_nLiveConnections.load() != 0) IS_ASSERT();
        return;
      }
      if (CISSyncFileMaster *master = m_pFileMaster->get()) master->ReleaseAllocatedResources();
      ReleaseAllObjectsInList();
      return;
    }
#if !TRELVO_WINDOWS_FLAVOUR
    for (auto &s : copy) {
      CXTcpStatus *status = s->GetStatus();
      if (status != nullptr && status->IsConnected()) status->SetMustCloseConnection();
      RemoveServerObject(s.get());
    }
    for (int pass = 0; pass < kWaitTests; pass++) {
      bool active = false;
      for (auto &s : copy) {
        CXTcpStatus *status = s->GetStatus();
        if (status != nullptr && status->IsConnected()) {
          active = true;
          break;
        }
      }
      if (!active) break;
      __Sleep_OS(kConnectionSleepMs);
    }
#endif
  }
}

#if !TRELVO_WINDOWS_FLAVOUR
void CXX::AddServerObject(CISSyncServer *server) {
  CISCrit lock(m_xTableCrit);
  m_pServers->push_back(CXPointer<CISSyncServer>(server));
}

void CXX::RemoveServerObject(CISSyncServer *server) {
  CXPointer<CISSyncServer> drop;
  CISCrit lock(m_xTableCrit);
  auto it = std::find_if(m_pServers->begin(), m_pServers->end(),
                         [server](const CXPointer<CISSyncServer> &p) { return p.get() == server; });
  if (it == m_pServers->end()) return;
  drop = *it;
  m_pServers->erase(it);
}

int CXX::GetServerObjectCount() {
  CISCrit lock(m_xTableCrit);
  return int(m_pServers->size());
}
#endif
