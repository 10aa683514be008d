// The model, time, the handle table, files in Windows paths and the event log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "objects.h"
#include "winsys/windows.h"

namespace winsh {
namespace {
// Serves Win32-style calls for time, version, files, messages and handle closing on top of POSIX.
// What the pretended system looks like (clocks, version, drive root) is asked of the current
// Model, which setModel can swap while calls are running. A handle is the address of an Object
// held in one process-wide table: add enters it, find checks it against an expected kind, and take
// removes it just before CloseHandle frees it. Failures leave a per-thread error code behind.
// Debugger lines, message boxes and event log lines are kept in memory behind their own locks.
Model g_defaultModel;
std::atomic<Model*> g_model{&g_defaultModel};

// Guards membership in the table only; the state inside an object needs its own protection.
std::mutex g_objectsLock;
// Library threads can still close handles while the process exits, so the
// table is never destroyed.
std::set<detail::Object*>& objects() {
  static auto* s = new std::set<detail::Object*>;
  return *s;
}

// Owns one descriptor. CreateFileA sets fd before the object enters the table, and CloseHandle
// closes it.
struct FileObject : detail::Object {
  FileObject() : Object(File) {}
  int fd = -1;
};

// Guards the lines in eventLog(), whose vector is never destroyed, so a thread still logging
// during process exit finds it intact.
std::mutex g_eventLogLock;
std::vector<std::string>& eventLog() {
  static auto* s = new std::vector<std::string>;
  return *s;
}

// Call this before anything else can change errno. Values without a case of their own become
// ERROR_INVALID_PARAMETER.
DWORD errnoToError(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// 100-ns units since 1601 of a POSIX time.
FILETIME ToFileTime(const timespec& t) {
  // The POSIX epoch itself gives 116444736000000000; a further 250 ns adds 2, since the division
  // drops the rest. The result is then split into two 32-bit halves, low half first.
  const uint64_t v = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}
uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
// Divides before subtracting and subtracts as signed, so times before 1970 come out negative: 0
// ticks gives -11644473600. The fraction of a second is lost, and callers that need it must take
// it from the ticks.
time_t PosixSeconds(uint64_t ticks) { return time_t(ticks / 10000000ull) - time_t(11644473600ll); }
}  // namespace

bool Model::performanceCounter(int64_t& ticks) {
  // Counts nanoseconds on the steady clock, so setting the wall clock cannot make the counter run
  // backwards.
  ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return true;
}

bool Model::threadTimes(uint64_t& kernel, uint64_t& user) {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return false;
  // The thread clock gives a single total, so all of it is reported as user time. The sum of the
  // two is meaningful, the split is not. A total of 1500000 ns becomes 15000 units.
  kernel = 0;
  user = uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100;
  return true;
}

SYSTEMTIME Model::localTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  localtime_r(&tv.tv_sec, &parts);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Milliseconds come
  // from tv because tm has no field for them.
  return SYSTEMTIME{WORD(parts.tm_year + 1900), WORD(parts.tm_mon + 1), WORD(parts.tm_wday), WORD(parts.tm_mday),
                    WORD(parts.tm_hour),        WORD(parts.tm_min),     WORD(parts.tm_sec),  WORD(tv.tv_usec / 1000)};
}

std::string Model::driveRoot() { return "/tmp/winsh-drives"; }

bool Model::functionPresent(const std::string& /*library*/, const std::string& /*function*/) { return true; }

void Model::version(DWORD& major, DWORD& minor, DWORD& build, DWORD& platform, WORD& spMajor, WORD& spMinor,
                    BYTE& productType) {
  major = 6;
  minor = 1;
  build = 7601;
  platform = VER_PLATFORM_WIN32_NT;
  spMajor = 1;
  spMinor = 0;
  productType = 1;
}

BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
  // The caller states its structure size beforehand. The shorter form, ending just before
  // wServicePackMajor, is accepted too.
  if (!info || info->dwOSVersionInfoSize < offsetof(OSVERSIONINFOEXA, wServicePackMajor))
    return detail::fail(ERROR_INVALID_PARAMETER);
  // With the short form the fields from wServicePackMajor on lie outside the caller's buffer, so
  // they are written only when the full size was given.
  const bool extended = info->dwOSVersionInfoSize >= sizeof(OSVERSIONINFOEXA);
  WORD spMajor = 0, spMinor = 0;
  BYTE type = 0;
  model().version(info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber, info->dwPlatformId, spMajor, spMinor,
                  type);
  info->szCSDVersion[0] = 0;
  if (extended) {
    info->wServicePackMajor = spMajor;
    info->wServicePackMinor = spMinor;
    info->wSuiteMask = 0;
    info->wProductType = type;
    info->wReserved = 0;
  }
  return 1;
}

Model& model() { return *g_model.load(); }
// Returns the model that was active before, so a caller can put it back later. Null selects the
// built-in default. Only the pointer is exchanged: a model must outlive every call that may still
// be using it.
Model* setModel(Model* m) { return g_model.exchange(m ? m : &g_defaultModel); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  int64_t ticks = 0;
  if (!counter || !model().performanceCounter(ticks)) return detail::fail(ERROR_INVALID_PARAMETER);
  counter->QuadPart = ticks;
  return 1;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return detail::fail(ERROR_INVALID_PARAMETER);
  // The value is stored even when it is zero or negative; the return value then tells the caller
  // that it is unusable.
  frequency->QuadPart = model().performanceFrequency();
  return frequency->QuadPart > 0;
}

// A fixed pseudo handle that never enters the table, so CloseHandle rejects it. It denotes
// whichever thread uses it.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(intptr_t(-2)); }
DWORD GetCurrentThreadId() { return DWORD(syscall(SYS_gettid)); }

BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  uint64_t k = 0, u = 0;
  // Only the pseudo handle is accepted, because the model measures the calling thread and no
  // other. Each output pointer may be null, and creation and exit times are reported as zero.
  if (thread != GetCurrentThread() || !model().threadTimes(k, u)) return detail::fail(ERROR_INVALID_HANDLE);
  if (creation) *creation = FILETIME{0, 0};
  if (exit) *exit = FILETIME{0, 0};
  if (kernel) *kernel = FILETIME{DWORD(k), DWORD(k >> 32)};
  if (user) *user = FILETIME{DWORD(u), DWORD(u >> 32)};
  return 1;
}

void GetLocalTime(SYSTEMTIME* time) {
  if (time) *time = model().localTime();
}

// One last error per thread, shared with the system stand-in as the system has one.
DWORD GetLastError() { return win::GetLastError(); }
void SetLastError(DWORD error) { win::SetLastError(error); }

namespace detail {
// The object must be completely set up first, since any thread may find it as soon as it is in the
// table. The handle is the Object pointer itself, which find and take cast back.
HANDLE add(Object* object) {
  std::lock_guard guard(g_objectsLock);
  objects().insert(object);
  return object;
}
// The address is looked up before it is dereferenced, so a null, stale or pseudo handle is refused
// without being read. The lock is released on return: keeping the object alive while it is used is
// up to the caller.
Object* find(HANDLE handle, Object::Kind kind) {
  std::lock_guard guard(g_objectsLock);
  auto* o = static_cast<Object*>(handle);
  if (!objects().count(o) || o->kind != kind) return nullptr;
  return o;
}
// Erasing decides who owns the object. If two threads close the same handle, one gets the pointer
// and the other null, so it is freed once.
Object* take(HANDLE handle) {
  std::lock_guard guard(g_objectsLock);
  auto* o = static_cast<Object*>(handle);
  if (!objects().erase(o)) return nullptr;
  return o;
}
void setLastError(DWORD error) { win::SetLastError(error); }
// Returns 0 so that BOOL functions can fail in one statement. Functions returning handles call
// setLastError instead, as their failure value is INVALID_HANDLE_VALUE.
BOOL fail(DWORD error) {
  win::SetLastError(error);
  return 0;
}
}  // namespace detail

BOOL CloseHandle(HANDLE object) {
  // take has released the table lock by the time the close functions run. This matters for events:
  // their calls hold the event lock while find takes the table lock, so closing with the table
  // lock held could deadlock.
  detail::Object* o = detail::take(object);
  if (!o) return detail::fail(ERROR_INVALID_HANDLE);
  switch (o->kind) {
    case detail::Object::Event: detail::closeEvent(o); break;
    case detail::Object::Folder: detail::closeFolder(o); break;
    case detail::Object::Snapshot: detail::closeSnapshot(o); break;
    case detail::Object::File:
      ::close(static_cast<FileObject*>(o)->fd);
      delete o;
      break;
  }
  return 1;
}

// ---- files -------------------------------------------------------------------------------

std::string HostPath(const std::string& windowsPath) {
  // Only a letter followed by a colon is translated: c:\temp\a.txt becomes the drive root plus
  // /C/temp/a.txt. Other paths come back unchanged, backslashes included. The casts matter because
  // isalpha and toupper are undefined for negative char values.
  if (windowsPath.size() < 2 || windowsPath[1] != ':' || !isalpha(static_cast<unsigned char>(windowsPath[0])))
    return windowsPath;
  std::string out = model().driveRoot() + "/" + char(toupper(static_cast<unsigned char>(windowsPath[0])));
  for (size_t i = 2; i < windowsPath.size(); ++i) out += windowsPath[i] == '\\' ? '/' : windowsPath[i];
  return out;
}

namespace {
// A result equal to size means the text was cut. For a text of 10 characters, size 11 stores it
// whole and returns 10, size 10 stores 9 characters and a terminator and returns 10, and a null
// buffer returns 11, the size needed.
DWORD CopyOut(const std::string& text, char* buffer, DWORD size) {
  if (!buffer || size == 0) return DWORD(text.size() + 1);
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = 0;
    return size;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return DWORD(text.size());
}
}  // namespace

DWORD GetWindowsDirectoryA(char* buffer, DWORD size) { return CopyOut(model().windowsDirectory(), buffer, size); }
DWORD GetModuleFileNameA(HANDLE /*module*/, char* buffer, DWORD size) {
  return CopyOut(model().moduleFileName(), buffer, size);
}

BOOL CreateDirectoryA(LPCSTR path, void* /*security*/) {
  if (!path) return detail::fail(ERROR_INVALID_PARAMETER);
  const std::string host = HostPath(path);
  // The drive itself exists whenever its root does.
  if (host.rfind(model().driveRoot(), 0) == 0) {
    std::string parent = model().driveRoot();
    // mkdir makes one level at a time, so the root comes before the drive letter. Both results are
    // ignored because the directories usually exist already; a real failure shows up in the final
    // mkdir.
    mkdir(parent.c_str(), 0700);
    mkdir((parent + "/" + std::string(1, char(toupper(static_cast<unsigned char>(path[0]))))).c_str(), 0700);
  }
  if (mkdir(host.c_str(), 0700) != 0) return detail::fail(errnoToError(errno));
  return 1;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD /*share*/, void* /*security*/, DWORD disposition, DWORD flags,
                   HANDLE /*templateFile*/) {
  if (!path) {
    detail::setLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string host = HostPath(path);
  // This flag selects a folder object, and access and disposition are then not looked at.
  // openFolder reports failure as null plus an error code, which is turned into this function's
  // own convention.
  if (flags & FILE_FLAG_BACKUP_SEMANTICS) {
    DWORD error = 0;
    HANDLE h = detail::openFolder(host, error);
    if (!h) {
      detail::setLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    return h;
  }
  // Without GENERIC_WRITE the file is opened for reading, even if no access was asked for, which
  // is enough for GetFileTime. Only CREATE_ALWAYS creates or empties a file; otherwise it must
  // exist.
  int mode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (disposition == CREATE_ALWAYS) mode |= O_CREAT | O_TRUNC;
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  const int fd = ::open(host.c_str(), mode | O_CLOEXEC, 0600);
  if (fd < 0) {
    detail::setLastError(errnoToError(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FileObject;
  f->fd = fd;
  return detail::add(f);
}

BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* done, void* /*overlapped*/) {
  auto* f = static_cast<FileObject*>(detail::find(file, detail::Object::File));
  if (!f) return detail::fail(ERROR_INVALID_HANDLE);
  // A single write may store fewer bytes than asked and still succeeds here, so done is what tells
  // the caller how much was written.
  const ssize_t n = ::write(f->fd, data, size);
  if (n < 0) return detail::fail(errnoToError(errno));
  if (done) *done = DWORD(n);
  return 1;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write) {
  auto* f = static_cast<FileObject*>(detail::find(file, detail::Object::File));
  struct stat st {};
  if (!f || fstat(f->fd, &st) != 0) return detail::fail(ERROR_INVALID_HANDLE);
  if (creation) *creation = ToFileTime(st.st_ctim);
  if (access) *access = ToFileTime(st.st_atim);
  if (write) *write = ToFileTime(st.st_mtim);
  return 1;
}

BOOL DeleteFileA(LPCSTR path) {
  if (!path || unlink(HostPath(path).c_str()) != 0) return detail::fail(errnoToError(errno));
  return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) return detail::fail(ERROR_INVALID_PARAMETER);
  const uint64_t v = Ticks(*utc);
  const time_t seconds = PosixSeconds(v);
  tm parts{};
  localtime_r(&seconds, &parts);
  // The offset is the one in force at the given moment, daylight saving included, not today's. It
  // is applied as a signed number because zones west of Greenwich have negative offsets: 3600 s
  // adds 36000000000 ticks, -18000 s removes 180000000000.
  const uint64_t shifted = uint64_t(int64_t(v) + int64_t(parts.tm_gmtoff) * 10000000ll);
  *local = FILETIME{DWORD(shifted), DWORD(shifted >> 32)};
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
  if (!time || !out) return detail::fail(ERROR_INVALID_PARAMETER);
  // Kept for the milliseconds, which PosixSeconds drops: 116444736001230000 ticks is 123 ms after
  // the POSIX epoch, and (v / 10000) % 1000 gives 123.
  const uint64_t v = Ticks(*time);
  const time_t seconds = PosixSeconds(v);
  tm parts{};
  gmtime_r(&seconds, &parts);
  *out = SYSTEMTIME{WORD(parts.tm_year + 1900), WORD(parts.tm_mon + 1), WORD(parts.tm_wday), WORD(parts.tm_mday),
                    WORD(parts.tm_hour),        WORD(parts.tm_min),     WORD(parts.tm_sec),  WORD((v / 10000) % 1000)};
  return 1;
}

DWORD GetFileAttributesA(LPCSTR path) {
  struct stat st {};
  if (!path || stat(HostPath(path).c_str(), &st) != 0) {
    detail::setLastError(errnoToError(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// ---- system message texts ----------------------------------------------------------------

DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/, char* buffer,
                     DWORD size, void* /*arguments*/) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer || size == 0) return 0;
  char text[256];
  // This form of strerror_r may return a pointer to constant text and leave the local buffer
  // untouched, so only t is used afterwards.
  const char* t = strerror_r(int(messageId), text, sizeof text);
  if (!t || strncmp(t, "Unknown error", 13) == 0) {
    detail::setLastError(317);  // no message for the number
    buffer[0] = 0;
    return 0;
  }
  const int n = snprintf(buffer, size, "%s", t);
  // snprintf returns the length the full text would have had. For 25 characters and size 8, 7 are
  // stored, and the minimum makes the result 7 as well.
  return n < 0 ? 0 : DWORD(std::min<int>(n, int(size) - 1));
}

// ---- debugger output and message boxes ----------------------------------------------------

namespace {
// Guards both lists below, so UiRecordsReset empties them in one step.
std::mutex g_uiLock;
std::vector<std::string> g_debugger;
std::vector<MessageBoxRecord> g_boxes;
}  // namespace

void OutputDebugStringA(LPCSTR text) {
  std::lock_guard guard(g_uiLock);
  g_debugger.emplace_back(text ? text : "");
}
// Shows nothing and does not block: the box is recorded and answered at once. Null texts are
// stored as empty, since a std::string cannot be built from null.
int MessageBoxA(HANDLE /*window*/, LPCSTR text, LPCSTR caption, unsigned type) {
  std::lock_guard guard(g_uiLock);
  g_boxes.push_back(MessageBoxRecord{text ? text : "", caption ? caption : "", type});
  return 1;  // IDOK
}
// Returns a copy made under the lock, so the caller can walk through it while other threads add
// lines.
std::vector<std::string> DebuggerLines() {
  std::lock_guard guard(g_uiLock);
  return g_debugger;
}
std::vector<MessageBoxRecord> MessageBoxes() {
  std::lock_guard guard(g_uiLock);
  return g_boxes;
}
void UiRecordsReset() {
  std::lock_guard guard(g_uiLock);
  g_debugger.clear();
  g_boxes.clear();
}

// ---- event log ---------------------------------------------------------------------------

void ReportEventLine(const std::string& text) {
  std::lock_guard guard(g_eventLogLock);
  eventLog().push_back(text);
}
std::vector<std::string> EventLogLines() {
  std::lock_guard guard(g_eventLogLock);
  return eventLog();
}
void EventLogReset() {
  std::lock_guard guard(g_eventLogLock);
  eventLog().clear();
}

}  // namespace winsh
