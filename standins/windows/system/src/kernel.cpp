/*
 * Emulates Win32 files, device control, mutexes, threads, libraries and token checks on a POSIX
 * host. A creating call makes a heap Object and registers it with track(); the handle is that
 * Object's address, and later calls pass it through lookup() before using it, until CloseHandle or
 * FreeLibrary takes it out and deletes it. Questions about devices, drives, time and privileges go
 * to the model that system() returns, while named mutexes live in POSIX shared memory so that
 * separate processes meet on them. Failures leave their number in a per-thread last error. A model
 * must stay alive as long as it is installed, because only its pointer is kept.
 */
#include "winsys/windows.h"

#include "objects.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace win {

namespace {

constexpr DWORD kErrorNotOwner = 288;

// A named mutex's shared segment.
struct SharedMutex {
  // A new segment is filled with zeros, so this reads 0 until the creator has initialised the
  // mutex.
  std::atomic<int> ready;  // 0 being set up, 1 usable
  // Open handles on a named segment, over all processes; the close that takes it from 1 to 0
  // removes the name.
  std::atomic<int> handles;
  pthread_mutex_t mutex;
};

// The state behind one handle; kind tells which group of fields is in use, and lookup() checks it
// so that a mutex handle can't pass for a device.
struct Object {
  enum Kind { Device, Mutex, Thread, Token, Module } kind;
  // The model's own number for the opened object, handed back to it on each request.
  int device = -1;
  // Mutex: shared segment (named) or local one; the owning thread and its recursion count are the
  // process's view of ownership.
  SharedMutex* shared = nullptr;
  // Empty for a local mutex; CloseHandle goes by this to choose between unmapping a segment and
  // deleting a heap record.
  std::string shmName;
  std::thread::id owner;
  int recursion = 0;
  // Guards owner and recursion, which waitMutex reads before it holds the mutex itself.
  std::mutex ownerLock;
  // Thread.
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  bool suspended = false;
  std::thread worker;
  // Module.
  std::string name;

  explicit Object(Kind k) : kind(k) {}
};

// Guards g_objects. It must not be held while joining a thread, since that thread's routine may
// itself need lookup().
std::mutex g_objectsLock;
std::set<Object*> g_objects;

HANDLE track(Object* o) {
  std::lock_guard guard(g_objectsLock);
  g_objects.insert(o);
  return o;
}

// Searches for the address before reading through it, so null, INVALID_HANDLE_VALUE or an already
// closed handle gives nullptr without being dereferenced. The lock ends with the call, so a handle
// must not be closed while another thread is still working with the result.
Object* lookup(HANDLE h, Object::Kind kind) {
  std::lock_guard guard(g_objectsLock);
  auto* o = static_cast<Object*>(h);
  if (!g_objects.count(o) || o->kind != kind) return nullptr;
  return o;
}

thread_local DWORD t_lastError = 0;

System g_defaultSystem;
// Null stands for the default model.
std::atomic<System*> g_system{nullptr};

std::mutex g_pointerLock;
std::map<ULONG, void*> g_pointers;
ULONG g_nextPointer = 0x10000;

bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Records the error and returns FALSE, for use as "return fail(...)" in BOOL functions. Functions
// that report failure with another value, such as nullptr or WAIT_FAILED, set t_lastError
// themselves.
DWORD fail(DWORD error) {
  t_lastError = error;
  return FALSE;
}

// Shared memory names take one leading slash and no others, so characters outside letters, digits,
// '-' and '_' become dots: "Global\My Lock" gives "/winsys-mutex-Global.My.Lock". The cut at 250
// keeps the result within the usual limit of 255 for a file name.
std::string shmNameOf(const std::string& name) {
  std::string out = "/winsys-mutex-";
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '.';
  return out.substr(0, 250);
}

// Maps the segment of a named mutex, making it if it doesn't exist, and counts one more handle on
// it. Returns nullptr on failure; created tells CreateMutexA whether to report
// ERROR_ALREADY_EXISTS.
SharedMutex* openShared(const std::string& shmName, bool& created) {
  // O_EXCL lets just one process succeed here, so exactly one sizes the segment and initialises
  // the mutex; the others fall through to the plain open.
  int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  created = fd >= 0;
  if (!created) fd = shm_open(shmName.c_str(), O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (created && ftruncate(fd, sizeof(SharedMutex)) != 0) {
    close(fd);
    shm_unlink(shmName.c_str());
    return nullptr;
  }
  if (!created) {
    // The creator sizes the segment just after making it: mapping it before then would fault on
    // the first read, so wait (bounded) for its size.
    struct stat st {};
    // A thousand sleeps of 100 microseconds bound the wait at roughly a tenth of a second or a
    // little more.
    for (int i = 0; i < 1000 && fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(SharedMutex)); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedMutex))) {
      close(fd);
      return nullptr;
    }
  }
  void* p = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* s = static_cast<SharedMutex*>(p);
  if (created) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust, so that the death of an owner shows up as EOWNERDEAD in the next locker instead of
    // blocking it for good.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Must come last: other processes use the mutex as soon as they see 1.
    s->ready.store(1);
  } else {
    // The creator finishes its set-up at once; a segment that never becomes ready is refused.
    for (int i = 0; i < 1000 && s->ready.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (s->ready.load() == 0) {
      munmap(p, sizeof(SharedMutex));
      return nullptr;
    }
  }
  s->handles.fetch_add(1);
  return s;
}

// Takes the mutex by polling, so that the waiting goes through the model's pause() and a replaced
// model controls it. With ms = 25 it tries, pauses 10, tries, pauses 10, tries, pauses 5, tries
// once more and gives WAIT_TIMEOUT; with ms = 0 it tries once.
DWORD waitMutex(Object& o, DWORD ms) {
  {
    std::lock_guard guard(o.ownerLock);
    // A repeated wait by the owner only raises the count. The pthread mutex is not recursive, so
    // trying it again would report EBUSY and the thread would wait for itself.
    if (o.recursion > 0 && o.owner == std::this_thread::get_id()) {
      ++o.recursion;
      return WAIT_OBJECT_0;
    }
  }
  DWORD waited = 0;
  for (;;) {
    int rc = pthread_mutex_trylock(&o.shared->mutex);
    if (rc == 0 || rc == EOWNERDEAD) {
      // With EOWNERDEAD the lock has been acquired, but it must be marked consistent before it is
      // unlocked, or the mutex becomes unusable for everyone. The caller owns it in this case too
      // and has to release it.
      if (rc == EOWNERDEAD) pthread_mutex_consistent(&o.shared->mutex);
      std::lock_guard guard(o.ownerLock);
      o.owner = std::this_thread::get_id();
      o.recursion = 1;
      return rc == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED;
    }
    if (rc != EBUSY) {
      t_lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    if (ms != INFINITE && waited >= ms) return WAIT_TIMEOUT;
    DWORD step = ms == INFINITE ? 10 : std::min<DWORD>(10, ms - waited);
    system().pause(step);
    // Adds up the pauses asked for, not the time that really passed.
    waited += step;
  }
}

}  // namespace

// Gives other sources the model's number for a device handle, or -1 if the handle isn't an open
// device.
int detail::deviceOf(HANDLE handle) {
  Object* o = lookup(handle, Object::Device);
  return o ? o->device : -1;
}

void detail::setLastError(DWORD error) { t_lastError = error; }

std::string Sid::text() const {
  uint64_t a = 0;
  // The authority is a big-endian number: the bytes 0, 0, 0, 0, 0, 5 give 5.
  for (BYTE b : authority.Value) a = a << 8 | b;
  std::string s = "S-" + std::to_string(revision) + "-" + std::to_string(a);
  for (DWORD sub : subAuthorities) s += "-" + std::to_string(sub);
  return s;
}

void System::pause(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Cut to 32 bits, so it wraps after about 49.7 days; intervals come out right when taken as
// unsigned differences.
DWORD System::ticks() {
  using namespace std::chrono;
  return DWORD(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool System::libraryPresent(const std::string& name) { return equalsNoCase(name, "Advapi32.DLL"); }

bool System::functionPresent(const std::string& library, const std::string& function) {
  // Asks the virtual libraryPresent(), so a model that overrides only that one also decides here.
  // Library names ignore case, function names don't.
  return libraryPresent(library) &&
         (function == "OpenProcessToken" || function == "DuplicateTokenEx" || function == "CheckTokenMembership");
}

System& system() {
  System* s = g_system.load();
  return s ? *s : g_defaultSystem;
}

// Returns null if the default model was in force, so passing the result back later restores the
// earlier state either way.
System* setSystem(System* model) { return g_system.exchange(model); }

ULONG PtrToUlong(void* pointer) {
  if (!pointer) return 0;
  std::lock_guard guard(g_pointerLock);
  for (auto& [number, p] : g_pointers)
    if (p == pointer) return number;
  // The numbers are reused after 4096 buffers; a structure keeps its number for one call.
  if (g_pointers.size() >= 4096) g_pointers.erase(g_pointers.begin());
  ULONG number = g_nextPointer;
  g_nextPointer = g_nextPointer >= 0x7FFF0000 ? 0x10000 : g_nextPointer + 0x10;
  g_pointers[number] = pointer;
  return number;
}

// Finds exact numbers only: a number with an offset added is not resolved and gives nullptr.
void* UlongToPtr(ULONG value) {
  std::lock_guard guard(g_pointerLock);
  auto it = g_pointers.find(value);
  return it == g_pointers.end() ? nullptr : it->second;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD /*share*/, void* /*security*/, DWORD /*disposition*/, DWORD flags,
                   HANDLE /*templateFile*/) {
  if (!path) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = 0;
  // Only the path, access and flags reach the model; sharing and disposition have no effect.
  int device = system().open(path, access, flags, error);
  if (device < 0) {
    // A model that fails without naming an error still leaves a non-zero one for the caller.
    t_lastError = error ? error : ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  auto* o = new Object(Object::Device);
  o->device = device;
  t_lastError = 0;
  return track(o);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* /*overlapped*/) {
  Object* o = lookup(device, Object::Device);
  if (!o) return fail(ERROR_INVALID_HANDLE);
  // A null buffer is accepted only with size 0, so the model never gets a span with a length but
  // no memory.
  if ((inSize && !in) || (outSize && !out)) return fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0, error = 0;
  bool ok = system().ioControl(o->device, code, {static_cast<const uint8_t*>(in), inSize},
                               {static_cast<uint8_t*>(out), outSize}, done, error);
  // Written on failure as well, so the caller sees how much the model reported before it failed.
  if (returned) *returned = done;
  if (!ok) return fail(error ? error : ERROR_GEN_FAILURE);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, void* /*overlapped*/) {
  Object* o = lookup(file, Object::Device);
  if (!o) return fail(ERROR_INVALID_HANDLE);
  if (size && !buffer) return fail(ERROR_INVALID_PARAMETER);
  DWORD n = 0, error = 0;
  bool ok = system().read(o->device, {static_cast<uint8_t*>(buffer), size}, n, error);
  if (done) *done = n;
  if (!ok) return fail(error ? error : ERROR_GEN_FAILURE);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, void* /*overlapped*/) {
  Object* o = lookup(file, Object::Device);
  if (!o) return fail(ERROR_INVALID_HANDLE);
  if (size && !buffer) return fail(ERROR_INVALID_PARAMETER);
  DWORD n = 0, error = 0;
  bool ok = system().write(o->device, {static_cast<const uint8_t*>(buffer), size}, n, error);
  if (done) *done = n;
  if (!ok) return fail(error ? error : ERROR_GEN_FAILURE);
  return TRUE;
}

// Closes devices, mutexes, threads and tokens; modules are refused and belong to FreeLibrary.
// Removing the Object from the set under the lock means a second close of the same handle fails
// instead of deleting twice, and the clean-up then runs with the lock released.
BOOL CloseHandle(HANDLE object) {
  Object* o = nullptr;
  {
    std::lock_guard guard(g_objectsLock);
    auto* candidate = static_cast<Object*>(object);
    if (!g_objects.count(candidate) || candidate->kind == Object::Module) return fail(ERROR_INVALID_HANDLE);
    g_objects.erase(candidate);
    o = candidate;
  }
  switch (o->kind) {
    case Object::Device: system().close(o->device); break;
    case Object::Mutex:
      if (!o->shmName.empty()) {
        if (o->shared->handles.fetch_sub(1) == 1) shm_unlink(o->shmName.c_str());
        munmap(o->shared, sizeof(SharedMutex));
      } else {
        pthread_mutex_destroy(&o->shared->mutex);
        delete o->shared;
      }
      break;
    case Object::Thread:
      // Waits for the routine to return: it was started from this Object, and destroying a
      // std::thread that is still joinable ends the program. A thread that was never resumed has
      // no worker to join.
      if (o->worker.joinable()) o->worker.join();
      break;
    default: break;
  }
  delete o;
  return TRUE;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetLogicalDrives() { return system().logicalDrives(); }

unsigned GetDriveTypeA(LPCSTR root) {
  // An empty string stops at the letter test, so root[1] is read only when there is a first
  // character. "e:\" asks the model about 'E'.
  if (!root || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return DRIVE_NO_ROOT_DIR;
  return system().driveType(char(std::toupper(static_cast<unsigned char>(root[0]))));
}

DWORD GetVersion() { return system().version(); }
DWORD GetTickCount() { return system().ticks(); }
void Sleep(DWORD ms) { system().pause(ms); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }

HANDLE CreateMutexA(void* /*security*/, BOOL initialOwner, LPCSTR name) {
  auto* o = new Object(Object::Mutex);
  bool created = true;
  // An empty name counts as no name and gives a mutex local to the process.
  if (name && *name) {
    o->shmName = shmNameOf(name);
    o->shared = openShared(o->shmName, created);
    if (!o->shared) {
      delete o;
      t_lastError = ERROR_ACCESS_DENIED;
      return nullptr;
    }
  } else {
    o->shared = new SharedMutex{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&o->shared->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  HANDLE h = track(o);
  if (initialOwner) waitMutex(*o, INFINITE);
  // Set after the wait, which may change the last error. An existing mutex is still a success: the
  // caller gets a handle and tells the cases apart by ERROR_ALREADY_EXISTS.
  t_lastError = created ? 0 : ERROR_ALREADY_EXISTS;
  return h;
}

// Undoes one wait: after two waits by a thread, the first release lowers the count from 2 to 1 and
// only the second unlocks. Other threads are refused.
BOOL ReleaseMutex(HANDLE mutex) {
  Object* o = lookup(mutex, Object::Mutex);
  if (!o) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard guard(o->ownerLock);
  if (o->recursion == 0 || o->owner != std::this_thread::get_id()) return fail(kErrorNotOwner);
  if (--o->recursion == 0) {
    o->owner = {};
    pthread_mutex_unlock(&o->shared->mutex);
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms) {
  if (Object* m = lookup(object, Object::Mutex)) return waitMutex(*m, ms);
  if (Object* t = lookup(object, Object::Thread)) {
    if (t->suspended) {
      // Nothing can end the wait: it lasts the whole timeout.
      if (ms == INFINITE) return WAIT_FAILED;
      system().pause(ms);
      return WAIT_TIMEOUT;
    }
    // The first wait joins the worker; a later one finds nothing to join and succeeds at once.
    if (t->worker.joinable()) t->worker.join();
    return WAIT_OBJECT_0;
  }
  t_lastError = ERROR_INVALID_HANDLE;
  return WAIT_FAILED;
}

HANDLE CreateThread(void* /*security*/, size_t /*stack*/, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags,
                    DWORD* id) {
  if (!start) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* o = new Object(Object::Thread);
  o->start = start;
  o->parameter = parameter;
  o->suspended = (flags & CREATE_SUSPENDED) != 0;
  // The routine reads its start and parameter through the Object, which therefore has to outlive
  // the thread; CloseHandle sees to that by joining.
  if (!o->suspended) o->worker = std::thread([o] { o->start(o->parameter); });
  static std::atomic<DWORD> nextId{1000};
  if (id) *id = nextId++;
  return track(o);
}

// Returns the suspend count from before the call: 1 if this call started the thread, 0 if it was
// already running, and DWORD(-1) for a bad handle.
DWORD ResumeThread(HANDLE thread) {
  Object* o = lookup(thread, Object::Thread);
  if (!o) {
    t_lastError = ERROR_INVALID_HANDLE;
    return DWORD(-1);
  }
  if (!o->suspended) return 0;
  o->suspended = false;
  o->worker = std::thread([o] { o->start(o->parameter); });
  return 1;
}

// Ignores the code page and copies units below 0x100 as single bytes. For "AB" with length -1 it
// counts 3 with the terminator and returns 3 when outSize is 0; an outSize of 2 then fails. With
// an explicit length no terminator is added.
int WideCharToMultiByte(unsigned /*codePage*/, DWORD /*flags*/, const WCHAR* wide, int wideLength, char* out,
                        int outSize, const char* defaultChar, BOOL* usedDefault) {
  if (!wide) return 0;
  size_t n = 0;
  if (wideLength < 0) {
    while (wide[n]) ++n;
    ++n;  // the terminator too
  } else {
    n = size_t(wideLength);
  }
  if (usedDefault) *usedDefault = FALSE;
  if (outSize == 0) return int(n);
  if (!out || size_t(outSize) < n) {
    t_lastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (wide[i] < 0x100) {
      out[i] = char(wide[i]);
    } else {
      out[i] = defaultChar ? *defaultChar : '?';
      if (usedDefault) *usedDefault = TRUE;
    }
  }
  return int(n);
}

HMODULE LoadLibraryA(LPCSTR name) {
  if (!name || !system().libraryPresent(name)) {
    t_lastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  auto* o = new Object(Object::Module);
  // The name is kept because GetProcAddress hands it to the model with each function name.
  o->name = name;
  return track(o);
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE /*file*/, DWORD /*flags*/) { return LoadLibraryA(name); }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  Object* o = lookup(module, Object::Module);
  if (!o || !name || !system().functionPresent(o->name, name)) {
    t_lastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  std::string n = name;
  if (n == "OpenProcessToken") return reinterpret_cast<FARPROC>(&OpenProcessToken);
  if (n == "DuplicateTokenEx") return reinterpret_cast<FARPROC>(&DuplicateTokenEx);
  if (n == "CheckTokenMembership") return reinterpret_cast<FARPROC>(&CheckTokenMembership);
  // Reached when a model claims a function that has no implementation among the three above.
  t_lastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  Object* o = nullptr;
  {
    std::lock_guard guard(g_objectsLock);
    auto* candidate = static_cast<Object*>(module);
    if (!g_objects.count(candidate) || candidate->kind != Object::Module) return fail(ERROR_INVALID_HANDLE);
    g_objects.erase(candidate);
    o = candidate;
  }
  // Each load made an Object of its own, so each needs its own FreeLibrary.
  delete o;
  return TRUE;
}

BOOL OpenProcessToken(HANDLE /*process*/, DWORD /*access*/, HANDLE* token) {
  if (!token) return fail(ERROR_INVALID_PARAMETER);
  // The model picks which of the three token steps fails, so that callers' error paths can be
  // exercised one at a time.
  if (system().tokenFailure() == 1) return fail(ERROR_ACCESS_DENIED);
  *token = track(new Object(Object::Token));
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE token, DWORD /*access*/, void* /*security*/, int /*level*/, int /*type*/,
                      HANDLE* duplicate) {
  if (!lookup(token, Object::Token) || !duplicate) return fail(ERROR_INVALID_HANDLE);
  if (system().tokenFailure() == 2) return fail(ERROR_ACCESS_DENIED);
  *duplicate = track(new Object(Object::Token));
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* member) {
  // A null token is the calling thread's own.
  if ((token && !lookup(token, Object::Token)) || !sid || !member) return fail(ERROR_INVALID_PARAMETER);
  // Past this check the answer depends on the model and the group alone; the token carries no
  // data.
  if (system().tokenFailure() == 3) return fail(ERROR_ACCESS_DENIED);
  *member = system().memberOf(*static_cast<const Sid*>(sid)) ? TRUE : FALSE;
  return TRUE;
}

// Builds a Sid object, not the system's binary layout, so the result is meant for this model's own
// calls and is released with FreeSid. Only the first count values are kept: count 2 with 32 and
// 544 ignores s2 to s7.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > 8) return fail(ERROR_INVALID_PARAMETER);
  auto* s = new Sid;
  s->authority = *authority;
  DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  s->subAuthorities.assign(subs, subs + count);
  *sid = s;
  return TRUE;
}

void* FreeSid(PSID sid) {
  delete static_cast<Sid*>(sid);
  return nullptr;
}

}  // namespace win
