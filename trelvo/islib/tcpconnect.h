// The sync client's connection to its server with the opening handshake,
// the server's listening wrapper, the two readers of the handshake and the
// host-name helpers.
#pragma once

#include <atomic>
#include <string>

#include "isblock.h"
#include "lbtext.h"
#include "tcpitem.h"
#include "xpointer.h"
#include "xref.h"

class CXPC;
class CXSettings;
class CXTcpController;
class CXTcpListener;
class CXTcpStatus;

class CTcpConnect : public CXRef {
 public:
  enum : int { mc_nAcceptChecks = 600, mc_nAcceptCheckMs = 50 };

  // Takes the item and the controller as their creator.
  CTcpConnect(CTcpItem* item, CXTcpController* controller, TP_XTCP_CONNECTION callback, CXRef* owner);
  ~CTcpConnect() override;
  const char* GetObjectName() const override;
  void ReleasedByCreator() override;

  static CXPointer<CTcpConnect> GetThreadItem(TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root,
                                              CXTcpStatus* status);

  bool OpenConnection_TCP_(const char* host, const char* port, const CLBText& userName);
  void CloseConnection_();
  bool SetupKey();
  virtual bool Send(const CISBlock& block);
  bool Send(const void* data, int size);
  void SetPC(CXPointer<CXPC> pc);
  void SetPCGuid_(const CISGuidBase& guid);

  CTcpItem* GetTcpItem() const { return m_pItem.get(); }
  bool IsConnected() const;
  bool IsTransportKeyOK() const;
  bool IsSendQueueEmpty() const;
  bool IsHandshakeDone() const { return m_bHandshakeDone.load(); }
  const unsigned char* GetTransferKeyBuff() const;
  int GetTransferKeySize() const;
  const CLBText& GetUserName() const;

 private:
  bool __Handshake();

  CXPointerX<CTcpItem> m_pItem;
  CXPointerX<CXTcpController> m_pController;
  CLBText m_sUserName;
  TP_XTCP_CONNECTION m_pfnCallback;
  CXPointer<CXRef> m_pOwner;
  CISGuidBase m_xPCGuid;
  std::atomic<bool> m_bHandshakeDone{false};
  CXPointer<CXPC> m_pPC;
};

// The server's listening wrapper: a controller and the listeners of one port.
class CTcpListenerThread : public CXRef {
 public:
  typedef TP_XTCP_CONNECTION Callback;
  CTcpListenerThread();
  ~CTcpListenerThread() override;
  const char* GetObjectName() const override;
  void ReleasedByCreator() override;

  // address null: all IPv4 interfaces; failures as for CXTcpListener::NewObject.
  static CXPointer<CTcpListenerThread> GetThreadItem(TP_XTCP_CONNECTION callback, CXRef* owner, const char* port,
                                                     const char* address, CXX* root, std::string* failures = nullptr);
  CXTcpListener* GetListener() const { return m_pListener.get(); }
  CXTcpController* GetController() const { return m_pController.get(); }

 private:
  enum : int { mc_nThreadExitMs = 5000 };
  void __Release();

  CXPointerX<CXTcpController> m_pController;
  CXPointerX<CXTcpListener> m_pListener;
};

// What the server's reader of the handshake needs of its session.
class CTcpHandshakeServerSession {
 public:
  virtual ~CTcpHandshakeServerSession() = default;
  virtual void SetPCGuidAndConnection(const CISGuidBase& guid, CTcpItem* item) = 0;
  virtual void SetUserName(const CLBText& name) = 0;
  virtual void SetVersionConflict() = 0;
  virtual CISGuidBase GetPCGuid() const = 0;
  virtual CXSettings* GetSettings() = 0;
};

// What the client's reader of the server's answer needs of its client.
class CTcpHandshakeClient {
 public:
  virtual ~CTcpHandshakeClient() = default;
  virtual CXSettings* GetSettings() = 0;
  // Closes the client's connection (version conflict).
  virtual void CloseAll_() = 0;
};

class CTcpHandshake {
 public:
  // The server side of a raw parameter block (type 12, or 13 encrypted with
  // the item's key, decrypted in place).
  static bool ServerHandleRawParams(CTcpHandshakeServerSession& session, CTcpItem* item, void* data, int size,
                                    bool encrypted);
  // The client side of the server's answer.
  static bool ClientHandleRawParams(CTcpHandshakeClient& client, CTcpItem* item, void* data, int size, bool encrypted);
};

class CTcpSocket {
 public:
  // The first IPv4 address of the name as dotted text (at most size - 1
  // characters); empty text on a resolver error, which is logged.
  static char* GetIPAddressForName(char* buffer, int size, const char* name);
  // The machine's host name ("???" when it cannot be read), read once.
  static const char* GetMyAddressName_();
  // The IPv4 text of the own host name, resolved once.
  static const char* GetMyAddressIP_();
};
