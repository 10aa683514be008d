#include "xtcpcontroller.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <memory>
#include <vector>

#include "defines.h"
#include "isclock.h"
#include "issynccommon.h"
#include "tracer.h"
#include "xsettings.h"
#include "xtcpitem.h"
#include "xx.h"

std::atomic<int32_t> CXTcpController::ms_lInstanceCounter{0};

namespace {
// The controller whose worker runs on this thread, if any.
thread_local const CXTcpController* tl_pWorkerOf = nullptr;

void Signal(int fd) {
  const uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Already signalled: the counter is at its limit.
  }
}

void Drain(int fd) {
  uint64_t count = 0;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
    // Nothing was signalled.
  }
}
}  // namespace

// ---- worker --------------------------------------------------------------------------

CXTcpProcessThread::CXTcpProcessThread(CXTcpController* controller) : m_pController(controller) {}

CXTcpProcessThread::~CXTcpProcessThread() = default;

const char* CXTcpProcessThread::GetObjectName() const {
  return "virtual const char *CXTcpProcessThread::GetObjectName() const";
}

CXPointer<CXTcpProcessThread> CXTcpProcessThread::NewObject(CXTcpController* controller) {
  CXPointer<CXTcpProcessThread> p(new CXTcpProcessThread(controller));
  p->StartThread();
  return p;
}

void CXTcpProcessThread::RequestStop() {
  m_nWaitTime = 100;
  m_bStopRequested = true;
}

void CXTcpProcessThread::ReleasedByCreator() {
  RequestStop();
  // Wake a waiting worker before the grace period, not after it.
  if (m_pController) m_pController->m_xWorkEvent.SetEvent();
  CISThreadBase::ReleasedByCreator();
  if (m_pController) m_pController->m_xWorkEvent.SetEvent();
}

int CXTcpProcessThread::MainThread() {
  CXTcpController* c = m_pController.get();
  if (!c) return 0;
  tl_pWorkerOf = c;
  while (!IsStopRequested()) {
    CXPointer<CXTcpItem> item = c->m_xReady.PickFirst();
    if (item) {
      bool open = item->Process();
      // Work left and no other item waiting: the next pass at once, on this worker. An item that waits for
      // its peer stays here a little while no other item waits, so that an answer coming within a round trip
      // of the loopback is taken by the thread already awake instead of through the parking thread; an item
      // handed to the workers meanwhile ends that wait, so that it is not held up by this item's peer.
      for (;;) {
        // A hand-over from before this look is seen by the empty queue; a later one by the ready fd.
        Drain(c->m_nReadyWakeFd);
        if (!open || !c->m_xReady.IsEmpty() || IsStopRequested()) break;
        if (!item->IsPassDue() &&
            !item->WaitForWork(CXTcpController::mc_nLingerMs, CXTcpController::mc_nLingerSpinUs, c->m_nReadyWakeFd))
          break;
        open = item->Process();
      }
      if (open) {
        if (item->IsPassDue())
          c->AddItem(item.get());
        else
          c->Park(item.get());
      }
      continue;
    }
    c->m_xWorkEvent.WaitForEvent(DWORD(m_nWaitTime.load()));
  }
  // Drain: every item met is closed and passed until its socket is gone.
  for (;;) {
    CXPointer<CXTcpItem> item = c->m_xReady.PickFirst();
    if (!item) item = c->m_xItems.PickFirst();
    if (!item) break;
    item->CloseConnection();
    if (item->Process()) c->AddItem(item.get());
  }
  // The next stopped worker wakes, whoever took the last signal.
  c->m_xWorkEvent.SetEvent();
  return 0;
}

// ---- controller ----------------------------------------------------------------------

CXTcpController::CXTcpController(CXX* root) : m_xItems(&m_xWakeEvent), m_xReady(&m_xWorkEvent), m_pRoot(root) {
  ms_lInstanceCounter.fetch_add(1);
  m_bServer = root != nullptr && root->GetStorage() == EStorage_Server;
  if (m_bServer) {
    CXSettings* settings = root->GetSettings();
    int initial = settings ? settings->GetServerDefaultThreads() : 0;
    int limit = settings ? settings->GetServerMaxThreads() : 10;
    if (initial < 0) initial = 0;
    if (initial > mc_nMaxInitial) initial = mc_nMaxInitial;
    m_nInitialWorkers = initial;
    m_nWorkerLimit = limit;
  }
  if (m_nWorkerLimit < mc_nMinLimit) m_nWorkerLimit = mc_nMinLimit;
  if (m_nWorkerLimit > mc_nMaxLimit) m_nWorkerLimit = mc_nMaxLimit;
  if (m_nInitialWorkers > m_nWorkerLimit) m_nInitialWorkers = m_nWorkerLimit;
  m_nParkWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_nReadyWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  __RefreshNow();
}

CXTcpController::~CXTcpController() {
  m_xItems.ClearQueue();
  m_xReady.ClearQueue();
  m_xThreads.ClearQueue();
  __StopParking();
  m_aParked.clear();
  if (m_nParkWakeFd >= 0) close(m_nParkWakeFd);
  if (m_nReadyWakeFd >= 0) close(m_nReadyWakeFd);
  ms_lInstanceCounter.fetch_sub(1);
}

const char* CXTcpController::GetObjectName() const {
  return "virtual const char *CXTcpController::GetObjectName() const";
}

CXPointer<CXTcpController> CXTcpController::NewObject(CXX* root) {
  CXPointer<CXTcpController> p(new CXTcpController(root));
  p->StartThread();
  return p;
}

void CXTcpController::__RefreshNow() { m_i64Now = int64_t(CISClock::Get().MonotonicMs()); }

void CXTcpController::AddItem(CXTcpItem* item) {
  __RefreshNow();
  m_xItems.PutLast(item);
}

void CXTcpController::Process(CXTcpItem*) { m_xWakeEvent.SetEvent(); }

void CXTcpController::__PutReady(CXTcpItem* item) {
  m_xReady.PutLast(item);
  Signal(m_nReadyWakeFd);
}

void CXTcpController::Park(CXTcpItem* item) {
  {
    std::lock_guard<std::mutex> lock(m_xParkLock);
    if (!m_bParkingClosed && m_nParkWakeFd >= 0) {
      m_aParked.emplace_back(CXPointer<CXTcpItem>(item), int64_t(CISClock::Get().MonotonicMs()) + mc_nIdleMs);
      Signal(m_nParkWakeFd);
      return;
    }
  }
  AddItem(item);
}

int CXTcpController::GetParkedCount() {
  std::lock_guard<std::mutex> lock(m_xParkLock);
  return int(m_aParked.size());
}

void CXTcpController::__ParkingThread() {
  std::vector<std::pair<CXPointer<CXTcpItem>, int64_t>> parked;
  std::vector<struct pollfd> fds;
  std::vector<size_t> owner;
  std::vector<CXPointer<CXTcpItem>> due;
  for (;;) {
    parked.clear();
    {
      std::lock_guard<std::mutex> lock(m_xParkLock);
      if (m_bParkingStop) break;
      parked = m_aParked;
    }
    fds.assign(1, {m_nParkWakeFd, POLLIN, 0});
    owner.assign(1, SIZE_MAX);
    const int64_t now = int64_t(CISClock::Get().MonotonicMs());
    int64_t wait = mc_nIdleMs;
    for (size_t i = 0; i < parked.size(); ++i) {
      wait = std::min(wait, std::max<int64_t>(0, parked[i].second - now));
      fds.push_back({parked[i].first->GetStateEventFd(), POLLIN, 0});
      owner.push_back(i);
      const int socket = parked[i].first->GetWaitSocket();
      if (socket > 0) {
        fds.push_back({socket, POLLIN, 0});
        owner.push_back(i);
      }
    }
    CISClock::Get().Poll(fds.data(), fds.size(), int(wait));
    uint64_t count = 0;
    if (read(m_nParkWakeFd, &count, sizeof count) < 0) {
      // Nothing was signalled.
    }
    std::vector<bool> ready(parked.size(), false);
    const int64_t later = int64_t(CISClock::Get().MonotonicMs());
    for (size_t i = 0; i < parked.size(); ++i) ready[i] = parked[i].second <= later;
    for (size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents != 0) ready[owner[k]] = true;
    due.clear();
    {
      // Only those still parked: the stop may have taken them meanwhile.
      std::lock_guard<std::mutex> lock(m_xParkLock);
      for (size_t i = 0; i < parked.size(); ++i) {
        if (!ready[i]) continue;
        auto it = std::find_if(m_aParked.begin(), m_aParked.end(),
                               [&](const auto& p) { return p.first.get() == parked[i].first.get(); });
        if (it == m_aParked.end()) continue;
        due.push_back(it->first);
        m_aParked.erase(it);
      }
    }
    // Straight to the workers; with more than one waiting the controller looks at the pool.
    for (CXPointer<CXTcpItem>& item : due) __PutReady(item.get());
    if (m_xReady.GetCount() > 1) m_xWakeEvent.SetEvent();
  }
}

void CXTcpController::__UnparkAll() {
  std::vector<std::pair<CXPointer<CXTcpItem>, int64_t>> parked;
  {
    std::lock_guard<std::mutex> lock(m_xParkLock);
    m_bParkingClosed = true;
    parked.swap(m_aParked);
  }
  for (auto& p : parked) m_xItems.PutLast(p.first.get());
}

void CXTcpController::__StopParking() {
  {
    std::lock_guard<std::mutex> lock(m_xParkLock);
    m_bParkingStop = true;
    m_bParkingClosed = true;
  }
  Signal(m_nParkWakeFd);
  if (!m_xParking.joinable()) return;
  if (m_xParking.get_id() == std::this_thread::get_id())
    m_xParking.detach();
  else
    m_xParking.join();
}

void CXTcpController::__StartWorker() {
  // Counted before it runs: its first passes never meet a count without it.
  m_nWorkersStarted.fetch_add(1);
  CXPointer<CXTcpProcessThread> worker = CXTcpProcessThread::NewObject(this);
  worker->AddRef_Creator();
  m_xThreads.PutLast(worker.get());
}

void CXTcpController::__StartThreadIfNeeded(int n) {
  __RefreshNow();
  if (n < 50 && m_nWorkersStarted.load() >= (n + 4) / 4) return;
  if (m_i64Now.load() <= m_i64NextWorkerStart) return;
  m_nLargestReady = n;
  __StartWorker();
  __RefreshNow();
  m_i64NextWorkerStart = m_i64Now.load() + mc_nGrowthMs;
}

int CXTcpController::MainThread() {
  if (m_nParkWakeFd >= 0) {
    std::lock_guard<std::mutex> lock(m_xParkLock);
    if (!m_bParkingStop) {
      m_xParking = std::thread([this] { __ParkingThread(); });
      m_bParkingClosed = false;
    }
  }
  for (int i = 0; i < m_nInitialWorkers; ++i) __StartWorker();
  if (m_nInitialWorkers > 0) m_i64NextWorkerStart = m_i64Now.load() + mc_nGrowthMs;
  for (;;) {
    __RefreshNow();
    // Once stopping, cycles do not wait: the items left are closed at once. Else every
    // hand-back wakes the controller; the time-out is the idle fallback.
    if (IsStopRequested())
      sched_yield();
    else
      m_xWakeEvent.WaitForEvent(mc_nIdleMs);
    __RefreshNow();
    const bool running = IsRunning() && !IsStopRequested();
    if (!running) __UnparkAll();
    // The items present now; those handed back meanwhile wait for the next cycle.
    const int count = m_xItems.GetCount();
    bool met = false;
    for (int i = 0; i < count; ++i) {
      CXPointer<CXTcpItem> item = m_xItems.PickFirst();
      if (!item) break;
      met = true;
      if (!running) item->CloseConnection();
      __PutReady(item.get());
      const int ready = m_xReady.GetCount();
      if (ready > m_nLargestReady.load()) m_nLargestReady = ready;
      if (m_nWorkersStarted.load() < m_nWorkerLimit && m_i64Now.load() > m_i64NextWorkerStart)
        __StartThreadIfNeeded(ready);
    }
    // Items handed to the workers by the parking thread count for the pool too.
    if (running && m_nWorkersStarted.load() < m_nWorkerLimit && m_i64Now.load() > m_i64NextWorkerStart &&
        !m_xReady.IsEmpty())
      __StartThreadIfNeeded(m_xReady.GetCount());
    // Stopping: end once no item is left anywhere.
    if (!running && !met && m_xReady.IsEmpty()) break;
    if (!running && !met && m_nWorkersStarted.load() == 0) {
      // Nobody would pass the ready items: close them here.
      while (CXPointer<CXTcpItem> item = m_xReady.PickFirst()) {
        item->CloseConnection();
        if (item->Process()) m_xItems.PutLast(item.get());
      }
    }
  }
  __Shutdown();
  return 0;
}

void CXTcpController::__Shutdown() {
  __StopParking();
  std::vector<CXPointer<CXTcpProcessThread>> workers;
  while (CXPointer<CXTcpProcessThread> w = m_xThreads.PickFirst()) workers.push_back(w);
  for (auto& w : workers) w->RequestStop();
  // Each worker that ends wakes the next; this starts the chain.
  m_xWorkEvent.SetEvent();
  for (auto& w : workers) {
    // Gone, not only out of its loop: its thread no longer touches this controller.
    const std::shared_ptr<CISThreadExit> exit = w->GetThreadExit();
    if (exit && !exit->WaitFor(mc_nWorkerJoinMs))
      CISSyncCommon::LoggerStatic(0, "Worker thread %u did not end\n", w->GetWorkerThreadId());
    w->Release_Creator();
  }
  m_xItems.ClearQueue();
  if (m_bServer)
    CISSyncCommon::LoggerStatic(3, "Controller threads: %d started    %d allowed    %d maxqueue\n",
                                m_nWorkersStarted.load(), m_nWorkerLimit, m_nLargestReady.load());
}

void CXTcpController::ReleasedByCreator() {
  CISThreadBase::ReleasedByCreator();
  // Joined, so that no thread of this controller runs once its owner let go;
  // not from the controller's own threads, which would wait for themselves.
  if (m_bThreadStarted && IsRunning() && GetWorkerThreadId() != GetCurrentThreadId() && tl_pWorkerOf != this &&
      !m_xEndedEvent.WaitForEvent(mc_nWorkerJoinMs) && IsRunning())
    CISSyncCommon::LoggerStatic(0, "Controller thread %u did not end\n", GetWorkerThreadId());
  if (!m_bThreadStarted) {
    // Never ran: close what was queued and stop the workers started.
    while (CXPointer<CXTcpItem> item = m_xItems.PickFirst()) item->CloseConnection();
    m_xReady.ClearQueue();
    __Shutdown();
  }
}
