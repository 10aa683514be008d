// Schedules connection items: every item gets one pass of Process about every
// 2 ms from a worker of its controller; the pool of workers grows by at most
// one every 2 s while items wait, up to the controller's limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "isthreadbase.h"
#include "xevent.h"
#include "xpointer.h"
#include "xqueue.h"

class CXTcpController;
class CXTcpItem;
class CXX;

class CXTcpProcessThread : public CISThreadBase {
 public:
  explicit CXTcpProcessThread(CXTcpController* controller);
  ~CXTcpProcessThread() override;
  const char* GetObjectName() const override;
  static CXPointer<CXTcpProcessThread> NewObject(CXTcpController* controller);
  int MainThread() override;
  void ReleasedByCreator() override;
  // Asks the worker to stop without waiting for it.
  void RequestStop();
  int GetWaitTime() const { return m_nWaitTime.load(); }

 private:
  std::atomic<int> m_nWaitTime{10000};
  CXPointer<CXTcpController> m_pController;
};

class CXTcpController : public CISThreadBase {
 public:
  enum : int {
    mc_nCycleMs = 2,
    mc_nGrowthMs = 2000,
    mc_nMinLimit = 3,
    mc_nMaxLimit = 2000,
    mc_nMaxInitial = 100,
    // How long the shutdown waits for each worker to end.
    mc_nWorkerJoinMs = 5000,
  };

  explicit CXTcpController(CXX* root);
  ~CXTcpController() override;
  const char* GetObjectName() const override;
  // Constructs the controller and starts its thread.
  static CXPointer<CXTcpController> NewObject(CXX* root);

  // Appends the item to the item queue, which wakes the controller.
  void AddItem(CXTcpItem* item);
  // Wakes the controller; the item is not touched.
  void Process(CXTcpItem* item);
  int MainThread() override;
  void ReleasedByCreator() override;
  // Starts one worker when n items wait for workers and the rule allows it.
  void __StartThreadIfNeeded(int n);

  int GetInitialWorkers() const { return m_nInitialWorkers; }
  int GetWorkerLimit() const { return m_nWorkerLimit; }
  int GetWorkersStarted() const { return m_nWorkersStarted.load(); }
  int GetLargestReadyQueue() const { return m_nLargestReady.load(); }
  int GetItemCount() const { return m_xItems.GetCount() + m_xReady.GetCount(); }
  bool IsServerStore() const { return m_bServer; }
  CXX* GetRoot() const { return m_pRoot; }

  static std::atomic<int32_t> ms_lInstanceCounter;

 private:
  friend class CXTcpProcessThread;
  void __RefreshNow();
  void __StartWorker();
  void __Shutdown();

  CXQueue<CXTcpItem> m_xItems;
  CXQueue<CXTcpItem> m_xReady;
  CXQueue<CXTcpProcessThread> m_xThreads;
  CXEvent m_xWorkEvent;
  std::atomic<int> m_nLargestReady{0};
  bool m_bServer = false;
  int m_nInitialWorkers = 1;
  int m_nWorkerLimit = 5;
  std::atomic<int> m_nWorkersStarted{0};
  // Times in ms of the library clock.
  int64_t m_i64NextWorkerStart = INT64_MIN;
  std::atomic<int64_t> m_i64Now{0};
  CXX* m_pRoot;
};
