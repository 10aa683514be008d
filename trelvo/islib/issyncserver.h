// The server's session of one accepted connection: block reassembly, the
// server side of the opening handshake, decryption and dispatch of requests,
// and the binding of the connection to its device.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "isblob.h"
#include "isblock.h"
#include "isguid.h"
#include "lbtext.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "xagpaccess.h"
#include "xbuffer.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXPC;
class CXAGP;
class CXTcpStatus;

enum EPrio : int { EPrio_Normal = 0, EPrio_High = 1 };

// The handshake interface comes first, so that the session logs one address.
class CISSyncServer : public CTcpHandshakeServerSession, public CXRef {
 public:
  // The connection callback of the listener: owner is the root context.
  static void __Callback(CXTcpItem *item, CXRef *owner, CXPointer<CXRef> &slot, bool closed, long count);
  static CXPointer<CISSyncServer> New_Object(CTcpItem *item, CXX *root, CXTcpStatus *status);
  ~CISSyncServer() override;

  const char *GetObjectName() const override;
  void ReleasedByCreator() override {}
  void __Delete_ObjectToZoombie() override;

  bool __DecodeReceivedBlock(CTcpItem *item, const uint8_t *raw, int size);
  bool __HandleRawParams(CTcpItem *item, uint8_t *data, int size, bool encrypted);
  bool ServerReceivedBlob(CISBlob &request, CISBlob *answer);

  bool __SrvCB_ProcessCommand(CISBlob &request);
  bool __SrvCB_Hello(CISBlob &request, CISBlob *answer);
  bool __SrvCB_PCLibFileUploaded(CISBlob &request, CISBlob *answer);
  bool __SrvCB_SetGPCStatus(CISBlob &request);
  bool __SrvCB_AskForTime(CISBlob &request, CISBlob *answer);
  bool __SrvCB_SyncStep(CISBlob &request, EBlobTag tag, CISBlob *answer);

  bool __SendBlob(EPrio prio, CISBlob &blob, CISBlob *answer);
  bool __SendSingleRequest(EBlobTag tag, CISBlob *answer);
  bool SendBlobDirectComplete(EPrio prio, CISBlob &blob);
  bool __RestartClientFromHello(CISBlob *answer);

  void SetPCGuidAndConnection(const CISGuidBase &guid, CTcpItem *item) override;
  void ClearPCGuidAndConnection();
  void CleanupConnection();
  void SetUserName(const CLBText &name) override;
  void SetVersionConflict() override { m_bVersionConflict = true; }
  CXSettings *GetSettings() override;
  void __VerifyRequestTime(int64_t time);
  void __CloseConnection() {}

  // Whether the connection is still there and connected.
  bool IsConnected() const;
  CXPointer<CTcpItem> GetConnection();
  CXTcpStatus *GetStatus() const { return m_pStatusRaw; }
  CXX *GetRoot() const;
  CISGuidBase GetPCGuid() const override { return m_xPCGuid; }
  CXPointer<CXPC> GetPC();
  const CLBText &GetUserName() const { return m_xUserName; }
  // What the connection may do in the directory: its proven accounts and scope.
  CXAGPAccess &GetAccess() { return m_xAccess; }
  bool IsVersionConflict() const { return m_bVersionConflict.load(); }
  int64_t GetRequestTime() const { return m_i64RequestTime; }

  // Largest block series reassembled from numbered parts (TRELVO_MAX_PART_SERIES, bytes).
  static int GetMaxPartSeries();

 private:
  CISSyncServer(CTcpItem *item, CXX *root, CXTcpStatus *status);
  bool __DecodeBlock(CTcpItem *item, int type, const uint8_t *payload, int size);
  bool __DecodeBlob(CTcpItem *item, CISBlob &blob);
  void __KeyTransport(const uint8_t *payload, int size);
  // Takes a key transport record within the connection's reach; false when it is outside it.
  bool __TakeKeyRecord(const uint8_t *record);
  // Takes the kept records that came within reach since (an account proven later in the session).
  void __TakeLaterKeys();

  CISBlob m_xSplitBlob;
  CXPointer<CXBuffer> m_pPartBuffer;
  bool m_bPartsOverflow = false;
  CXPointerX<CTcpItem> m_pItem;
  CXPointer<CXTcpStatus> m_pStatus;
  CXTcpStatus *m_pStatusRaw;
  CXPointerX<CXX> m_pRoot;
  CISGuidBase m_xPCGuid;
  CLBText m_xUserName;
  CXPointerX<CXPC> m_pPC;
  CXPointerX<CXAGP> m_pAGP;
  std::atomic<bool> m_bVersionConflict{false};
  int64_t m_i64RequestTime = 0;
  CISCritObject m_xCrit;
  CXAGPAccess m_xAccess;
  // Key transport records of accounts and shares not yet within reach, kept for this session (bounded).
  std::vector<std::vector<uint8_t>> m_vLaterKeys;
};
