/*
 * Builds stamped trace lines in one shared buffer and writes them to a log file or to standard
 * output. A call to Tracer is tested against the level mask, then TracerUncond takes the lock,
 * starts a line, copies the format with its arguments filled in, ends the line and flushes if the
 * level or the fill asks for it. The lock is taken again by nested calls such as the flush, so it
 * has to be reentrant. Buffer, offset, time stamp and log path are shared state used under that
 * lock, and InitOnce must have set the path before a file name is made.
 */
#include "tracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "defines.h"
#include "iscrit.h"
#include "isfastfileitem.h"
#include "istime.h"
#include "lbconvert.h"
#include "lbtext.h"
#include "os_implementation.h"
#include "xversion.h"
#if TRELVO_WINDOWS_FLAVOUR
#include "xguard.h"
#endif

std::atomic<int> CTracer::ms_nLogToStdOut{1};
#if TRELVO_WINDOWS_FLAVOUR
bool CTracer::ms_bTraceToDebugger = false;
bool CTracer::ms_bTraceToMessageBox = false;
#endif
std::atomic<int> CTracer::ms_nLogLevel{1};
std::atomic<char> CTracer::ms_chProgram{' '};
// The three ETracer bits together: 0x80000000 + 0x04000000 + 0x02000000. Levels without one of
// them are dropped until the mask is widened.
uint32_t CTracer::ms_dwLevelMask = 0x86000000u;
char CTracer::ms_szTraceBuff[CTracer::mc_nTraceBuffSize];
// Number of bytes waiting in ms_szTraceBuff, which is also where the next text goes.
int CTracer::ms_nTraceOfs = 0;
WCHAR CTracer::ms_szLoggPath[CTracer::mc_nLoggPathSize];
// Position of the first '-' of the file template in ms_szLoggPath; the two hex digits of the file
// number are put there.
int CTracer::ms_nIndexLoggFileNameNumber = 0;
std::atomic<bool> CTracer::ms_bInitDone{false};
__int64 CTracer::ms_i64TimeNext = 0;
int32_t CTracer::ms_lInstanceCounter = 0;
const char CTracer::mc_szHexStr[17] = "0123456789ABCDEF";
// Its destructor runs at program exit and flushes the lines still waiting in the buffer.
CTracer CTracer::ms_xTracer;

namespace {
// Atomic, so that an observer can be exchanged while other threads are tracing.
std::atomic<TracerAssertObserver> g_pfnAssertObserver{nullptr};
std::atomic<TracerLineObserver> g_pfnLineObserver{nullptr};

// Above this offset the buffer is flushed and no new line may start. A format stops being copied
// at kLineStop, so the last conversion of a line still has the space up to the buffer's end.
const int kFlushAbove = 9700;
const int kLineStop = 9799;
// Room kept for the closing line end and the terminator.
const int kTail = 3;
// The line end, and the mark that stands for a line end inside a line: CR LF and the byte 0xA7 on
// the Windows build; LF and the section sign in UTF-8 elsewhere, so that the log is UTF-8 text.
#if TRELVO_WINDOWS_FLAVOUR
const char kEol[] = "\r\n";
const char kInnerBreak[] = "\xA7";
#else
const char kEol[] = "\n";
const char kInnerBreak[] = "\xC2\xA7";
#endif
const int kEolLength = int(sizeof kEol) - 1;
const WCHAR kFileTemplate[] = L"\\ISTrc--.txt";

// Keeps errno (and so GetLastError) across trace work.
class CErrnoKeeper {
 public:
  CErrnoKeeper() : m_nErrno(errno), m_dwLast(GetLastError()) {}
  ~CErrnoKeeper() {
    // The last error is put back only when errno held the marker that refers to it; errno is
    // written last so that it ends with the saved value whatever SetLastError does.
    if (m_nErrno == IS_ERRNO_LASTERROR_MARKER) SetLastError(m_dwLast);
    errno = m_nErrno;
  }

 private:
  int m_nErrno;
  DWORD m_dwLast;
};

int FormatOne(char* out, size_t n, const char* spec, ...) __attribute__((format(printf, 3, 4)));
int FormatOne(char* out, size_t n, const char* spec, ...) {
  va_list ap;
  va_start(ap, spec);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int r = vsnprintf(out, n, spec, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (r < 0) {
    out[0] = 0;
    return -1;
  }
  // vsnprintf returns the length the full text would have had, so a cut text is reported as what
  // is really in out: with n = 10 and a result of 25 this gives 9.
  return r >= int(n) ? int(n) - 1 : r;
}

// Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, so the length
// of a cut text has to be measured in the buffer. An empty result counts as an error.
int FormatOne(WCHAR* out, size_t n, const WCHAR* spec, ...) {
  va_list ap;
  va_start(ap, spec);
  const int r = vswprintf(out, n, spec, ap);
  va_end(ap);
  if (r < 0) {
    // Too long for the room, or a character that cannot be converted.
    out[n - 1] = 0;
    const int len = int(wcslen(out));
    return len > 0 ? len : -1;
  }
  return r;
}

// The range test comes first because strchr would find the set's terminator for 0 and would narrow
// a wide character to a char: 0x12D would pass as '-' (0x2D).
bool IsIn(int c, const char* set) { return c > 0 && c < 128 && strchr(set, c) != nullptr; }

// One conversion as vsnprintf takes it: '*' widths filled in from the arguments, the I64 and I
// length forms spelt ll and z; len holds the length modifier.
template <class C>
struct CConversion {
  // ParseConversion stops adding flags at 60 characters; an I64 begun at 59 ends at 61, and the
  // letter and terminator bring it to 63.
  C spec[80];
  char len[4] = {0};
  C conv = 0;
};

// Reads the conversion at p (a '%') and moves p past it.
template <class C>
void ParseConversion(const C*& p, va_list* ap, CConversion<C>& c) {
  int k = 0;
  c.spec[k++] = C('%');
  ++p;
  int nLen = 0;
  auto addLen = [&](char ch) {
    if (nLen < 3) c.len[nLen++] = ch;
  };
  while (*p && IsIn(int(*p), "-+ #0123456789.*lhzjtLqI") && k < 60) {
    // The width is written into the spec as digits, so FormatOne passes a single argument. "%*d"
    // with 5 becomes "%5d"; a negative width such as -5 becomes "%-5d", which still means
    // left-aligned.
    if (*p == C('*')) {
      char num[16];
      snprintf(num, sizeof(num), "%d", va_arg(*ap, int));
      for (const char* q = num; *q && k < 60; ++q) c.spec[k++] = C(*q);
      ++p;
      continue;
    }
    if (*p == C('I')) {
      // "%I64d" becomes "%lld" with len "ll", so FormatArgument fetches a long long.
      if (p[1] == C('6') && p[2] == C('4')) {
        p += 3;
        addLen('l');
        addLen('l');
        c.spec[k++] = C('l');
        c.spec[k++] = C('l');
      } else {
        ++p;  // size_t-sized
        addLen('z');
        c.spec[k++] = C('z');
      }
      continue;
    }
    if (IsIn(int(*p), "lhzjtLq")) addLen(char(*p));
    c.spec[k++] = *p++;
  }
  c.conv = *p;
  // A format that ends inside a conversion leaves p on the terminator, where the loop of
  // WalkFormat stops.
  if (c.conv) ++p;
  c.spec[k++] = c.conv;
  c.spec[k] = 0;
}

// Formats the next argument, fetched by the conversion's letter and length modifier, into n
// characters.
template <class C>
int FormatArgument(C* out, size_t n, const CConversion<C>& c, va_list* ap, bool* literal) {
  const char* len = c.len;
  const C* spec = c.spec;
  const bool ll = strcmp(len, "ll") == 0 || strcmp(len, "q") == 0 || strcmp(len, "j") == 0;
  const bool l = strcmp(len, "l") == 0;
  const bool z = strcmp(len, "z") == 0 || strcmp(len, "t") == 0;
  switch (int(c.conv)) {
    case 'd':
    case 'i':
      if (ll) return FormatOne(out, n, spec, va_arg(*ap, long long));
      if (l || z) return FormatOne(out, n, spec, va_arg(*ap, long));
      return FormatOne(out, n, spec, va_arg(*ap, int));
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (ll) return FormatOne(out, n, spec, va_arg(*ap, unsigned long long));
      if (l || z) return FormatOne(out, n, spec, va_arg(*ap, unsigned long));
      return FormatOne(out, n, spec, va_arg(*ap, unsigned int));
    case 'c':
      if (l) return FormatOne(out, n, spec, va_arg(*ap, wint_t));
      return FormatOne(out, n, spec, va_arg(*ap, int));
    case 's':
      if (l) return FormatOne(out, n, spec, va_arg(*ap, const wchar_t*));
      // A plain %s takes narrow text in wide formats too; wide text needs %ls or %S.
      return FormatOne(out, n, spec, va_arg(*ap, const char*));
    case 'S': return FormatOne(out, n, spec, va_arg(*ap, const wchar_t*));
    case 'p': return FormatOne(out, n, spec, va_arg(*ap, void*));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (strcmp(len, "L") == 0) return FormatOne(out, n, spec, va_arg(*ap, long double));
      return FormatOne(out, n, spec, va_arg(*ap, double));
    // The pointer is still fetched, to keep the following arguments in step.
    case 'n':
      (void)va_arg(*ap, void*);  // never stored through
      out[0] = 0;
      return 0;
    case '%':
      *literal = true;
      out[0] = C('%');
      out[1] = 0;
      return 1;
    // An unknown letter yields no text and fetches no argument; marking it literal keeps empty
    // brackets out of the line.
    default:
      *literal = true;
      out[0] = 0;
      return 0;
  }
}

// Formats the conversion at *pp (a '%') with the next arguments, each fetched
// by its conversion and length modifier. Writes at most room - 1 characters
// and a terminator; returns the count, -1 on a formatting error.
template <class C>
int FormatConversion(C* out, int room, const C*& p, va_list* ap, bool* literal) {
  CConversion<C> c;
  ParseConversion(p, ap, c);
  *literal = false;
  if (room <= 1) {
    if (room == 1) out[0] = 0;
    return 0;
  }
  return FormatArgument(out, size_t(room), c, ap, literal);
}

// Copies the format into out (capacity cap), formatting each conversion;
// with crlf, CR goes before each LF of the format; copying ends once stopAfter
// characters are written. Returns the count written.
template <class C>
int WalkFormat(C* out, int cap, int stopAfter, const C* p, va_list* ap, bool mark, bool crlf, bool* error) {
  int w = 0;
  while (*p && w < stopAfter && w < cap - 1) {
    if (*p != C('%')) {
      if (crlf && kEolLength == 2 && *p == C('\n')) {
        // CR and LF are written together or not at all.
        if (w + 2 >= cap) break;
        out[w++] = C('\r');
      }
      out[w++] = *p++;
      continue;
    }
    bool literal = false;
    const int open = mark ? 1 : 0;
    // Takes off two places for the brackets; the text goes one place to the right so that '<' can
    // be set in front once its length is known.
    const int room = cap - w - 2 * open;
    if (room < 2) break;
    const int r = FormatConversion(out + w + open, room, p, ap, &literal);
    // The conversion has already been passed and its argument fetched, so the error text takes its
    // place and the walk goes on with the rest of the format.
    if (r < 0) {
      *error = true;
      static const char kErr[] = "<***Parameter Error***>";
      int i = 0;
      for (; kErr[i] && w < cap - 1; ++i) out[w++] = C(kErr[i]);
      continue;
    }
    if (literal || !mark) {
      if (literal && mark && r > 0) {
        // A literal '%' was written one place to the right.
        out[w] = out[w + 1];
      }
      w += r;
      continue;
    }
    out[w] = C('<');
    w += 1 + r;
    out[w++] = C('>');
  }
  out[w] = 0;
  return w;
}

// The text of a format as it stands, conversions unmarked and no CR added
// (the plain console and the line observer).
template <class C>
void PlainLine(C* out, int cap, const C* format, va_list args) {
  va_list ap;
  // Works on a copy, because TracerUncond walks the same arguments again for the log line after
  // the observer has had its text.
  va_copy(ap, args);
  bool error = false;
  WalkFormat(out, cap, cap, format, &ap, false, false, &error);
  va_end(ap);
}

bool ObserverWanted() { return g_pfnLineObserver.load() != nullptr; }

void NotifyLine(uint32_t level, const char* format, va_list args) {
  TracerLineObserver fn = g_pfnLineObserver.load();
  // The observer may have been removed since ObserverWanted looked, so the pointer is loaded once
  // and tested here.
  if (!fn) return;
  char message[CTracer::mc_nTraceBuffSize];
  PlainLine(message, int(sizeof(message)), format, args);
  fn(level, message);
}

void Append(const char* s) {
  const int n = int(strlen(s));
  // Text that does not fit is cut, with kTail bytes left free so that EndLine can add the line end
  // and terminator without a test.
  const int room = CTracer::mc_nTraceBuffSize - kTail - CTracer::ms_nTraceOfs;
  const int c = n < room ? n : (room > 0 ? room : 0);
  memcpy(CTracer::ms_szTraceBuff + CTracer::ms_nTraceOfs, s, size_t(c));
  CTracer::ms_nTraceOfs += c;
  CTracer::ms_szTraceBuff[CTracer::ms_nTraceOfs] = 0;
}

void AppendChar(char c) {
  if (CTracer::ms_nTraceOfs < CTracer::mc_nTraceBuffSize - 1) {
    CTracer::ms_szTraceBuff[CTracer::ms_nTraceOfs++] = c;
    CTracer::ms_szTraceBuff[CTracer::ms_nTraceOfs] = 0;
  }
}

// The 38-character stamp; it never runs backwards and grows by 0.1 ms per line.
void SetDateTime() {
  __int64 t = 0;
  __FileTimeToLocalFileTime_OS(ISTime::ISGetSystemTime(), t);
  // Two lines in the same clock step get different stamps: after one at 5000 the next is at least
  // 6000, so a clock reading of 5200 is raised and the last digit goes from 5 to 6. A clock set
  // back keeps counting up from the last stamp.
  if (t < CTracer::ms_i64TimeNext) t = CTracer::ms_i64TimeNext;
  CTracer::ms_i64TimeNext = t + 1000;
  _SYSTEMTIME st;
  memset(&st, 0, sizeof(st));
  __FileTimeToSystemTime_OS(t, &st);
  char prefix[64];
  // The remainders bound the width of the fields, so the columns of the log stay aligned.
  snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d - %02d.%02d.%02d %03d%d [%04X-%04X]", int(st.wYear % 10000),
           int(st.wMonth % 100), int(st.wDay % 100), int(st.wHour % 100), int(st.wMinute % 100), int(st.wSecond % 100),
           int(st.wMilliseconds % 1000), int((t / 1000) % 10), unsigned(getpid()) & 0xFFFFu,
           unsigned(GetCurrentThreadId()) & 0xFFFFu);
  Append(prefix);
}

// A line starts only when the buffer has room; a buffer kept full by a log
// file that cannot be opened drops new lines.
#if TRELVO_WINDOWS_FLAVOUR
// Where the line being written starts in the buffer.
int g_nLineStart = 0;
#endif

bool BeginLine() {
  if (CTracer::ms_nTraceOfs > kFlushAbove) CTracer::__TracerFlush();
#if TRELVO_WINDOWS_FLAVOUR
  g_nLineStart = CTracer::ms_nTraceOfs;
#endif
  // Still above the limit here means that the flush could not open its file and kept the buffer;
  // callers must then write nothing.
  return CTracer::ms_nTraceOfs <= kFlushAbove;
}

void EndLine(uint32_t level) {
  const int n = CTracer::ms_nTraceOfs;
  // A format that ends in its own line break gets no second one.
  if (!(n >= kEolLength && std::memcmp(CTracer::ms_szTraceBuff + n - kEolLength, kEol, size_t(kEolLength)) == 0)) {
    std::memcpy(CTracer::ms_szTraceBuff + n, kEol, size_t(kEolLength));
    CTracer::ms_nTraceOfs += kEolLength;
  }
  CTracer::ms_szTraceBuff[CTracer::ms_nTraceOfs] = 0;
#if TRELVO_WINDOWS_FLAVOUR
  // Must come before the flush below, which empties the buffer that the line points into.
  if (g_nLineStart <= CTracer::ms_nTraceOfs) {
    const char* line = CTracer::ms_szTraceBuff + g_nLineStart;
    if (CTracer::ms_bTraceToDebugger) TraceToDebugger(line);
    if (CTracer::ms_bTraceToMessageBox) TraceToMessageBox(line);
  }
#endif
  // Lines with one of the ETracer bits are written at once; other levels collect in the buffer
  // until it passes kFlushAbove.
  if (CTracer::ms_nTraceOfs > kFlushAbove || ((level & 0x86000000u) && CTracer::ms_nTraceOfs > 0))
    CTracer::__TracerFlush();
}

void AppendMarkerAndPrefix(uint32_t level) {
  char marker = ' ';
  if (level & eTracerMarkMinus)
    marker = (level & eTracerMarkPlus) ? '*' : '-';
  else if (level & eTracerMarkPlus)
    marker = '+';
  AppendChar(marker);
  // fetch_or returns the letter as it was and stores it in lower case: 'S' (0x53) is shown once
  // and 's' (0x73) from then on.
  AppendChar(CTracer::ms_chProgram.fetch_or(0x20));
  SetDateTime();
}

// Goes on after a partial write and after an interrupting signal; another error ends the loop
// without telling the caller.
void WriteAll(int fd, const char* p, int n) {
  while (n > 0) {
    const ssize_t r = write(fd, p, size_t(n));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return;
    }
    p += r;
    n -= int(r);
  }
}

CLBText LogFolder() {
  CLBText folder(CTracer::ms_szLoggPath);
  // The index lies 6 characters behind the folder's end, so taking 6 off gives back the folder's
  // length.
  folder.setlengthWide(CTracer::ms_nIndexLoggFileNameNumber - 6);  // drop "\ISTrc"
  return folder;
}
}  // namespace

CISCritObject& CTracer::Crit() {
  // Created on first use and not deleted, so it can be locked whichever static object is built
  // first and while static objects are destroyed at exit.
  static CISCritObject* s_pCrit = new CISCritObject;
  return *s_pCrit;
}

CLBText& CTracer::LogFilePathForced() {
  static CLBText* s_pForced = new CLBText();
  return *s_pForced;
}

// Returns the observer set before, so that a caller can put it back.
TracerAssertObserver Tracer_SetAssertObserver(TracerAssertObserver fn) { return g_pfnAssertObserver.exchange(fn); }
TracerLineObserver Tracer_SetLineObserver(TracerLineObserver fn) { return g_pfnLineObserver.exchange(fn); }

CTracer::CTracer() : m_dwLevel(0x86000000u), m_szID{} {
  ++ms_lInstanceCounter;
  Crit();
}

CTracer::~CTracer() {
  CErrnoKeeper keep;
  CISCrit lock(Crit());
  __TracerFlush();
  --ms_lInstanceCounter;
}

void CTracer::SetID(const char* id) {
  // strncpy leaves no terminator when the id has 19 characters or more, so the last place is set
  // by hand.
  strncpy(m_szID, id ? id : "", 19);
  m_szID[19] = 0;
}

// A null folder selects formatted lines on standard output, another one log files. The init mark
// is cleared so that InitOnce builds the path again for the new folder.
void CTracer::SetDefaultLevelAndPath(int level, const WCHAR* folder) {
  CISCrit lock(Crit());
  ms_nLogLevel = level;
  ms_nLogToStdOut = folder ? 0 : 1;
  LogFilePathForced() = folder ? folder : L"";
  ms_bInitDone = false;
  InitOnce();
}

// Runs again after each SetDefaultLevelAndPath. In file mode it turns the folder into the path
// template, or changes to the plain console when the folder is empty or too long.
void CTracer::InitOnce() {
  CISCrit lock(Crit());
  ms_bInitDone = true;
  if (ms_nLogToStdOut != 0) return;
  const CLBText& forced = LogFilePathForced();
  const WCHAR* f = forced.BufferWideConst();
  int n = forced.lengthWide();
  if (!f || n == 0) {
    ms_nLogToStdOut = 2;
    return;
  }
  // One trailing separator is dropped since the template brings its own: "/a/log/" has 7
  // characters, n becomes 6 and the digits' index 12. A root such as "C:\" is too short for this
  // and stays whole.
  if (n >= 4 && (f[n - 1] == L'/' || f[n - 1] == L'\\')) --n;
  if (n > mc_nMaxLogFolder) {
    // The log path would not fit: stay on the console.
    ms_nLogToStdOut = 2;
    IS_ASSERT();
    return;
  }
  wmemcpy(ms_szLoggPath, f, size_t(n));
  wcscpy(ms_szLoggPath + n, kFileTemplate);
  ms_nIndexLoggFileNameNumber = n + 6;
}

// The buffer must hold mc_nLoggPathSize characters. The low byte of number becomes two hex digits:
// 0 gives ISTrc00.txt, 10 gives ISTrc0A.txt. Outside file mode the result is empty and the buffer
// is left untouched.
CLBText CTracer::CreateTracefileName(WCHAR* buffer, int number) {
  CISCrit lock(Crit());
  if (!ms_bInitDone) InitOnce();
  if (ms_nLogToStdOut != 0) return CLBText();
  wcscpy(buffer, ms_szLoggPath);
  buffer[ms_nIndexLoggFileNameNumber] = WCHAR(mc_szHexStr[(number >> 4) & 0xF]);
  buffer[ms_nIndexLoggFileNameNumber + 1] = WCHAR(mc_szHexStr[number & 0xF]);
  return CLBText(static_cast<const WCHAR*>(buffer));
}

CLBText CTracer::GetLogFileName() {
  WCHAR name[mc_nLoggPathSize];
  CLBText r = CreateTracefileName(name, 0);
  if (ms_nLogToStdOut != 0) IS_ASSERT();
  return r;
}

void CTracer::__TracerFlush() {
  CISCrit lock(Crit());
  if (ms_nTraceOfs <= 0) return;
  if (ms_nLogToStdOut != 0) {
    fwrite(ms_szTraceBuff, 1, size_t(ms_nTraceOfs), stdout);
    fflush(stdout);
    ms_nTraceOfs = 0;
    ms_szTraceBuff[0] = 0;
    return;
  }
  // One flush writes one physical line.
  std::string text;
  text.reserve(size_t(ms_nTraceOfs) + 64);
  // Stops before the closing line end, which is appended unchanged below; the line breaks before
  // it, including those between collected lines, become the inner mark.
  for (int i = 0; i < ms_nTraceOfs - kEolLength; ++i) {
    if (ms_szTraceBuff[i] == '\r' || ms_szTraceBuff[i] == '\n')
      text += kInnerBreak;
    else
      text += ms_szTraceBuff[i];
  }
  text.append(ms_szTraceBuff + std::max(0, ms_nTraceOfs - kEolLength), ms_szTraceBuff + ms_nTraceOfs);
  int fd = -1;
  WCHAR name[mc_nLoggPathSize];
  // Attempts 1 to 30 try ISTrc00.txt and 31 to 50 ISTrc20.txt; from the 27th on the folder is
  // created as well. With 30 ms after each failure this lasts at least 1.5 seconds before giving
  // up, with the lock held throughout.
  for (int attempt = 1; attempt <= 50 && fd < 0; ++attempt) {
    CLBText file = CreateTracefileName(name, attempt <= 30 ? 0 : 0x20);
    const UTF8* path = file.BufferFileNameConst();
    // Appends are atomic between the processes that share the log.
    fd = open(path ? reinterpret_cast<const char*>(path) : "", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (attempt >= 27) CISFastFileItem::MKDir_ST(LogFolder(), true);
    Sleep(30);
  }
  if (fd < 0) return;  // kept for the next flush
  WriteAll(fd, text.data(), int(text.size()));
  close(fd);
  // Reached only after a file was opened; until then the text stays in the buffer.
  ms_nTraceOfs = 0;
  ms_szTraceBuff[0] = 0;
}

// Once ISTrc00.txt has 409600 bytes or more, it becomes 01 and the older files move up by one, to
// 0A at most. Smaller logs are left alone.
void CTracer::RenameLogfiles() {
  CErrnoKeeper keep;
  CISCrit lock(Crit());
  if (!ms_bInitDone) InitOnce();
  if (ms_nLogToStdOut != 0) return;
  WCHAR a[mc_nLoggPathSize], b[mc_nLoggPathSize];
  if (__FileSize_Name_OS(CreateTracefileName(a, 0)) < 409600) return;
  auto moveNoReplace = [&](int from, int to) {
    CLBText src = CreateTracefileName(a, from);
    CLBText dst = CreateTracefileName(b, to);
    // An existing target is not overwritten, so a file that cannot move stays under its old
    // number.
    if (__FileExist_OS(src) && !__FileExist_OS(dst)) __MoveFile_OS(src, dst);
  };
  // Moves files down over a gap first: with 03 missing, 04 becomes 03, 05 becomes 04, and so on.
  // After that 0A is still there only if no number was free, and only then is the oldest log
  // deleted.
  for (int n = 0; n <= 9; ++n) moveNoReplace(n + 1, n);
  __DeleteFile_OS(CreateTracefileName(a, 0x0A));
  // Runs from the top down so that each target has just been vacated; the other way round the
  // first move would find 01 taken.
  for (int n = 10; n >= 1; --n) moveNoReplace(n - 1, n);
  // The level makes this line flush at once, which starts the new ISTrc00.txt with the version.
  TracerG(eTracerAlways, "Trelvo version  %d.%d  -  Built %s", CXVersion::GetMajorVersion(),
          CXVersion::GetMinorVersion(), CXVersion::GetBuildDate());
}

void CTracer::TracerUncond(uint32_t level, const char* format, va_list args) {
  CErrnoKeeper keep;
  if (!format) format = "";
  // The observer gets its text before this function takes the lock. A leading '!' is a switch that
  // turns the argument brackets off and is not shown to the observer, except in plain console
  // mode, where it is ordinary text.
  if (ObserverWanted()) NotifyLine(level, format[0] == '!' && ms_nLogToStdOut != 2 ? format + 1 : format, args);
  CISCrit lock(Crit());
  if (ms_nLogToStdOut == 2) {
    char line[mc_nTraceBuffSize];
    PlainLine(line, mc_nTraceBuffSize, format, args);
    fputs(line, stdout);
    fflush(stdout);
    return;
  }
  if (!ms_bInitDone) InitOnce();
  bool mark = true;
  if (format[0] == '!') {
    ++format;
    mark = false;
  }
  if (!BeginLine()) return;
  AppendMarkerAndPrefix(level);
  char id[32];
  snprintf(id, sizeof(id), "%-3s: ", ms_xTracer.m_szID);
  Append(id);
  va_list ap;
  va_copy(ap, args);
  bool error = false;
  // Measured after the prefix. A line that starts at 9700 has 40 characters of marker, letter and
  // stamp and 5 of a short id, so it is at 9745: copying ends after 54 more characters, while a
  // last conversion may use the 252 of cap.
  const int cap = mc_nTraceBuffSize - kTail - ms_nTraceOfs;
  ms_nTraceOfs +=
      WalkFormat(ms_szTraceBuff + ms_nTraceOfs, cap, kLineStop - ms_nTraceOfs, format, &ap, mark, true, &error);
  va_end(ap);
  EndLine(level);
}

// Builds the line in wide characters first and converts it to UTF-8 into the shared buffer at the
// end, so a failed conversion can be replaced by an error mark.
void CTracer::TracerUncond(uint32_t level, const WCHAR* format, va_list args) {
  CErrnoKeeper keep;
  if (!format) format = L"";
  CISCrit lock(Crit());
  if (ms_nLogToStdOut == 2) {
    WCHAR line[mc_nTraceBuffSize];
    PlainLine(line, mc_nTraceBuffSize, format, args);
    char utf8[mc_nTraceBuffSize * 2];
    if (LBWcharToUTF8(utf8, int(sizeof(utf8)), line)) fputs(utf8, stdout);
    fflush(stdout);
    return;
  }
  if (!ms_bInitDone) InitOnce();
  bool mark = true;
  if (format[0] == L'!') {
    ++format;
    mark = false;
  }
  if (!BeginLine()) return;
  AppendMarkerAndPrefix(level);
  WCHAR line[mc_nTraceBuffSize];
  const int idLen = swprintf(line, mc_nTraceBuffSize, L"%-3s: ", ms_xTracer.m_szID);
  va_list ap;
  va_copy(ap, args);
  bool error = false;
  const int start = idLen > 0 ? idLen : 0;
  int n = start;
  // A lambda, so that the Windows build can run the same formatting under its exception guard.
  auto walk = [&] {
    n = start + WalkFormat(line + start, mc_nTraceBuffSize - start - 8, kLineStop - ms_nTraceOfs - start, format, &ap,
                           mark, true, &error);
    if (error) {
      // Shows the raw format of a line whose conversion failed.
      const int room = mc_nTraceBuffSize - 8 - n;
      const int r = swprintf(line + n, size_t(room > 0 ? room : 1), L"<<<%ls>>>", format);
      if (r > 0) n += r;
    }
  };
  bool escaped = false;
#if TRELVO_WINDOWS_FLAVOUR
  // An exception of the formatting (a bad text pointer) ends the line with a mark.
  if (!RunTracerGuarded([](void* w) { (*static_cast<decltype(walk)*>(w))(); }, &walk)) {
    // When the exception came from inside WalkFormat, n was not yet assigned and still equals
    // start, so the mark follows the id directly and the half-formatted text is dropped.
    escaped = true;
    const int room = mc_nTraceBuffSize - 8 - n;
    const int r = swprintf(line + n, size_t(room > 0 ? room : 1), L"###EXCEPTION2###");
    if (r > 0) n += r;
  }
#else
  walk();
#endif
  va_end(ap);
  bool bad = escaped;
  line[n] = 0;
  const int cap = mc_nTraceBuffSize - kTail - ms_nTraceOfs;
  const int r = LBWcharToUTF8(ms_szTraceBuff + ms_nTraceOfs, cap, line);
  if (r > 0) {
    // A positive result counts the terminator too, which the next text must overwrite.
    ms_nTraceOfs += r - 1;
  } else {
    Append("###ERROR1###");
    bad = true;
  }
  EndLine(level);
  if (bad) {
    // Keep what can be seen of the failing format.
    if (BeginLine()) {
      char raw[mc_nTraceBuffSize];
      if (!LBWcharToUTF8(raw, int(sizeof(raw)), format)) strcpy(raw, "?");
      Append("[ Format string = L\"");
      Append(raw);
      Append("\" ]");
      EndLine(level);
    }
  }
  // Comes last because Tracer_Assert writes a line into the same buffer, which must not land
  // inside an unfinished one.
  if (error || escaped) IS_ASSERT();
}

int Tracer_Assert(int line, const char* file, const char* function) {
  CErrnoKeeper keep;
  if (!file) file = "";
  if (!function) function = "";
  // Called before this function locks, and whatever the output mode is.
  if (TracerAssertObserver fn = g_pfnAssertObserver.load()) fn(line, file, function);
  CISCrit lock(CTracer::Crit());
  if (CTracer::ms_nLogToStdOut == 2) {
    printf("****** Assertion failure at line %4d:%s (%s)%s", line, file, function, kEol);
    fflush(stdout);
    return 1;
  }
  if (!CTracer::ms_bInitDone) CTracer::InitOnce();
  if (!BeginLine()) return 1;
  AppendChar('!');
  // Reads the letter without changing it, so an assertion does not use up the one-time capital.
  AppendChar(CTracer::ms_chProgram.load());
  SetDateTime();
  char text[CTracer::mc_nTraceBuffSize];
  snprintf(text, sizeof(text), "****** Assertion failure at line %4d:%s (%s)", line, file, function);
  Append(text);
  EndLine(eTracerAlways);
  return 1;
}

// Goes through Tracer, so it obeys the level mask and does not call the assertion observer; the
// leading '!' keeps brackets off the arguments.
int Tracer_AssertZZZZ(int line, const char* file, const char* function) {
  Tracer(eTracerAlways, "!****** Assertion failure at line %4d:%s (%s)", line, file ? file : "",
         function ? function : "");
  return 1;
}

void Tracer(uint32_t level, const char* format, ...) {
  // Tested before the arguments are touched, so a masked line costs no formatting and no lock.
  if (!(level & CTracer::ms_dwLevelMask)) return;
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(level, format, args);
  va_end(args);
}

void TracerG(uint32_t level, const char* format, ...) {
  if (!(level & CTracer::ms_dwLevelMask)) return;
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(level, format, args);
  va_end(args);
}

void Tracer(uint32_t level, const WCHAR* format, ...) {
  if (!(level & CTracer::ms_dwLevelMask)) return;
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(level, format, args);
  va_end(args);
}

namespace {
// One dump row: title or offset in width w, hex digits, then the characters.
void HexRow(char* row, int w, const char* title, int offset, const unsigned char* p, int n) {
  int k = 0;
  if (title) {
    k += snprintf(row, 64 + size_t(w), "%*s: ", w, title);
  } else {
    k += snprintf(row, 64 + size_t(w), "%0*X: ", w, unsigned(offset));
  }
  // Missing bytes of a short last row are filled with blanks, so that its character column lines
  // up with the rows above.
  for (int i = 0; i < 16; ++i) {
    if (i < n) {
      row[k++] = CTracer::mc_szHexStr[p[i] >> 4];
      row[k++] = CTracer::mc_szHexStr[p[i] & 0xF];
    } else {
      row[k++] = ' ';
      row[k++] = ' ';
    }
  }
  row[k++] = ' ';
  row[k++] = ' ';
  for (int i = 0; i < n; ++i) row[k++] = (p[i] >= 32 && p[i] <= 180) ? char(p[i]) : '.';
  row[k] = 0;
}
}  // namespace

void TracerHex(uint32_t level, const char* title, const void* data, int length) {
  if (!(level & CTracer::ms_dwLevelMask) || length <= 0 || !data) return;
  if (!title) title = "";
  // Held over the whole dump so that lines of other threads do not fall between its rows; Tracer
  // takes the same lock again for each row.
  CISCrit lock(CTracer::Crit());
  const int tl = int(strlen(title));
  const int w = tl < 20 ? 20 : (tl > 4000 ? 4000 : tl);
  char row[4200];
  const auto* p = static_cast<const unsigned char*>(data);
  for (int off = 0; off < length; off += 16) {
    // The title stands on the first row in place of offset 0. A length of 20 gives two rows: 16
    // bytes with the title, then 4 bytes at offset 10 (hex).
    HexRow(row, w, off == 0 ? title : nullptr, off, p + off, length - off < 16 ? length - off : 16);
    // The row is passed as an argument, so a '%' among the dumped bytes is not read as a
    // conversion.
    Tracer(level, "%s\n", row);
  }
}

void TracerHex(uint32_t level, const WCHAR* title, const void* data, int length) {
  if (!(level & CTracer::ms_dwLevelMask) || length <= 0 || !data) return;
  char narrow[4000];
  // A null title, or one that cannot be converted, leaves the dump with an empty title.
  if (!title || !LBWcharToUTF8(narrow, int(sizeof(narrow)), title)) narrow[0] = 0;
  TracerHex(level, narrow, data, length);
}
