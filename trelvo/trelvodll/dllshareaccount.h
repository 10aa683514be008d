// What a share object knows of the account object that opened it: the account, its server,
// its name, and its table of open shares.
#pragma once

#include "dllaccountserver.h"
#include "dllguid.h"
#include "trvapi.h"
#include "xpointer.h"
#include "xref.h"

class CDllServer;
class CDllShare;

class CDllShareAccount : public CXRef {
 public:
  CDllServer* GetServer() const { return m_pServer ? m_pServer->AsServer() : nullptr; }
  virtual const WCHAR* GetAccountName_() = 0;
  // The name as last read, without asking the server.
  virtual const WCHAR* GetKnownAccountName_() = 0;
  virtual TrelvoShare* AddShareObjectToTable(const CXPointer<CDllShare>& share, TrelvoAccountNotificationCode code) = 0;

  CXGuidBase m_xAccountGuid;
  CDllAccountServer* m_pServer = nullptr;
};
