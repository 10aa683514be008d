/*
 * Runs threads and run loops on one virtual clock, which moves only while no counted thread is
 * busy. A thread is counted on first use, or by whoever starts it, and gives up its count while it
 * waits, joins or blocks. At a count of zero the clock jumps to the nearest deadline and wakes the
 * waiters. Sources queue events with due times; a run loop serves the due ones of its mode,
 * earliest first, and otherwise waits on the clock. The clock's mutex also guards loops and
 * sources, and event functions run with it released.
 */
#include "macos/runloop.h"

#include <algorithm>
#include <limits>
#include <map>

namespace macos {
namespace {

// Taken during static initialization, so the thread that runs it counts as the main one.
const std::thread::id gMainThread = std::this_thread::get_id();
// Guarded by the clock's mutex; breaks ties between events due at the same time, in order of
// posting.
uint64_t gEventOrder = 0;

// Registers the thread with the clock on first use and removes it when the thread ends.
struct Registration {
  bool attached = false;
  ~Registration() {
    if (attached) Clock::instance().detachCurrent();
  }
};
thread_local Registration tRegistration;
thread_local bool tPreRegistered = false;
thread_local int tBlockingDepth = 0;
thread_local int tPoolDepth = 0;

void ensureAttached() {
  if (tRegistration.attached) return;
  tRegistration.attached = true;
  if (tPreRegistered) return;  // counted as busy by the thread that started it
  Clock::instance().attachCurrent();
}

}  // namespace

Clock& Clock::instance() {
  static Clock* clock = new Clock;  // outlives thread-local registrations at exit
  return *clock;
}

double Clock::now() const {
  std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(m_mutex));
  return m_now;
}

void Clock::attachCurrent() {
  std::lock_guard<std::mutex> hold(m_mutex);
  ++m_busy;
}

// The leaving thread may have been the last busy one, so the clock has to be advanced here or the
// waiters would sleep on.
void Clock::detachCurrent() {
  std::lock_guard<std::mutex> hold(m_mutex);
  --m_busy;
  advanceLocked();
}

void Clock::preRegister() {
  std::lock_guard<std::mutex> hold(m_mutex);
  ++m_busy;
}

// The new generation number lets a run loop notice a change made between its last look at the
// sources and its wait.
void Clock::notifyLocked() {
  ++m_generation;
  m_cv.notify_all();
}

// Needs the mutex held. With now at 0 and waiters at 2 and 5, time moves to 2 and no further until
// the first waiter has left the list.
void Clock::advanceLocked() {
  if (m_busy > 0 || m_waiters.empty()) return;
  double next = std::numeric_limits<double>::infinity();
  for (const Waiter& w : m_waiters) {
    if (w.ready && (*w.ready)()) return;  // about to wake without time passing
    next = std::min(next, w.deadline);
  }
  // A deadline already reached belongs to a waiter that has yet to wake, so time stands still for
  // it. Infinite deadlines never move the clock.
  if (next > m_now && next != std::numeric_limits<double>::infinity()) {
    m_now = next;
    m_cv.notify_all();
  }
}

// Returns true when ready() holds, false when the deadline comes first. The predicate runs with
// the mutex held, also on other threads through advanceLocked, so it must not lock the clock
// itself.
bool Clock::waitUntil(double deadline, const std::function<bool()>& ready) {
  ensureAttached();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (ready()) return true;
  --m_busy;
  auto slot = m_waiters.insert(m_waiters.end(), Waiter{deadline, &ready});
  bool result = false;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (m_now >= deadline) break;
    advanceLocked();
    // advanceLocked may just have reached this very deadline, and its notification came before
    // this thread was waiting, so the check is repeated.
    if (m_now >= deadline) break;
    m_cv.wait(lock);
  }
  m_waiters.erase(slot);
  ++m_busy;
  return result;
}

// For waits the clock can't see, such as a thread join. The thread gives up its busy count, and
// its infinite deadline leaves the choice of the next time to others.
Clock::Blocking::Blocking() {
  ensureAttached();
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.m_mutex);
  --c.m_busy;
  m_slot = c.m_waiters.insert(c.m_waiters.end(), Waiter{std::numeric_limits<double>::infinity(), nullptr});
  ++tBlockingDepth;
  c.advanceLocked();
}

Clock::Blocking::~Blocking() {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.m_mutex);
  c.m_waiters.erase(m_slot);
  --tBlockingDepth;
  ++c.m_busy;
}

// Only a thread's outermost pool acts. It counts a thread the clock doesn't know, or one inside a
// Blocking scope, as busy, so that time stands still while the pool lives.
AutoreleasePool::AutoreleasePool() {
  if (tPoolDepth++ > 0) return;
  if (std::this_thread::get_id() == gMainThread) ensureAttached();  // the main thread stays known
  if (!tRegistration.attached) {
    m_hold = Hold::Attached;
    ensureAttached();
  } else if (tBlockingDepth > 0) {
    m_hold = Hold::Lifted;
    Clock::instance().attachCurrent();
  }
}

AutoreleasePool::~AutoreleasePool() {
  --tPoolDepth;
  if (m_hold == Hold::None) return;
  // Cleared so that the end of the thread doesn't lower the count a second time, and a later pool
  // attaches again.
  if (m_hold == Hold::Attached) tRegistration.attached = false;
  Clock::instance().detachCurrent();
}

void sleepFor(double seconds) {
  Clock& c = Clock::instance();
  double deadline = c.now() + std::max(seconds, 0.0);
  c.waitUntil(deadline, [] { return false; });
}

// Counts the new thread before it exists; otherwise time could pass between its creation and its
// first step.
Thread::Thread(std::function<void()> body) {
  Clock::instance().preRegister();
  m_thread = std::thread([body = std::move(body)] {
    tPreRegistered = true;
    ensureAttached();
    body();
  });
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!m_thread.joinable()) return;
  // Without this the joining thread would stay busy, and a worker in sleepFor would never see its
  // deadline.
  Clock::Blocking blocking;
  m_thread.join();
}

// A negative delay counts as zero, and posts to an invalidated source are dropped. The source
// needs no loop yet: events stay queued until one serves them.
void RunLoopSource::post(std::function<void()> fn, double delaySeconds) {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.mutex());
  if (m_invalid) return;
  double due = c.m_now + std::max(delaySeconds, 0.0);
  m_events.push_back(Event{due, ++gEventOrder, std::move(fn)});
  c.notifyLocked();
}

void RunLoopSource::invalidate() {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.mutex());
  m_invalid = true;
  m_events.clear();
  c.notifyLocked();
}

bool RunLoopSource::valid() const {
  std::lock_guard<std::mutex> hold(Clock::instance().mutex());
  return !m_invalid;
}

RunLoop& RunLoop::current() {
  ensureAttached();
  thread_local std::unique_ptr<RunLoop> loop;
  if (!loop) {
    // The main thread's own slot stays empty, so it gets the same loop here as other threads reach
    // through main().
    if (std::this_thread::get_id() == gMainThread) return main();
    loop.reset(new RunLoop);
    loop->m_owner = std::this_thread::get_id();
  }
  return *loop;
}

RunLoop& RunLoop::main() {
  static RunLoop* loop = [] {
    auto* l = new RunLoop;
    l->m_owner = gMainThread;
    l->m_performSource = std::make_shared<RunLoopSource>("perform");
    l->m_sources.emplace_back(kCommonRunLoopModes, l->m_performSource);
    return l;
  }();
  return *loop;
}

void RunLoop::addSource(const SourceRef& source, const std::string& mode) {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.mutex());
  for (auto& [m, s] : m_sources)
    if (m == mode && s == source) return;
  m_sources.emplace_back(mode, source);
  c.notifyLocked();
}

void RunLoop::removeSource(const SourceRef& source, const std::string& mode) {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.mutex());
  std::erase_if(m_sources, [&](const auto& e) { return e.first == mode && e.second == source; });
  c.notifyLocked();
}

bool RunLoop::containsSource(const SourceRef& source, const std::string& mode) const {
  std::lock_guard<std::mutex> hold(Clock::instance().mutex());
  return std::any_of(m_sources.begin(), m_sources.end(),
                     [&](const auto& e) { return e.first == mode && e.second == source; });
}

void RunLoop::addCommonMode(const std::string& mode) {
  std::lock_guard<std::mutex> hold(Clock::instance().mutex());
  m_commonModes.insert(mode);
}

// A one-shot timer is a source with a single delayed event; invalidating the returned source
// cancels it.
SourceRef RunLoop::addTimer(double afterSeconds, std::function<void()> fn, const std::string& mode) {
  auto timer = std::make_shared<RunLoopSource>("timer");
  // The event lives inside the source, so a strong reference here would keep the source alive
  // through itself.
  std::weak_ptr<RunLoopSource> weak = timer;
  timer->post(
      [weak, fn = std::move(fn)] {
        // Invalidated before the call, so a nested run started by fn no longer counts this timer
        // as a source.
        if (auto t = weak.lock()) t->invalidate();
        fn();
      },
      afterSeconds);
  addSource(timer, mode);
  return timer;
}

std::vector<SourceRef> RunLoop::activeLocked(const std::string& mode) const {
  bool common = m_commonModes.count(mode) > 0;
  std::vector<SourceRef> out;
  for (const auto& [m, s] : m_sources)
    if (!s->m_invalid && (m == mode || (common && m == kCommonRunLoopModes))) out.push_back(s);
  return out;
}

// Each pass looks for a stop request, then for a mode without sources, then for the earliest due
// event, and only then at the end time. A run of 0 seconds therefore still serves events already
// due.
RunResult RunLoop::runInMode(const std::string& mode, double seconds, bool returnAfterSource) {
  Clock& c = Clock::instance();
  ensureAttached();
  std::unique_lock<std::mutex> lock(c.mutex());
  double end = c.m_now + std::max(seconds, 0.0);
  ++m_depth;
  RunResult result = RunResult::TimedOut;
  for (;;) {
    if (m_stopPending) {
      m_stopPending = false;
      result = RunResult::Stopped;
      break;
    }
    auto active = activeLocked(mode);
    // Drop sources that are gone for good.
    std::erase_if(m_sources, [](const auto& e) { return e.second->m_invalid; });
    if (active.empty()) {
      result = RunResult::Finished;
      break;
    }
    RunLoopSource* best = nullptr;
    size_t bestIndex = 0;
    double nextDue = end;
    for (const auto& s : active)
      for (size_t i = 0; i < s->m_events.size(); ++i) {
        const auto& e = s->m_events[i];
        if (e.due <= c.m_now &&
            (!best || e.due < best->m_events[bestIndex].due ||
             (e.due == best->m_events[bestIndex].due && e.order < best->m_events[bestIndex].order))) {
          best = s.get();
          bestIndex = i;
        }
        nextDue = std::min(nextDue, e.due);
      }
    if (best) {
      // The event leaves the queue before the lock is released, since fn may post, invalidate or
      // run the loop again.
      auto fn = std::move(best->m_events[bestIndex].fn);
      best->m_events.erase(best->m_events.begin() + long(bestIndex));
      lock.unlock();
      fn();
      lock.lock();
      if (returnAfterSource) {
        result = RunResult::HandledSource;
        break;
      }
      continue;
    }
    if (c.m_now >= end) {
      result = RunResult::TimedOut;
      break;
    }
    // Read under the same lock as the scan above, so a post made after the unlock changes the
    // number and ends the wait at once.
    uint64_t seen = c.m_generation;
    lock.unlock();
    c.waitUntil(nextDue, [&] { return c.m_generation != seen; });
    lock.lock();
  }
  --m_depth;
  return result;
}

void RunLoop::stop() {
  Clock& c = Clock::instance();
  std::lock_guard<std::mutex> hold(c.mutex());
  // Without a run in progress the request is dropped; kept, it would end the next run at its
  // start.
  if (m_depth > 0) m_stopPending = true;
  c.notifyLocked();
}

// The main thread calls fn directly, as waiting for its own loop would never end. Other threads
// need the main loop to run in a common mode.
void RunLoop::performOnMain(std::function<void()> fn, bool wait) {
  if (std::this_thread::get_id() == gMainThread) {
    fn();
    return;
  }
  // Shared with the event, which may outlive this call when the caller doesn't wait.
  auto done = std::make_shared<bool>(false);
  RunLoop& m = main();
  m.m_performSource->post([fn = std::move(fn), done] {
    fn();
    Clock& c = Clock::instance();
    std::lock_guard<std::mutex> hold(c.mutex());
    *done = true;
    c.notifyLocked();
  });
  if (!wait) return;
  Clock& c = Clock::instance();
  c.waitUntil(std::numeric_limits<double>::infinity(), [&] { return *done; });
}

}  // namespace macos
