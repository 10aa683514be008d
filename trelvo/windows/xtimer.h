// Profiling timers of the Windows build: a named timer per measured function (static storage)
// and a timing scope per call; wall, own, kernel and user time, summarised at shut-down.
#pragma once

#include <cstdint>

class CXTimer {
 public:
  enum : int { mc_nEntries = 200, mc_nThreadSlots = 20, mc_nNameSize = 64 };

  // Binds the timer to the next table entry.
  explicit CXTimer(const char* name, const char* secondName = nullptr);
  CXTimer(const CXTimer&) = delete;
  CXTimer& operator=(const CXTimer&) = delete;
  // Binds again (reports the misuse; the first binding stays).
  void Bind(const char* name, const char* secondName);

  // One timed call: starts at construction, ends at destruction.
  class Scope {
   public:
    Scope(CXTimer* timer, bool log);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Ends the running own segment.
    void __Stop();

   private:
    friend class CXTimer;
    void __Start(CXTimer* timer, bool log);
    void __Resume();
    int m_nEntry = -1;
    uint32_t m_dwThread = 0;
    int64_t m_i64Start = 0;
    int64_t m_i64OwnStart = 0;
    uint64_t m_u64KernelStart = 0, m_u64UserStart = 0;
    bool m_bOwnRunning = false;
    bool m_bHasSlot = false;
    Scope* m_pPaused = nullptr;
    bool m_bLog = false;
    bool m_bStarted = false;
  };

  // The next summary line into out; false when none is left.
  static bool PrintSummary(char* out, int size);
  // The timer level in force (setting TIMERLEVEL): 0 off, 1 summary, 2 details.
  static void SetLevel(int level);
  static int GetLevel();
  // Calls counted on the timer's entry so far.
  int Calls() const;
  int Entry() const { return m_nEntry; }

 private:
  int m_nEntry = -1;
};

// Times the rest of the enclosing block on the named timer.
#define XTIMER_SCOPE(name, log)   \
  static CXTimer __xtimer_(name); \
  CXTimer::Scope __xtimerScope_(&__xtimer_, log)
