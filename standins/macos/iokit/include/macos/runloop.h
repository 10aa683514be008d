// Run loops, threads and time of the Mac layer, on one virtual clock.
//
// Time advances only when every thread that uses the clock is waiting: then it jumps to the
// earliest deadline. So a 5 s run-loop wait costs no real time and sources that other threads
// post in the meantime are served in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace macos {

struct Waiter {
  double deadline;
  const std::function<bool()>* ready;  // null: woken only by its owner
};

class Clock {
 public:
  static Clock& instance();

  double now() const;  // seconds since the process started using the clock
  // Waits until ready() (checked under mutex()) or until the virtual deadline; true when ready.
  bool waitUntil(double deadline, const std::function<bool()>& ready);
  // Call with mutex() held after changing what a waiter checks; bumps generation().
  void notifyLocked();
  uint64_t generationLocked() const { return m_generation; }
  std::mutex& mutex() { return m_mutex; }

  // Real sleeps taken on behalf of the layer (always 0: every wait is virtual).
  uint64_t realSleeps() const { return 0; }

  // Thread bookkeeping (used by Thread and by the per-thread registration).
  void attachCurrent();
  void detachCurrent();
  void preRegister();  // counts a thread that is about to start as busy

  // While alive, the current thread counts as waiting with no deadline (joins, lock waits).
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    std::list<Waiter>::iterator m_slot;
  };

 private:
  void advanceLocked();
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_generation = 0;
  double m_now = 0;
  int m_busy = 0;
  std::list<Waiter> m_waiters;
  friend class Blocking;
  friend class RunLoop;
  friend class RunLoopSource;
};

// The pool a call into the Mac layer runs in. A thread other than the main thread that the clock
// does not know yet (one the host program owns) counts as busy only inside its outermost pool, and
// a thread inside a Blocking scope counts as busy while a pool is open; so host threads that call
// the layer now and then hold virtual time only while they are in a call.
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  enum class Hold { None, Attached, Lifted } m_hold = Hold::None;
};

// Virtual sleep of the calling thread (blocks it; its run loop does not run).
void sleepFor(double seconds);
inline double now() { return Clock::instance().now(); }

// A thread known to the clock from before it starts.
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();  // joins
  void join();
  bool joinable() const { return m_thread.joinable(); }

 private:
  std::thread m_thread;
};

// A run-loop source: a queue of events, each due at a virtual time. Event sources of IOKit
// objects, notification ports, DiskArbitration sessions and timers are all of this kind.
class RunLoopSource : public std::enable_shared_from_this<RunLoopSource> {
 public:
  explicit RunLoopSource(std::string name = {}) : m_name(std::move(name)) {}
  // Queues fn to run on whichever thread runs a loop that has this source in its current mode.
  void post(std::function<void()> fn, double delaySeconds = 0);
  void invalidate();  // drops pending events and refuses new ones
  bool valid() const;
  const std::string& name() const { return m_name; }

 private:
  friend class RunLoop;
  struct Event {
    double due;
    uint64_t order;
    std::function<void()> fn;
  };
  std::string m_name;
  std::vector<Event> m_events;
  bool m_invalid = false;
};
using SourceRef = std::shared_ptr<RunLoopSource>;

inline const std::string kDefaultRunLoopMode = "kDefaultRunLoopMode";
inline const std::string kCommonRunLoopModes = "kCommonRunLoopModes";

enum class RunResult { Finished, Stopped, TimedOut, HandledSource };

class RunLoop {
 public:
  static RunLoop& current();
  static RunLoop& main();  // the run loop of the process's main thread

  // mode may be kCommonRunLoopModes: the source is then active in every common mode.
  void addSource(const SourceRef& source, const std::string& mode);
  void removeSource(const SourceRef& source, const std::string& mode);
  bool containsSource(const SourceRef& source, const std::string& mode) const;
  void addCommonMode(const std::string& mode);
  // A one-shot timer in a mode; returns its source (invalidate() cancels it).
  SourceRef addTimer(double afterSeconds, std::function<void()> fn, const std::string& mode);

  // Runs on the calling thread, which must own this loop. Returns Finished at once when the mode
  // has no source; otherwise runs until stop(), the time-out, or (with returnAfterSource) one event.
  RunResult runInMode(const std::string& mode, double seconds, bool returnAfterSource = false);
  // Ends the innermost run of this loop (from any thread).
  void stop();
  int depth() const { return m_depth; }

  // Runs fn on the main thread's loop (common modes); with wait, blocks until it has run.
  static void performOnMain(std::function<void()> fn, bool wait);

 private:
  RunLoop() = default;
  std::vector<SourceRef> activeLocked(const std::string& mode) const;
  bool hasDueLocked(const std::string& mode, double at) const;

  std::thread::id m_owner;
  std::vector<std::pair<std::string, SourceRef>> m_sources;
  std::set<std::string> m_commonModes{kDefaultRunLoopMode};
  bool m_stopPending = false;
  int m_depth = 0;
  SourceRef m_performSource;
  friend class RunLoopSource;
};

}  // namespace macos
