// Ordered delivery of notifications through a server's root queue, its
// notification thread and the scopes of API calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "defines.h"
#include "dllcallback.h"
#include "dllserver.h"
#include "fakeclock.h"
#include "logsink.h"

namespace {

// A client-mode server as the delivery sees it: root queue, notification thread.
class StubServer : public CDllServer {
 public:
  // Sets the root queue and the thread pointer that the server uses for delivery. The tests need
  // both before they open a scope.
  void Start() {
    m_pCallbackRoot = &m_xRoot;
    // The pointer must be in creator mode before it takes the thread, so that clearing it in Stop
    // counts as the creator letting go.
    m_xThread.SetCreator(true);
    CDllSerializeCallbackThread* t = CDllSerializeCallbackThread::NewObject(this);
    m_xThread = t;
    // Gives up the reference that came with NewObject once m_xThread holds its own. The other way
    // round, the thread object could go before it was stored.
    t->Release___();
    m_pCallbackThread = m_xThread.get();
    m_xRoot.SetServer(this);
  }
  void Stop() {
    m_xThread = nullptr;  // the creator lets the thread go: it stops
  }
  CDllSerializeCallback m_xRoot;
  CXPointerX<CDllSerializeCallbackThread> m_xThread;
};

// What one callback received. Name, state and expiry are copied out while the callback runs,
// because data is kept only as an address and may point to nothing afterwards.
struct Record {
  void* context;
  const void* handle;
  int code;
  const void* data;
  std::string name;
  int state = 0;
  time_t expiry = 0;
  uint32_t thread;
};

// Records every callback in order, notices overlapping calls, and can hold a
// callback until released or run an action inside it.
class Recorder {
 public:
  static void OnShare(void* context, TrelvoShare* share, TrelvoShareNotificationCode code, const void* data) {
    static_cast<Recorder*>(context)->On(context, share, code, data);
  }
  static void OnAccount(void* context, TrelvoAccount* account, TrelvoAccountNotificationCode code, const void* data) {
    static_cast<Recorder*>(context)->On(context, account, code, data);
  }
  void On(void* context, const void* handle, int code, const void* data) {
    // fetch_add returns the count before this entry, so anything but 0 means that another callback
    // has not yet returned.
    if (m_nInside.fetch_add(1) != 0) m_bOverlap = true;
    Record r{context, handle, code, data, "", 0, 0, GetCurrentThreadId()};
    // The range test relies on the begin, progress and end codes following one another. For these
    // codes data points to a file record, whose text is copied into a string here.
    if (code >= TVS_FILE_SYNC_BEGIN && code <= TVS_FILE_SYNC_END)
      r.name = static_cast<const TrelvoShareNotificationFileInfo*>(data)->name;
    if (code == TVS_STATE_CHANGED) {
      r.state = static_cast<const TrelvoShareNotificationState*>(data)->state;
      r.expiry = static_cast<const TrelvoShareNotificationState*>(data)->expiry;
    }
    {
      // The record is stored before any hold, so a test can read it through Records while the
      // callback is still held.
      std::unique_lock<std::mutex> lock(m_xMutex);
      m_aRecords.push_back(r);
      m_xChanged.notify_all();
      // Without HoldOn, m_bHolding is false and the wait below passes at once, even for a code
      // equal to the default 0.
      if (code == m_nHoldCode) {
        m_bHeld = true;
        m_xChanged.notify_all();
        // Waiting lets go of the mutex, so the test thread can call Records and Release meanwhile.
        m_xChanged.wait(lock, [&] { return !m_bHolding; });
      }
    }
    // Runs without the mutex, so the action may put notifications or call this recorder. The
    // callback still counts as inside, so a delivery nested in the action would show as an
    // overlap.
    if (m_fnInside && code == m_nActCode) m_fnInside();
    m_nInside.fetch_sub(1);
    std::lock_guard<std::mutex> lock(m_xMutex);
    // Added after the action and after the count went down: n ends mean n callbacks whose action
    // is over.
    m_aEnds.push_back(code);
    m_xChanged.notify_all();
  }
  // To be called before the notification is put, otherwise its callback may already have passed
  // the check.
  void HoldOn(int code) {
    std::lock_guard<std::mutex> lock(m_xMutex);
    m_nHoldCode = code;
    m_bHolding = true;
  }
  // m_bHeld is not set back, so this serves one hold for each recorder.
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(m_xMutex);
    m_xChanged.wait(lock, [&] { return m_bHeld; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_xMutex);
    m_bHolding = false;
    m_xChanged.notify_all();
  }
  // n counts from the start of the test, not from this call. There is no time limit.
  void WaitEnded(size_t n) {
    std::unique_lock<std::mutex> lock(m_xMutex);
    m_xChanged.wait(lock, [&] { return m_aEnds.size() >= n; });
  }
  // Returns a copy, so the caller can walk through it while further callbacks add records.
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(m_xMutex);
    return m_aRecords;
  }
  std::vector<int> Ends() {
    std::lock_guard<std::mutex> lock(m_xMutex);
    return m_aEnds;
  }
  std::vector<int> Codes() {
    std::vector<int> c;
    for (const Record& r : Records()) c.push_back(r.code);
    return c;
  }
  bool Overlapped() const { return m_bOverlap.load(); }

  // Read in On without the mutex, so this and m_nActCode are set before the notification that
  // triggers them is put.
  std::function<void()> m_fnInside;
  int m_nActCode = 0;

 private:
  // Guards the records, the ends and the hold flags. m_xChanged is notified when one of them
  // changes in a way that a waiter looks for.
  std::mutex m_xMutex;
  std::condition_variable m_xChanged;
  std::vector<Record> m_aRecords;
  std::vector<int> m_aEnds;
  std::atomic<int> m_nInside{0};
  std::atomic<bool> m_bOverlap{false};
  int m_nHoldCode = 0;
  bool m_bHolding = false;
  bool m_bHeld = false;
};

// The fake clock, with a short real pause in each sleep so that a draining
// scope gives the notification thread real time to finish (2 s in all for
// the 500 sleeps of a drain, enough on a loaded machine). A test whose drain
// cannot finish turns the pause off.
class PacedClock : public CFakeClock {
 public:
  int NanoSleep(const struct timespec* req, struct timespec* rem) override {
    // The fake sleep does its work first and its result is passed on; the pause only adds real
    // time.
    const int r = CFakeClock::NanoSleep(req, rem);
    if (m_bPaced) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    return r;
  }
  // Atomic because a test changes it while the notification thread is running.
  std::atomic<bool> m_bPaced{true};
};

// A started server with one share, one account and a queue for each of the two. Both queues belong
// to the same server, so their notifications meet in its root queue, and the recorder is the
// context of the callbacks.
class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    // Delivery drops what is pending while this is false, so it is set before anything can be
    // queued.
    g_bApiInitialized = true;
    m_pServer = new StubServer;
    // A counted reference is taken before Start hands the server to its thread.
    m_xHold = m_pServer;
    m_pServer->Start();
    // The tests that expect delivery on the caller's thread depend on an idle notification thread,
    // so none begins before its first wait.
    WaitForIdleThread();
    m_pShare = new CDllShare;
    m_xShare = m_pShare;
    m_pShare->m_pServer = m_pServer;
    // The handle is kept to compare with what the callbacks receive, which is the handle and not
    // the share object.
    m_pShareHandle = CDllHandle::GetHandle(Root(), m_pShare, true);
    m_pAccount = new CDllAccount;
    m_xAccount = m_pAccount;
    m_pAccount->m_pServer = m_pServer;
    CDllHandle::GetHandle(Root(), m_pAccount, true);
    m_pShareQueue = new CDllSerializeCallback(m_pServer);
    m_pAccountQueue = new CDllSerializeCallback(m_pServer);
  }
  // The queues go first, while their server still exists. The thread must then have ended before
  // the clock, the handle table and the recorder are destroyed with the fixture.
  void TearDown() override {
    delete m_pShareQueue;
    delete m_pAccountQueue;
    m_pServer->Stop();
    // The stopped thread lets the server go with its last reference.
    while (CISThreadBase::ms_lThreadsRunningCount.load() != 0) std::this_thread::yield();
    g_bApiInitialized = false;
  }
  // A made-up address with no object behind it. It serves as a value to pass on and must not be
  // dereferenced.
  CXX* Root() { return reinterpret_cast<CXX*>(uintptr_t(0x5000)); }
  void Put(int code) {
    m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TrelvoShareNotificationCode(code), nullptr);
  }
  // Puts from a thread that has no scope open, as the engine would. The join makes two calls in a
  // row put in that order.
  void PutFrom(int code) {
    std::thread([&] { Put(code); }).join();
  }
  // Waits until the notification thread has entered its first wait.
  void WaitForIdleThread() {
    for (;;) {
      // An infinite wait in the clock's list means that the thread found nothing to do and sleeps
      // until it is woken.
      const std::vector<uint32_t> waits = m_xClock.Waits();
      if (std::find(waits.begin(), waits.end(), IS_INFINITE) != waits.end()) return;
      std::this_thread::yield();
    }
  }
  void WaitForWaitCount(size_t count) {
    while (m_xClock.WaitCount() < count) std::this_thread::yield();
  }

  // Declared first, so it is built before the server's thread can use it and destroyed after the
  // other members.
  PacedClock m_xClock;
  CDllHandle m_xTable;
  StubServer* m_pServer = nullptr;
  CXPointer<CDllServer> m_xHold;
  CDllShare* m_pShare = nullptr;
  CXPointer<CDllShare> m_xShare;
  const TrelvoShare* m_pShareHandle = nullptr;
  CDllAccount* m_pAccount = nullptr;
  CXPointer<CDllAccount> m_xAccount;
  CDllSerializeCallback* m_pShareQueue = nullptr;
  CDllSerializeCallback* m_pAccountQueue = nullptr;
  Recorder m_xRec;
};

}  // namespace

TEST_F(Delivery, EngineAndApiNotificationsArriveInPutOrderOneAtATime) {
  PutFrom(TVS_SYNC_BEGIN);
  PutFrom(TVS_SYNC_END);
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_SHARE_STARTED);
  }
  // The first two may be delivered by the notification thread, so the test counts finished
  // callbacks and does not rely on the end of the scope.
  m_xRec.WaitEnded(3);
  EXPECT_EQ(m_xRec.Codes(), (std::vector<int>{TVS_SYNC_BEGIN, TVS_SYNC_END, TVS_SHARE_STARTED}));
  EXPECT_FALSE(m_xRec.Overlapped());
  for (const Record& r : m_xRec.Records()) {
    EXPECT_EQ(r.handle, m_pShareHandle);
    EXPECT_EQ(r.context, &m_xRec);
  }
}

TEST_F(Delivery, AScopeWithAnIdleNotificationThreadDeliversOnTheCallersThreadBeforeItEnds) {
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_SHARE_OPENED);
  }
  // There is no wait here on purpose: the callback must have returned by the time the scope's
  // destructor has.
  ASSERT_EQ(m_xRec.Ends().size(), 1u);
  EXPECT_EQ(m_xRec.Records()[0].thread, GetCurrentThreadId());
}

TEST_F(Delivery, AScopeOpenedMidDeliveryLeavesTheNextNotificationToTheNotificationThreadAndWaitsForIt) {
  // The hold keeps the notification thread inside the first callback while the scope is opened and
  // the second notification is put.
  m_xRec.HoldOn(TVS_SYNC_BEGIN);
  PutFrom(TVS_SYNC_BEGIN);
  m_xRec.WaitHeld();
  const uint32_t notifier = m_xRec.Records()[0].thread;
  ASSERT_NE(notifier, GetCurrentThreadId());
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_NAME_CHANGED);
    // Must come before the scope closes, because its end waits for the held callback and would
    // otherwise use up its whole bound.
    m_xRec.Release();
  }
  // Both callbacks have ended without a WaitEnded, which shows that the closing scope waited for
  // the other thread.
  ASSERT_EQ(m_xRec.Ends().size(), 2u);
  EXPECT_EQ(m_xRec.Records()[1].code, TVS_NAME_CHANGED);
  EXPECT_EQ(m_xRec.Records()[1].thread, notifier);
}

TEST_F(Delivery, AnApiCallFromACallbackDoesNotWaitForItselfAndItsNotificationFollows) {
  m_xRec.m_nActCode = TVS_SYNC_BEGIN;
  m_xRec.m_fnInside = [&] {
    CDllCallbackManager scope(m_pServer);  // on the notification thread: does nothing
    // Another code than m_nActCode, so the action does not run again in the second callback.
    Put(TVS_SYNC_END);
  };
  PutFrom(TVS_SYNC_BEGIN);
  m_xRec.WaitEnded(2);
  // The end of the first comes before that of the second, so the notification put inside waited
  // until its callback had returned.
  EXPECT_EQ(m_xRec.Ends(), (std::vector<int>{TVS_SYNC_BEGIN, TVS_SYNC_END}));
  EXPECT_EQ(m_xRec.Records()[1].thread, m_xRec.Records()[0].thread);
  EXPECT_FALSE(m_xRec.Overlapped());
}

TEST_F(Delivery, NothingIsQueuedForANullCallbackOrAWrongCodeForTheForm) {
  // The open scope keeps the notification thread from taking items, so the pending count shows
  // exactly what was queued.
  CDllCallbackManager scope(m_pServer);
  // A null callback is an ordinary case and is dropped without an assertion; the wrong codes below
  // assert as well.
  m_pShareQueue->AddCallback(m_pShare, nullptr, &m_xRec, TVS_SYNC_BEGIN, nullptr);
  m_pAccountQueue->AddCallback(m_pAccount, nullptr, &m_xRec, TVA_DELETED, nullptr);
  EXPECT_EQ(m_pServer->m_xRoot.GetPendingCount(), 0);
  struct Case {
    const char* what;
    std::function<void()> put;
  } cases[] = {
      {"state code as plain data",
       [&] { m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_STATE_CHANGED, nullptr); }},
      {"reserved code",
       [&] {
         m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_NOTIFICATION_LOST__NOT_USED, nullptr);
       }},
      {"type form with another code",
       [&] {
         ESyncType t = ESyncType_Full;
         m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_NAME_CHANGED, t);
       }},
      {"share list code as plain account data",
       [&] { m_pAccountQueue->AddCallback(m_pAccount, &Recorder::OnAccount, &m_xRec, TVA_SHARE_ADDED, nullptr); }},
  };
  for (const Case& c : cases) {
    // A new probe for each case, so that the count of 1 belongs to this put alone.
    CAssertProbe probe;
    c.put();
    EXPECT_EQ(probe.Count(), 1) << c.what;
    EXPECT_EQ(m_pServer->m_xRoot.GetPendingCount(), 0) << c.what;
  }
}

TEST_F(Delivery, StoppedOrFinalisedDeliveryDropsWhatIsPending) {
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_SYNC_BEGIN);
    Put(TVS_SYNC_END);
    // Both items are still pending here, since the scope has not ended; its end must then deliver
    // neither.
    scope.StopAllCallbacks();
  }
  EXPECT_EQ(m_pServer->m_xRoot.GetPendingCount(), 0);
  EXPECT_TRUE(m_xRec.Records().empty());
  // Stopping leaves this flag set. It is cleared so that the second half can queue again and tests
  // the other reason for dropping.
  m_pServer->m_xRoot.m_bStopped = false;
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_SYNC_BEGIN);
    // Cleared after the put, so the item is already queued when the scope's end finds the API
    // finalised.
    g_bApiInitialized = false;
  }
  EXPECT_EQ(m_pServer->m_xRoot.GetPendingCount(), 0);
  EXPECT_TRUE(m_xRec.Records().empty());
}

TEST_F(Delivery, EachCodeCarriesItsOwnDataThatOutlivesItsSource) {
  // Any two identifiers will do here, as the test looks only at how their handles travel.
  TrelvoGUID* owner = CDllHandle::GetHandle(CISGuidBase(EObjectType_Summarypath));
  TrelvoGUID* shareGuid = CDllHandle::GetHandle(CISGuidBase(EObjectType_Invalid));
  {
    CDllCallbackManager scope(m_pServer);
    ESyncType type = ESyncType_NewChanged;
    m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_TYPE_CHANGED, type);
    m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_STATE_CHANGED, EStatus_Active, 0);
    {
      std::string path = "docs/a.txt";
      TrelvoShareNotificationFileInfo info{path.c_str(), 1, 1000, 500};
      m_pShareQueue->AddCallback(m_pShare, &Recorder::OnShare, &m_xRec, TVS_FILE_SYNC_PROGRESS, &info);
      // Same length, so the text is overwritten in place. The queued record must hold its own copy
      // to arrive as docs/a.txt.
      path.assign(path.size(), 'x');  // the transfer's own text changes and goes
    }
    m_pAccountQueue->AddCallback(m_pAccount, &Recorder::OnAccount, &m_xRec, TVA_SHARE_ADDED, owner, shareGuid);
  }
  const std::vector<Record> r = m_xRec.Records();
  ASSERT_EQ(r.size(), 4u);
  // The type travels as the pointer value itself, so a receiver must not read through it.
  EXPECT_EQ(r[0].data, reinterpret_cast<const void*>(intptr_t(770)));
  EXPECT_EQ(r[1].state, 1);
  // The expiry was put as 0 and arrives as -1.
  EXPECT_EQ(r[1].expiry, time_t(-1));
  EXPECT_EQ(r[2].name, "docs/a.txt");
  EXPECT_EQ(r[3].handle, m_pAccount->m_pHandle);
  const TrelvoGUID* const* pair = static_cast<const TrelvoGUID* const*>(r[3].data);
  EXPECT_EQ(r[3].code, TVA_SHARE_ADDED);
  (void)pair;  // valid during the callback only; the handles themselves stay
  EXPECT_EQ(CDllHandle::GetHandleType(owner), TVH_GUID);
}

TEST_F(Delivery, AQueuedItemKeepsItsHandleValidUntilItIsGone) {
  // Holding the entry itself lets the test read its count after the handle has been deleted.
  CXPointer<CDllHandleItem> entry = CDllHandle::__FindObject(m_pShareHandle);
  {
    CDllCallbackManager scope(m_pServer);
    Put(TVS_SYNC_BEGIN);
    EXPECT_EQ(entry->GetQueuedCount(), 1);
    // The handle is deleted while an item is queued. It still resolves until that item is gone, so
    // the callback gets a valid handle.
    CDllHandle::DeleteHandle(m_pShareHandle);
    EXPECT_TRUE(CDllHandle::GetShare(m_pShareHandle));
  }
  EXPECT_EQ(entry->GetQueuedCount(), 0);
  EXPECT_FALSE(CDllHandle::GetShare(m_pShareHandle));
  EXPECT_EQ(m_xRec.Records().size(), 1u);
}

// Uses no fixture, because a plain CDllServer on which Start was not run has no root queue.
TEST(DeliveryScope, AScopeOnAServerWithoutRootQueueOnlyLogs) {
  CLogSink log;
  CXPointer<CDllServer> server(new CDllServer);
  { CDllCallbackManager scope(server.get()); }
  EXPECT_TRUE(log.Logged(0, "Server was shut down while connections were active\n"));
}

TEST_F(Delivery, ADrainThatNeverGetsATurnGivesUpAndAMissedWakeUpIsRecoveredByTheNotificationThread) {
  PacedClock& clock = m_xClock;
  CLogSink log;
  CAssertProbe probe;
  CDllSerializeCallback& root = m_pServer->m_xRoot;
  // Another runner that took its last empty look before the put below: the drain waits its
  // whole bound whatever the pace.
  root.m_lRunnerCount = 1;
  // The drain cannot succeed here, so real pauses would only make the test slower.
  clock.m_bPaced = false;
  {
    CDllCallbackManager scope(m_pServer);
    // Read before the put, so that the wait below sees a wait begun after it.
    const size_t before = clock.WaitCount();
    PutFrom(TVS_SYNC_BEGIN);
    // The notification thread saw the put while the scope is open and waits again.
    WaitForWaitCount(before + 1);
  }
  EXPECT_TRUE(log.Logged(0, "Timeout in Callback\n"));
  EXPECT_GE(probe.Count(), 1);
  // One sleep for each attempt: the drain used its full bound and then gave up.
  EXPECT_EQ(clock.Sleeps().size(), size_t(CDllCallbackManager::mc_nDrainAttempts));
  EXPECT_TRUE(m_xRec.Records().empty());
  // The closing scope woke the thread, which finds the runner busy and polls again in 100 ms.
  for (;;) {
    const std::vector<uint32_t> waits = clock.Waits();
    if (!waits.empty() && waits.back() == 100u) break;
    std::this_thread::yield();
  }
  // The runner is freed before the clock moves, so the poll that wakes at 100 ms finds its turn.
  root.m_lRunnerCount = 0;
  clock.Advance(100);
  m_xRec.WaitEnded(1);
  // The scope has long ended, so only the notification thread can have delivered the item.
  EXPECT_NE(m_xRec.Records()[0].thread, GetCurrentThreadId());
}
