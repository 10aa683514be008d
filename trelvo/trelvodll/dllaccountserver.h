// What an account object knows of the server object that opened it: the root
// context, the engine and its connection, the device, and the server's table
// of open accounts.
#pragma once

#include "isguid.h"
#include "xpointer.h"
#include "xref.h"

class CDllAccount;
class CDllServer;
class CISSyncCommon;
class CXSync;
class CXX;

class CDllAccountServer : public CXRef {
 public:
  // The server object itself, handed on to the account's shares and queue.
  virtual CDllServer *AsServer() = 0;
  virtual CXX *GetRoot() const = 0;
  virtual CXSync *GetSync() const = 0;
  virtual CISSyncCommon *GetCommon() const = 0;
  virtual bool IsConnected() const = 0;
  virtual void AddAccountToTable(const CXPointer<CDllAccount> &account) = 0;
  virtual bool RemoveAccountFromTable(CDllAccount *account) = 0;

  CISGuidBase m_xDeviceGuid;
};
