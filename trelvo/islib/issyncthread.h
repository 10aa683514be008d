// The thread that drives one sync client: a poll pass whenever the client
// wakes it and at least once a second.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "isguid.h"
#include "isthreadbase.h"
#include "issyncclient.h"
#include "lbtext.h"
#include "xpointer.h"

class CTcpConnect;
class CXPC;
class CXTcpStatus;
class CXX;

class CISSyncThread : public CISThreadBase {
 public:
  enum : int { mc_nStopWaitMs = 5000, mc_nIdleWaitMs = 1000 };
  // A thread object without a running thread or a client of its own; a
  // client is given with SetSyncClient_.
  CISSyncThread();
  CISSyncThread(CXX *root, const CLBText &userName);
  ~CISSyncThread() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  int MainThread() override;

  // Constructs and starts the thread (waiting at most 5000 ms for its start);
  // the object is returned whether or not it runs.
  static CXPointer<CISSyncThread> GetThreadItem(CXX *root, const CLBText &userName);

  CISSyncClient *GetSyncClient() const { return m_pClient.get(); }
  void SetSyncClient_(CISSyncClient *client) { m_pClient = client; }

  // An empty GUID stops the client (and ends a KeepPC); any other binds it to that device.
  void SetPC(const CISGuidBase &guid);
  // Binds the client to the device as SetPC does, and binds it again at the
  // next pass whenever a lost session let go of it, until SetPC or KeepPC is
  // given an empty GUID or the client is stopped.
  void KeepPC(const CISGuidBase &guid);
  // Run on this thread after each connected pass of a session that followed
  // a lost one (an empty function: nothing). Once it returns, a hook that
  // was running has ended and the one given is the only one called.
  void SetSessionHook(std::function<void()> hook);
  void SetRunStatus_(bool run);
  bool GetRunStatus_();
  CXTcpStatus *GetTcpStatus();
  bool IsConnected() const;
  CXPointer<CTcpConnect> GetTcpItem();
  void EmergencyStop(bool stop);
  bool StopPollAndCallbackThreads(bool stop);
  bool HaveAtLeastOneSyncGroup() const { return true; }
  void SetAdminActive(bool active);

  __int64 GetBytesSent() const { return m_i64BytesSent.load(); }
  __int64 GetBytesReceived() const { return m_i64BytesReceived.load(); }
  int GetConnectionSequence() const { return m_nConnections.load(); }
  int GetIcon();
  CISGuidBase GetPCGuid();
  CXPC *GetPC_();
  void GetStatistics(CISSyncStatistics &download, CISSyncStatistics &upload, bool *changesPending = nullptr);
  // Passes run so far.
  int GetPassCount() const { return m_nPasses.load(); }

 private:
  void __Bind(const CISGuidBase &guid);
  void __AfterPass(CISSyncClient *client, int connections);

  CXPointerX<CXX> m_pRoot;
  CXPointerX<CISSyncClient> m_pClient;
  CLBText m_sName;
  // The device of KeepPC, and the lock that orders it against SetPC.
  std::mutex m_xKeptCrit;
  CISGuidBase m_xKept;
  // The session hook, whether the thread is in a call of it, and the end of that call; the call
  // itself runs without the lock.
  std::mutex m_xHookCrit;
  std::condition_variable m_xHookEnded;
  std::function<void()> m_fnSessionHook;
  bool m_bInHook = false;
  // The connection count of the first connected pass (thread only).
  int m_nFirstSession = 0;
  std::atomic<int> m_nConnections{0};
  std::atomic<int> m_nPasses{0};
};
