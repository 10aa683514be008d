// The tables of the server objects: the process-wide list of server objects
// and each server's table of open accounts. The engine's reports and the
// account objects reach server objects through them.
#include "dllobjects.h"
#include "dllserver.h"
#include "dlltable.h"
#include "tracer.h"

CISCritObject &CDllServer::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

// Every constructed server object; like the lock, it outlives library threads at exit.
std::vector<CXPointer<CDllServer>> &CDllServer::ms_vpServers = *new std::vector<CXPointer<CDllServer>>;

size_t CDllServer::CloneServerPointerArray(std::vector<CXPointer<CDllServer>> &out) {
  CISCrit lock(ms_xCrit);
  out = ms_vpServers;
  return out.size();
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
