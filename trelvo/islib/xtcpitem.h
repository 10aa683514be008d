// One TCP connection of the sharing engine with its TLS session: block
// framing, send and receive queues of whole blocks, control blocks, the
// browser refusal and the owner's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "isguid.h"
#include "xbuffer.h"
#include "xpointer.h"
#include "xqueue.h"
#include "xref.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class CXTcpController;
class CXTcpItem;
class CXTcpStatus;
class CXPC;
class CXX;

// (item, owner, session slot, closed, count)
typedef void (*TP_XTCP_CONNECTION)(CXTcpItem* item, CXRef* owner, CXPointer<CXRef>& session, bool closed, long count);

class CXTcpItem : public CXRef {
 public:
  // State bits.
  enum : int { eSend = 1, eReceive = 2, eClose = 4, eConnect = 8 };
  enum : int {
    // How long, by default, an accepted connection may take for its opening exchange (the TLS handshake and
    // the transfer key of the opening handshake), in ms of the library clock from the accept.
    mc_nHandshakeTimeoutMs = 30000,
    // How long, by default, a block may stop arriving part-way, in ms from its last byte.
    mc_nBlockStallMs = 60000,
    // What a block's buffer takes at first; it grows as the block's bytes arrive.
    mc_nFirstReserve = 4096,
    // The shortest RSA key a server serves.
    mc_nMinKeyBits = 2048,
  };

  CXTcpItem(bool server, CXTcpController* controller, CXX* root, CXTcpStatus* status);
  ~CXTcpItem() override;
  const char* GetObjectName() const override;
  void ReleasedByCreator() override;

  static void InitializeOpenSSL();
  // Frees both TLS contexts; the next TLS set-up makes them again. Only while
  // no connection exists.
  static void ReleaseOpenSSLContexts();
  // Makes the client's TLS context once; false, with why (naming the setting), when the trust anchor
  // configured cannot be loaded. True without a context when none is configured.
  static bool ClientTrustReady(std::string& why);

  // An item for the socket; for a server connection empty, with the socket closed, when its peer's
  // address already holds as many connections as allowed.
  static CXPointer<CXTcpItem> NewObject(int socket, bool server, CXTcpController* controller,
                                        TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root);
  // The bounds of server connections, from their settings (read once; a bad value is logged by its
  // name and the default used): the opening exchange (TRELVO_OPENING_TIMEOUT), a block's stall
  // (TRELVO_BLOCK_STALL_TIMEOUT), both in ms; connections per peer address
  // (TRELVO_MAX_CONNECTIONS_PER_ADDRESS); bytes that the blocks being received hold together
  // (TRELVO_MAX_RECEIVING_BYTES).
  static int GetOpeningTimeoutMs();
  static int GetBlockStallMs();
  static int GetMaxConnectionsPerAddress();
  static int64_t GetMaxReceivingBytes();
  // Bytes the blocks being received on server connections hold now.
  static int64_t GetReceivingBytes() { return ms_i64Receiving.load(); }
  // Open server connections from the address (without port).
  static int GetConnectionsFrom(const char* address);
  void SetCallback(TP_XTCP_CONNECTION callback, CXRef* owner);

  bool OpenConnection_TCP_(const char* host, const char* port);
  bool ConnectSocket(int socket, int* error = nullptr);
  bool Send(const void* data, int length);
  virtual void CloseConnection();
  void __SetState(int bits, int delayMs);
  // One pass: sends, reads and hands whole blocks to the callback without waiting for
  // the peer. False once the socket is gone.
  virtual bool Process();
  // Whether the last pass left work for another one at once (bytes already read in the
  // TLS session, a block or a request due); else the next is due when the socket is
  // readable or the state event fd is signalled.
  bool IsPassDue() const { return m_bPassDue.load(); }
  // What to wait on between passes, besides the state event fd signalled with every state
  // request: the socket while a TLS session runs, an accepted one whose peer has not spoken
  // yet, else -1.
  int GetWaitSocket() const {
    if (m_pSSL.load() != nullptr) return m_nSocket.load();
    const int pending = m_nPendingSocket.load();
    return pending > 0 ? pending : -1;
  }
  int GetStateEventFd() const { return m_nStateEventFd; }
  // For one caller driving the item alone: waits at most ms for the next pass to be due, looking
  // without sleeping for the first spinUs microseconds; true when it is due. A signal on stopFd
  // (when not -1) ends the wait early with false.
  bool WaitForWork(int ms, int spinUs = 0, int stopFd = -1);
  bool IsTimeToProcess() const { return true; }
  int GetTimeToProcess() const { return 0; }

  // The TLS stream: bytes written or read, 0 when none could be, -1 on error.
  int __SendData(const void* data, int length);
  int __ReadData(void* buffer, int length);

  CXTcpStatus* GetTcpStatus() const { return m_pStatusRaw; }
  int GetState() const { return m_nState.load(); }
  int GetLastError_() const { return m_nLastError; }
  bool IsServerItem() const { return m_bServer; }
  bool HasTlsSession() const { return m_pSSL.load() != nullptr; }
  int GetSocket() const { return m_nSocket.load(); }
  int GetSendQueueCount() const { return m_xSendQueue.GetCount(); }
  // No block queued and none being written; safe from any thread.
  bool IsSendIdle() const { return m_xSendQueue.IsEmpty() && !m_bSendCurrent.load(); }
  int GetReceiveQueueCount() const { return m_xReceiveQueue.GetCount(); }
  CXX* GetRoot() const { return m_pRoot.get(); }
  SSL* __GetSSL() const { return m_pSSL.load(); }
  bool __IsReadingHeader() const { return m_bReadingHeader; }
  int __GetReceiveTotal() const { return m_nReceiveTotal; }
  // What the block being received holds now (0 when none).
  int __GetReceiveCapacity() const { return m_nReserved; }
  // The peer's address and port of a server connection ("?" when unknown).
  const char* GetPeerName() const { return m_szPeer; }

 protected:
  // True when the teardown ran; false when a pass still held the session.
  bool __ClearAndCloseSocket(bool closeSocket, bool wait);
  bool __InitTLS_Cert(int* error);
  // Bytes (or the end, or an error) wait on the socket, or arrive within 1 ms.
  static bool __PeerHasSent(int socket);
  int ____SendData(const void* data, int length);
  int ____ReadData(void* buffer, int length);
  void __BrowserRefusal();
  bool __TakeBusy();
  // Ends a hold of the busy counter; once the creator let go, the owner goes
  // with it, so that no pass is left using the owner.
  void __ReleaseBusy();
  // Logs a fatal TLS stream error of op, keeps its code and requests closing.
  void __StreamError(const char* op, int sslError, int result);
  void __ResetStreamState();
  // Writes one control block straight to the stream; true when it went out whole.
  bool __SendControlBlock(int subCode, int16_t value);
  // The steps of a pass with the TLS session held.
  void __Sending();
  bool __ReceivingHeader();
  bool __ReceivingBody();
  // The end of a pass, with the session held: whether the next one is due at once.
  bool __IsPassDueNow(SSL* ssl) const;
  // The pause before a stream call is retried after sslError.
  void __WaitForRetry(int sslError);
  // Wakes whoever waits on the state event fd.
  void __SignalStateEvent();
  // Server connections: closes one whose opening exchange or block has passed its bound.
  void __CheckBounds();
  // Makes the block being received hold bytes, within the bound of all of them; else requests the close.
  bool __ReserveReceive(int bytes);
  // Drops the block being received and what it held.
  void __DropReceive();
  // Gives back the peer address's count of a server connection, once.
  void __ReleasePeer();

  CXPointerX<CXTcpController> m_pController;
  // The controller to wake; read by passes while another thread may release it.
  std::atomic<CXTcpController*> m_pWake{nullptr};
  std::atomic<SSL*> m_pSSL{nullptr};
  SSL_CTX** m_ppCTX;
  CXPointer<CXTcpStatus> m_pStatus;
  CXTcpStatus* m_pStatusRaw;
  CXQueue<CXBuffer> m_xSendQueue;
  CXQueue<CXBuffer> m_xReceiveQueue;
  std::atomic<int> m_nPendingSocket{0};
  // When the pending socket was accepted (library clock): its TLS handshake ends within the handshake
  // time-out from then, and no pass waits on it before its peer has sent something.
  DWORD m_dwPendingSince = 0;
  std::atomic<int> m_nSocket{0};
  // Counts the sockets taken on; a pass hands the item back to its controller
  // only while the connection it ran for lasts, never for a later one, which
  // its opener hands over itself.
  std::atomic<unsigned> m_nConnection{0};
  // A socket shut down while a pass ran; closed by the next teardown.
  std::atomic<int> m_nDeferredSocket{0};
  int m_nLastError = 0;
  std::atomic<int> m_nState{eConnect};
  // Signalled with every state request, so that a pass pausing for the peer's bytes sees it; a send asked
  // for by the item's own pass is not signalled, as that pass ends with the next one due at once.
  int m_nStateEventFd = -1;
  std::atomic<bool> m_bPassDue{true};
  // A control block was taken in this pass: the next one may have one to send.
  bool m_bControlTaken = false;
  uint8_t m_aHeader[8] = {};
  int m_nHeaderRead = 0;
  bool m_bReadingHeader = true;
  CXPointer<CXBuffer> m_pReceive;
  int m_nReceiveTotal = 0, m_nReceiveFilled = 0;
  // Bytes of the block being received counted in ms_i64Receiving (its buffer's capacity).
  int m_nReserved = 0;
  // When the last byte of a block came (library clock).
  DWORD m_dwLastProgress = 0;
  // A bound was passed and the close requested (logged once).
  bool m_bBoundPassed = false;
  char m_szPeer[64] = "?";
  // The peer's address counted for this connection (server items), empty once given back.
  std::string m_sPeerAddress;
  std::atomic<bool> m_bPeerCounted{false};
  long m_lDataCallbacks = 0;
  bool m_bFirstBlock = true;
  CXPointer<CXBuffer> m_pSendCurrent;
  // Whether a block is current, for readers on other threads than the pass.
  std::atomic<bool> m_bSendCurrent{false};
  int m_nSendOffset = 0;
  std::atomic<TP_XTCP_CONNECTION> m_pfnCallback{nullptr};
  CXPointer<CXRef> m_pOwner;
  CXPointer<CXRef> m_pSession;
  CXPointer<CXX> m_pRoot;
  bool m_bServer;
  std::atomic<bool> m_bTransferKeySet{false};
  std::atomic<bool> m_bTransferKeyAccepted{false};
  unsigned char m_aTransferKey[32] = {};
  CXPointer<CXPC> m_pPC;
  CISGuidBase m_xPCGuid;
  std::atomic<int> m_nBusy{0};
  std::atomic<bool> m_bReleased{false};
  // Orders a pass's close step with ConnectSocket; recursive, as the closing
  // callback may connect the item again.
  std::recursive_mutex m_xCloseLock;

  static std::atomic<bool> ms_bOpenSSLInitialized;
  static SSL_CTX* ms_pServerCTX;
  static SSL_CTX* ms_pClientCTX;
  static std::atomic<int64_t> ms_i64Receiving;
};
