// Registrations of server sessions for pushed change notifications and the
// fan-out of a pushed parameter block to the matching sessions.
#pragma once

#include <atomic>

#include "isguid.h"
#include "xpointer.h"
#include "xref.h"

class CISSyncServer;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;
class CXParams;

class CXNotification : public CXRef {
 public:
  ~CXNotification() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  // Registers session for the objects given (each may be null). A registration
  // equal to one the session already holds is not added again; out then holds it.
  static void CreateNotification(CXPointer<CXNotification> &out, CISSyncServer *session, CXAccount *account,
                                 CXGroup *share, CXGPC *node, CXPC *device);
  // Pushes params to every matching session, one copy each.
  static void SendNotification(const CXParams &params, const CISGuidBase &account, const CISGuidBase &share,
                               const CISGuidBase &device);
  // Pushes params to the session of the first registration of the device.
  static void SendNotificationToDevice(const CXParams &params, const CISGuidBase &device);
  static void RemoveServerObject(CISSyncServer *session);
  // Registrations held in the registry (tests).
  static int GetRegistrationCount();

  bool IsReleased() const { return m_bReleased.load(); }

 private:
  CXNotification() = default;
  bool __Matches(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device) const;
  bool __SameAs(const CISSyncServer *session, const CXAccount *account, const CXGroup *share, const CXGPC *node,
                const CXPC *device) const;
  static void __Push(CISSyncServer *session, const CXParams &params);

  std::atomic<bool> m_bReleased{false};
  CXPointerX<CISSyncServer> m_pSession;
  CXPointerX<CXAccount> m_pAccount;
  CXPointerX<CXGroup> m_pGroup;
  CXPointerX<CXGPC> m_pGPC;
  CXPointerX<CXPC> m_pPC;
};
