/*
 * Sets up TCP connections and handles both sides of their opening exchange. On the client, a
 * connection is opened and given a random key; the first Send then transmits version, settings
 * request and key, waits for the acceptance, and follows with the device and user under that key.
 * ServerHandleRawParams reads these blocks and answers, while ClientHandleRawParams reads the
 * answer and sets the flag that the waiting Send polls, so it has to run on another thread. The
 * listener wrapper holds the server's listeners and controller and waits for their threads at the
 * end.
 */
#include "tcpconnect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "defines.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xparams.h"
#include "xpc.h"
#include "xrandom.h"
#include "xsettings.h"
#include "xtcplistener.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xversion.h"
#if TRELVO_WINDOWS_FLAVOUR
#include "winsock.h"
#endif

// ---- CTcpConnect ------------------------------------------------------------

CTcpConnect::CTcpConnect(CTcpItem* item, CXTcpController* controller, TP_XTCP_CONNECTION callback, CXRef* owner)
    : m_pfnCallback(callback), m_pOwner(owner) {
  // Both pointers are marked as the creator's before they take their objects; the listener wrapper
  // keeps the same order.
  m_pItem.SetCreator(true);
  m_pController.SetCreator(true);
  m_pItem = item;
  m_pController = controller;
#if TRELVO_WINDOWS_FLAVOUR
  WinsockStartup();  // held by the sync client's connection while it lives
#endif
}

CTcpConnect::~CTcpConnect() {
  // An object its creator let go has left the key to its item, which zeroes it when it ends: a receive
  // or send path that still holds the item keeps the key it uses.
  if (CTcpItem* item = m_pItem.get(); item != nullptr && !m_pItem.IsZoombie()) item->SetTransferKey(nullptr, 0);
  // Comes after the key is cleared, because it drops the pointer to the item. If the creator has
  // already called it, the pointers are null and nothing is left to close.
  ReleasedByCreator();
#if TRELVO_WINDOWS_FLAVOUR
  WinsockCleanup();
#endif
}

const char* CTcpConnect::GetObjectName() const { return "virtual const char *CTcpConnect::GetObjectName() const"; }

CXPointer<CTcpConnect> CTcpConnect::GetThreadItem(TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root,
                                                  CXTcpStatus* status) {
  // The controller comes first because the item is built on it. The local pointers hold both
  // objects until the new connection has taken them into its own members.
  CXPointer<CXTcpController> controller = CXTcpController::NewObject(root);
  CXPointer<CTcpItem> item(new CTcpItem(false, controller.get(), root, status));
  return CXPointer<CTcpConnect>(new CTcpConnect(item.get(), controller.get(), callback, owner));
}

void CTcpConnect::ReleasedByCreator() {
  // Closing has to come first: it reaches the item through m_pItem, which is dropped next.
  CloseConnection_();
  // The key stays with the item (see the destructor).
  if (!m_pItem.IsZoombie()) m_pItem = nullptr;
  if (!m_pController.IsZoombie()) m_pController = nullptr;
  m_pOwner = nullptr;
}

bool CTcpConnect::OpenConnection_TCP_(const char* host, const char* port, const CLBText& userName) {
  if (port == nullptr || m_pfnCallback == nullptr || !m_pOwner) IS_ASSERT();
  CTcpItem* item = m_pItem.get();
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  // The previous connection ends in the item's next pass; its socket is
  // given up before a new one is opened, and never connected over.
  if (item->GetSocket() != 0) {
    item->CloseAndDelete();
    // Socket 0 means none. The wait is 200 steps of 20 ms, so about 4 seconds at most; if the old
    // socket is still there after that, the open fails and the user name stays as it was.
    for (int step = 0; step < 200 && item->GetSocket() != 0; ++step) Sleep(20);
    if (item->GetSocket() != 0) return false;
  }
  // A new socket needs a new exchange, so the next Send runs the handshake again, with the user
  // name stored here.
  m_bHandshakeDone = false;
  m_sUserName = userName;
  item->SetCallback(m_pfnCallback, m_pOwner.get());
  return item->OpenConnection_TCP_(host, port);
}

void CTcpConnect::CloseConnection_() {
  m_bHandshakeDone = false;
  if (CTcpItem* item = m_pItem.get()) {
    // Only the acceptance is withdrawn; the key itself stays in the item, and a later connection
    // through the same item offers it again.
    item->SetTransferKeyAccepted(false);
    if (item->IsConnected()) item->CloseAndDelete();
  }
  m_sUserName = CLBText();
}

// Gives the item a random key of 32 bytes. It belongs before the first Send, whose handshake
// transmits whatever key the item holds; a second call changes nothing and gives true.
bool CTcpConnect::SetupKey() {
  CTcpItem* item = m_pItem.get();
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  if (item->IsTransferKeySet()) {
    // The connection keeps its key for its whole life.
    IS_ASSERT();
    return true;
  }
  unsigned char key[32];
  CXRandom::ms_xRandom.GetRandom(key, sizeof key);
  item->SetTransferKey(key, sizeof key);
  // Wipes the copy on the stack. A plain memset could be dropped by the compiler, because the
  // array is not read again.
  OPENSSL_cleanse(key, sizeof key);
  return true;
}

bool CTcpConnect::Send(const CISBlock& block) {
  if (m_pItem.get() == nullptr) {
    IS_ASSERT();
    return false;
  }
  return Send(block.GetRaw(), block.GetRawSize());
}

// Runs both rounds of the client's exchange and gives true only when the second block has been
// passed on for sending. Send has checked the item before, so it is not tested here.
bool CTcpConnect::__Handshake() {
  CTcpItem* item = m_pItem.get();
  // 1. Version, a settings request and the transfer key, in clear.
  CXParams first(1024, 1024);
  // The order matters: the server answers in the order of the request, and the client's reader
  // stops at ECommunication_KeyAccepted. With the key last, the version and settings answers are
  // read before the wait ends.
  first.AddParam(ECommunication_Version);
  first.AddParam(CXVersion::GetMajorVersion());
  first.AddParam(CXVersion::GetMinorVersion());
  first.AddParam(ECommunication_Settings);
  first.AddParam(ECommunication_TransferKey);
  first.AddParamBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize());
  CISBlock block;
  block.SetRawParamBlob(first);
  // Cleared before the block goes out, so that an old acceptance does not count and a quick answer
  // is not wiped.
  item->SetTransferKeyAccepted(false);
  item->SetPC(m_pPC.get(), false);
  bool accepted = item->SendData(block);
  // 2. Wait for the server to accept the key; a lost connection ends the wait.
  for (int check = 0; accepted && !item->IsTransferKeyAccepted(); ++check) {
    // The wait is bounded by mc_nAcceptChecks sleeps of mc_nAcceptCheckMs each; the flag is tested
    // once more after the last of them.
    if (!item->IsConnected() || check == mc_nAcceptChecks) {
      accepted = false;
      break;
    }
    Sleep(mc_nAcceptCheckMs);
  }
  if (!accepted) {
    IS_ASSERT();
    // A connection that is still up without an accepted key is asked to close. m_bHandshakeDone
    // stays false, so a later Send starts the exchange anew.
    if (item->IsConnected()) item->GetTcpStatus()->SetMustCloseConnection();
    return false;
  }
  // 3. The device and the user, encrypted with the key.
  CXParams second(1024, 1024);
  // Sent only after the acceptance, because the server's reader refuses an encrypted block while
  // it has no key.
  second.AddParam(ECommunication_PCGuid);
  second.AddParam(m_xPCGuid);
  second.AddParam(ECommunication_UserName);
  second.AddParam(m_sUserName);
  CISBlock encrypted;
  if (!encrypted.SetRawParamBlobWithEncryption(item, second) || !item->SendData(encrypted)) return false;
  m_bHandshakeDone = true;
  return true;
}

bool CTcpConnect::Send(const void* data, int size) {
  CTcpItem* item = m_pItem.get();
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  // The handshake is run by the first Send after an open. The data goes out only when it
  // succeeded, so the server sees version, key and user before it.
  if (!m_bHandshakeDone && !__Handshake()) return false;
  return item->SendData(data, size);
}

void CTcpConnect::SetPC(CXPointer<CXPC> pc) {
  if (m_pPC && pc && m_pPC.get() != pc.get()) IS_ASSERT();
  // A null pointer clears m_pPC but leaves the GUID, which the handshake sends, as it was.
  if (pc) SetPCGuid_(pc->GetGuid());
  m_pPC = pc;
}

void CTcpConnect::SetPCGuid_(const CISGuidBase& guid) {
  if (!m_xPCGuid.IsEmpty() && !(m_xPCGuid == guid)) IS_ASSERT();
  m_xPCGuid = guid;
}

bool CTcpConnect::IsConnected() const { return m_pItem.get() != nullptr && m_pItem->IsConnected(); }

bool CTcpConnect::IsTransportKeyOK() const { return m_pItem.get() != nullptr && m_pItem->IsTransferKeySet(); }

// Without an item nothing is waiting, so a caller that waits for the queue to drain comes to an
// end.
bool CTcpConnect::IsSendQueueEmpty() const { return m_pItem.get() == nullptr || m_pItem->IsSendQueueEmpty(); }

const unsigned char* CTcpConnect::GetTransferKeyBuff() const {
  if (m_pItem.get() == nullptr) {
    IS_ASSERT();
    return reinterpret_cast<const unsigned char*>("");
  }
  return m_pItem->GetTransferKeyBuff();
}

int CTcpConnect::GetTransferKeySize() const {
  if (m_pItem.get() == nullptr) {
    IS_ASSERT();
    return 0;
  }
  return m_pItem->GetTransferKeySize();
}

const CLBText& CTcpConnect::GetUserName() const {
  if (m_sUserName.isEmpty()) IS_ASSERT();
  return m_sUserName;
}

#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build has no server side
// ---- CTcpListenerThread ------------------------------------------------------

CTcpListenerThread::CTcpListenerThread() {
  m_pController.SetCreator(true);
  m_pListener.SetCreator(true);
}

CTcpListenerThread::~CTcpListenerThread() { __Release(); }

const char* CTcpListenerThread::GetObjectName() const {
  return "virtual const char *CTcpListenerThread::GetObjectName() const";
}

void CTcpListenerThread::ReleasedByCreator() { __Release(); }

void CTcpListenerThread::__Release() {
  // Every thread of the listeners and the controller is waited for (bounded), so that a server
  // stops and starts again in one process with none of its old threads still running.
  std::vector<std::pair<DWORD, std::shared_ptr<CISThreadExit>>> exits;
  // The exit objects are collected before the pointers are dropped, as the thread objects may be
  // gone afterwards; the shared pointers keep the exits alive for the wait.
  auto note = [&exits](const CISThreadBase* t) {
    if (std::shared_ptr<CISThreadExit> exit = t->GetThreadExit()) exits.emplace_back(t->GetWorkerThreadId(), exit);
  };
  if (!m_pListener.IsZoombie())
    for (const CXTcpListener* l = m_pListener.get(); l != nullptr; l = l->GetNextListener()) note(l);
  if (!m_pController.IsZoombie() && m_pController.get() != nullptr) note(m_pController.get());
  // The listener first, so that no connection reaches a stopped controller.
  if (!m_pListener.IsZoombie()) m_pListener = nullptr;
  if (!m_pController.IsZoombie()) m_pController = nullptr;
  // The limit holds for each thread, so three late threads can take three times mc_nThreadExitMs.
  // A thread that does not end in time is only logged.
  for (const auto& [id, exit] : exits)
    if (!exit->WaitFor(mc_nThreadExitMs)) CISSyncCommon::LoggerStatic(0, "Server thread %u did not end\n", id);
}

CXPointer<CTcpListenerThread> CTcpListenerThread::GetThreadItem(TP_XTCP_CONNECTION callback, CXRef* owner,
                                                                const char* port, const char* address, CXX* root,
                                                                std::string* failures) {
  // The controller must exist before the listener, which is given a pointer to it. A null address
  // or port is passed on as empty text.
  CXPointer<CTcpListenerThread> wrapper(new CTcpListenerThread());
  wrapper->m_pController = CXTcpController::NewObject(root).get();
  CXPointer<CXTcpListener> listener =
      CXTcpListener::NewObject(CLBText(address != nullptr ? address : ""), CLBText(port != nullptr ? port : ""),
                               wrapper->m_pController.get(), callback, owner, root, failures);
  wrapper->m_pListener = listener.get();
  return wrapper;
}
#endif

// ---- the readers of the handshake ------------------------------------------

namespace {

// Opens the stream over the block's bytes, decrypting in place when asked.
bool OpenStream(CXParams& p, CTcpItem* item, void* data, int size, bool encrypted) {
  // The stream borrows the caller's bytes, so they must stay in place while p is read, and
  // decryption changes them for the caller too.
  p.SetBuffGet_Borrow(data, size);
  if (encrypted) {
    // Without a key nothing of an encrypted block is read.
    if (item == nullptr || !item->IsTransferKeySet()) {
      IS_ASSERT();
      return false;
    }
    if (!p.DecryptBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
  }
  // Checked after decryption, since only the plain content can be validated.
  if (!p.ValidateContent()) {
    IS_ASSERT();
    return false;
  }
  return true;
}

}  // namespace

// Reads one block of tagged values, acts on each at once and gathers the replies in one answer.
// True means that a key, device or user was taken and that an answer, if there was one, could be
// sent.
bool CTcpHandshake::ServerHandleRawParams(CTcpHandshakeServerSession& session, CTcpItem* item, void* data, int size,
                                          bool encrypted) {
  CXParams p(1024, 1024);
  if (!OpenStream(p, item, data, size, encrypted)) return false;
  if (p.IsEndOfData()) {
    IS_ASSERT();
    return false;
  }
  CXParams answer(1024, 1024);
  bool taken = false;
  CXTcpStatus* status = item->GetTcpStatus();
  while (!p.IsEndOfData()) {
    ECommunication what = ECommunication_None;
    if (!p.GetParam(what)) {
      IS_ASSERT();
      return false;
    }
    switch (what) {
      case ECommunication_TransferKey: {
        int n = 0;
        const void* key = p.GetParamBlock(n);
        // A missing or empty key block is no key: nothing is taken or answered.
        if (n <= 0) break;
        item->SetTransferKey(key, n);
        answer.AddParam(ECommunication_KeyAccepted);
        taken = true;
        break;
      }
      case ECommunication_Version: {
        int major = 0, minor = 0;
        p.GetParam(major);
        p.GetParam(minor);
        status->SetClientVersion(major, minor);
        answer.AddParam(ECommunication_Version);
        answer.AddParam(CXVersion::GetMajorVersion());
        answer.AddParam(CXVersion::GetMinorVersion());
        if (major != CXVersion::GetMajorVersion() || minor != CXVersion::GetMinorVersion())
          CISSyncCommon::LoggerStatic(0, "S: Connection %p - Client version = %d.%d   Server version = %d.%d\n",
                                      static_cast<void*>(&session), major, minor, CXVersion::GetMajorVersion(),
                                      CXVersion::GetMinorVersion());
        // Only the major number decides: client 3.1 with server 3.2 is just logged, client 4.0
        // with server 3.2 is a conflict. The server's version is answered in both cases.
        if (major != CXVersion::GetMajorVersion()) session.SetVersionConflict();
        break;
      }
      case ECommunication_PCGuid: {
        CISGuidBase guid;
        if (p.GetParam(guid)) {
          session.SetPCGuidAndConnection(guid, item);
          taken = true;
        }
        char text[64];
        // The text comes from the session, not from the value just read, so after a failed read
        // the log shows the GUID the session already had.
        session.GetPCGuid().GuidToString(text, sizeof text, CISGuidBase::EGuidFormat_Braces);
        CISSyncCommon::LoggerStatic(0, "S: Connection %p - Setting PC Guid = %s\n", static_cast<void*>(&session), text);
        break;
      }
      case ECommunication_UserName: {
        CLBText name;
        if (p.GetParam(name)) {
          session.SetUserName(name);
          taken = true;
        }
        const UTF8* u = name.BufferUTF8Const();
        CISSyncCommon::LoggerStatic(0, "S: Connection %p - Setting User = %s\n", static_cast<void*>(&session),
                                    u ? reinterpret_cast<const char*>(u) : "");
        break;
      }
      case ECommunication_Settings:
        answer.AddParam(ECommunication_Settings);
        if (CXSettings* settings = session.GetSettings()) settings->ServerAddSettings(answer);
        break;
      // A tag does not tell how long its values are, so an unknown one cannot be skipped and ends
      // the reading. What came before it has already taken effect, but no answer is sent.
      default: IS_ASSERT(); return false;
    }
  }
  // Catches a client that has not told its version. The version is looked up in the connection's
  // status rather than in this block, because the later block with device and user carries none.
  if (status->GetVersion().__GetPeerMajorVersion() == 0) session.SetVersionConflict();
  // The client's first block takes a key and is answered with version, settings and acceptance.
  // Its second block takes device and user but leaves the answer empty, so true is returned and
  // nothing is sent. A block with a version or settings request alone gives false.
  if (taken && answer.GetWritePos() > 0) {
    CISBlock block;
    block.SetRawParamBlob(answer);
    return item->SendData(block);
  }
  return taken;
}

// Reads the server's answer. The only way to true is ECommunication_KeyAccepted; a block that ends
// without it gives false, and the handshake goes on waiting.
bool CTcpHandshake::ClientHandleRawParams(CTcpHandshakeClient& client, CTcpItem* item, void* data, int size,
                                          bool encrypted) {
  CXParams p(1024, 1024);
  if (!OpenStream(p, item, data, size, encrypted)) return false;
  for (;;) {
    ECommunication what = ECommunication_None;
    if (p.IsEndOfData() || !p.GetParam(what)) {
      IS_ASSERT();
      return false;
    }
    switch (what) {
      case ECommunication_Settings:
        if (CXSettings* settings = client.GetSettings()) {
          settings->ClientAcceptSettings(p);
        } else {
          CLBText ignored;
          // Without a settings object one text is still read and dropped, so that the stream
          // stands at the next tag.
          p.GetParam(ignored);
        }
        break;
      case ECommunication_Version: {
        int major = 0, minor = 0;
        p.GetParam(major);
        p.GetParam(minor);
        item->GetTcpStatus()->SetServerVersion(major, minor);
        if (major == CXVersion::GetMajorVersion() && minor == CXVersion::GetMinorVersion()) break;
        CISSyncCommon::LoggerStatic(0, "Different versions - Client version = %d.%d   Server version = %d.%d\n",
                                    CXVersion::GetMajorVersion(), CXVersion::GetMinorVersion(), major, minor);
        if (major != CXVersion::GetMajorVersion()) {
          CISSyncCommon::LoggerStatic(0, "Server and client versions are not compatible. Closing connection\n");
          // With a different major number the acceptance behind it is not read, so the handshake
          // does not go on to send device and user. A different minor number is only logged.
          client.CloseAll_();
          return false;
        }
        break;
      }
      // Ends the reading at once; anything after this tag in the block is ignored.
      case ECommunication_KeyAccepted: item->SetTransferKeyAccepted(true); return true;
      default: IS_ASSERT(); return false;
    }
  }
}

// ---- CTcpSocket -------------------------------------------------------------

char* CTcpSocket::GetIPAddressForName(char* buffer, int size, const char* name) {
  // The buffer is returned in every case and holds an empty text when the lookup fails; with no
  // buffer or no room it is left untouched.
  if (buffer == nullptr || size <= 0) return buffer;
  buffer[0] = 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
  // first address found is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    CXTcpPrintError::Print_EAI_Error(nullptr, "getaddrinfo", rc, __func__, __LINE__);
    return buffer;
  }
  char text[47] = "";
  if (res != nullptr)
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  std::strncpy(buffer, text, size_t(size - 1));
  // strncpy writes no terminator when the text fills the space, so it is set here.
  buffer[size - 1] = 0;
  return buffer;
}

const char* CTcpSocket::GetMyAddressName_() {
  static std::once_flag once;
  static char name[256];
  std::call_once(once, [] {
    // One byte less is offered, because a name that is cut short may come back without a
    // terminator.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) std::strcpy(name, "???");
    name[sizeof name - 1] = 0;
  });
  return name;
}

const char* CTcpSocket::GetMyAddressIP_() {
  static std::once_flag once;
  static char ip[100];
  // Looked up once for the whole process, so a failed lookup stays as an empty text. The name has
  // its own once_flag, so the nested call cannot block on this one.
  std::call_once(once, [] { GetIPAddressForName(ip, sizeof ip, GetMyAddressName_()); });
  return ip;
}
