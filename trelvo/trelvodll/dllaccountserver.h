// What an account object knows of the server object that opened it: the root
// context, the engine and its connection, the device, and the server's table
// of open accounts.
#pragma once

#include "dllshareserver.h"
#include "xpointer.h"

class CDllAccount;

// The share's face of the server (root context, engine, device) is the account's too; the server
// object itself is handed on to the account's shares and queue.
class CDllAccountServer : public CDllShareServer {
 public:
  virtual bool IsConnected() const = 0;
  virtual void AddAccountToTable(const CXPointer<CDllAccount> &account) = 0;
  virtual bool RemoveAccountFromTable(CDllAccount *account) = 0;
};
