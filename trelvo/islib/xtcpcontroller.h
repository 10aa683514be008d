// Schedules connection items: an item gets a pass of Process from a worker of
// its controller whenever it is due (its socket readable, a request signalled, or
// work left by its last pass), and at least once a second; between passes it is
// parked, and nothing runs for it. The pool of workers grows by at most one every
// 2 s while items wait, up to the controller's limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
    // The longest wait of the controller and of a parked item.
    mc_nIdleMs = 1000,
    // How long a worker waits on the item it just passed for the peer's next bytes before parking it.
    mc_nLingerMs = 2,
    // The first part of it spent looking without sleeping, in microseconds: about a loopback round trip.
    mc_nLingerSpinUs = 100,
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
  // Holds the item until its socket is readable, its state event fd is signalled or
  // the idle time passed, then hands it to the workers.
  void Park(CXTcpItem* item);
  int GetParkedCount();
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
  // The parking thread: waits on every parked item at once.
  void __ParkingThread();
  // Ends parking: every parked item goes back to the item queue, later ones too.
  void __UnparkAll();
  void __StopParking();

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
  std::mutex m_xParkLock;
  // Each parked item with the clock time (ms) of its idle pass.
  std::vector<std::pair<CXPointer<CXTcpItem>, int64_t>> m_aParked;
  // Until the parking thread runs, and again from the stop on, Park hands items back at once.
  bool m_bParkingClosed = true;
  bool m_bParkingStop = false;
  int m_nParkWakeFd = -1;
  // Signalled whenever the parking or the controller thread hands items to the workers: it ends
  // a worker's wait on the item it just passed, so that the other items do not wait for it.
  int m_nReadyWakeFd = -1;
  // Hands the item to the workers and signals the ready fd.
  void __PutReady(CXTcpItem* item);
  std::thread m_xParking;
};
