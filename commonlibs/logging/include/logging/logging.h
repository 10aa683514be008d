#pragma once
// Log lines of the device side. Each line is
//   "<LEVEL>:\t%6.2f:%p:%-25s:%4i: " message "\n"
// with the seconds since logging started, the writing thread (the value
// threadGetCurrent gives), the function name and the source line, and is
// flushed as soon as it is written. ERROR and INFO lines are written when
// loggingLogLevel is above 0, DEBUG above 1, TRACE above 2.
//
// Lines go to standard error until loggingInitialize names a log file. Wide
// texts (%ls) are converted as UTF-8 whatever the program's locale.
#include <stddef.h>
#include <wchar.h>

#define LOGGING_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum LoggingLevel {
  LOGGING_LEVEL_ERROR = 0,
  LOGGING_LEVEL_INFO = 1,
  LOGGING_LEVEL_DEBUG = 2,
  LOGGING_LEVEL_TRACE = 3,
} LoggingLevel;

// The shared log level; 1 (errors and information) by default.
LOGGING_API extern int loggingLogLevel;

// Seconds since the logging library was loaded (or as the clock set with
// loggingSetClock gives them).
LOGGING_API double loggingGetSeconds(void);

// Starts writing to the file fileName in folder. A relative folder lies in
// the log folder (loggingGetDirectory) and is created when missing. header,
// when not NULL, is written first as a line, with its "%s" replaced by the
// local date and time. Non-zero on success; on failure lines keep going where
// they went before. The file is appended to.
LOGGING_API int loggingInitialize(const wchar_t *folder, const wchar_t *fileName, const char *header);

// The log folder: the environment variable TAM_LOG_DIR when set, else
// $XDG_STATE_HOME/tamrik, else $HOME/.local/state/tamrik, else /tmp/tamrik.
// The text belongs to the library.
LOGGING_API const wchar_t *loggingGetDirectory(void);

// Writes one line when the level lets it through (see above).
LOGGING_API void loggingWrite(LoggingLevel level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Receives every written line (prefix, message and "\n") in place of the
// file or standard error; NULL restores the normal output. For tests.
typedef void (*LoggingSink)(void *context, LoggingLevel level, const char *line);
LOGGING_API void loggingSetSink(LoggingSink sink, void *context);

// Replaces the clock behind loggingGetSeconds; NULL restores the real one.
typedef double (*LoggingClock)(void *context);
LOGGING_API void loggingSetClock(LoggingClock clock, void *context);

#ifdef __cplusplus
}
#endif

#define LOG_ERROR(...) loggingWrite(LOGGING_LEVEL_ERROR, __func__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) loggingWrite(LOGGING_LEVEL_INFO, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) loggingWrite(LOGGING_LEVEL_DEBUG, __func__, __LINE__, __VA_ARGS__)
#define LOG_TRACE(...) loggingWrite(LOGGING_LEVEL_TRACE, __func__, __LINE__, __VA_ARGS__)

// Argument checks: 1 when the condition holds; otherwise logs
// "Assertion '<text>' failed" at debug level and gives 0.
#define LOG_ASSERT_TEXT(condition, text) ((condition) ? 1 : (LOG_DEBUG("Assertion '%s' failed", text), 0))
#define LOG_ASSERT(condition) LOG_ASSERT_TEXT(condition, #condition)
// Returns value from the calling function when the condition fails.
#define LOG_ASSERT_RETURN(condition, value)   \
  do {                                        \
    if (!LOG_ASSERT(condition)) return value; \
  } while (0)
