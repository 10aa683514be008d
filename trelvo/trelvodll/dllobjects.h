// The account and share objects as the handle table and the notification
// queues see them: identity, handles and owner.
#pragma once

#include "isguid.h"
#include "xref.h"
#include "xxstandins.h"

class CDllAccount : public CXRef {
 public:
  const char* GetObjectName() const override { return "virtual const char *CDllAccount::GetObjectName() const"; }
  void ReleasedByCreator() override {}
  CDllServer* GetServer() const { return m_pServer; }

  CISGuidBase m_xAccountGuid;
  void* m_pHandle = nullptr;      // its account handle, once made
  void* m_pGuidHandle = nullptr;  // the GUID handle of the account
  CDllServer* m_pServer = nullptr;
};

class CDllShare : public CXRef {
 public:
  const char* GetObjectName() const override { return "virtual const char *CDllShare::GetObjectName() const"; }
  void ReleasedByCreator() override {}
  CDllServer* GetServer() const { return m_pServer; }

  CISGuidBase m_xAccountGuid;
  CISGuidBase m_xShareGuid;
  void* m_pHandle = nullptr;      // its share handle, once made
  void* m_pGuidHandle = nullptr;  // the GUID handle of the share
  CDllServer* m_pServer = nullptr;
};
