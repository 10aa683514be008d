/* Shared internals of the core library. */
#ifndef CORE_INTERNAL_H
#define CORE_INTERNAL_H

#include "core/codes.h"
#include "core/deps.h"
#include "logging/logging.h"

#define CORE_ERROR(...) LOG_ERROR(__VA_ARGS__)
#define CORE_INFO(...) LOG_INFO(__VA_ARGS__)
#define CORE_DEBUG(...) LOG_DEBUG(__VA_ARGS__)
#define CORE_TRACE(...) LOG_TRACE(__VA_ARGS__)

/* Argument check: logs "Assertion '<expr>' failed" at debug level and returns the given value. */
#define CORE_CHECK(expr, ...)                  \
  do {                                         \
    if (!LOG_ASSERT(expr)) return __VA_ARGS__; \
  } while (0)

const char *wakeUpReasonName(WakeUpReason reason);

#ifdef __cplusplus
// Holds a recursive mutex for a scope.
class MutexHold {
 public:
  explicit MutexHold(LMutex *mutex) : mutex_(mutex) { lmutexEnter(mutex_); }
  ~MutexHold() { lmutexLeave(mutex_); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  LMutex *mutex_;
};
#endif

#endif
