// The tables of the server objects: the process-wide list of server objects,
// which is their creator, and each server's table of open accounts. The
// engine's reports, the handle table and the account objects reach server
// objects through them.
#include "dllobjects.h"
#include "dllserver.h"
#include "dlltable.h"
#include "tracer.h"
#include "xtcpstatus.h"

CISCritObject &CDllServer::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

// Every constructed server object; like the lock, it outlives library threads at exit.
std::vector<CXPointer<CDllServer>> &CDllServer::ms_vpServers = *new std::vector<CXPointer<CDllServer>>;

size_t CDllServer::CloneServerPointerArray(std::vector<CXPointer<CDllServer>> &out) {
  CISCrit lock(ms_xCrit);
  out = ms_vpServers;
  return out.size();
}

void CDllServer::DeleteAllServers(std::vector<CXPointer<CXRef>> &hold) {
  std::vector<CXPointer<CDllServer>> copy;
  CloneServerPointerArray(copy);
  for (auto &s : copy) {
    if (s->m_pTcpStatus) hold.push_back(CXPointer<CXRef>(s->m_pTcpStatus.get()));
    s->DeleteThisAsCreator();
  }
}

void CDllServer::DeleteThisAsCreator() {
  CXPointerX<CDllServer> creator;
  creator.SetCreator(true);
  {
    CISCrit lock(ms_xCrit);
    auto &list = ms_vpServers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() != this) continue;
      if (m_pTcpStatus && m_pTcpStatus->IsConnected()) m_pTcpStatus->SetMustCloseConnection();
      creator = it->get();
      list.erase(it);
      break;
    }
  }
  creator = nullptr;
}

// ---- the account table

CXPointer<CDllAccount> CDllServer::GetAccount(const CISGuidBase &account) {
  return DllFindInTable(m_xTableCrit, m_vAccounts, [&](const CDllAccount &a) { return a.m_xAccountGuid == account; });
}

CXPointer<CDllAccount> CDllServer::GetFirstAccount() {
  return DllFindInTable(m_xTableCrit, m_vAccounts, [](const CDllAccount &) { return true; });
}

void CDllServer::AddAccountToTable(const CXPointer<CDllAccount> &account) {
  if (!account) return;
  if (GetAccount(account->m_xAccountGuid)) IS_ASSERT();
  CISCrit lock(m_xTableCrit);
  if (m_vAccounts.size() % 100 == 0) m_vAccounts.reserve(m_vAccounts.size() + 100);
  m_vAccounts.push_back(account);
}

bool CDllServer::RemoveAccountFromTable(CDllAccount *account) {
  return DllRemoveAsCreator(m_xTableCrit, m_vAccounts, account);
}

size_t CDllServer::__CloneAccountArray(std::vector<CXPointer<CDllAccount>> &out) {
  return DllCloneTable(m_xTableCrit, m_vAccounts, out);
}
