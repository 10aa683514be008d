// Our own small model of the Win32 services the sharing library's Windows layer calls:
// performance counters and thread times, the local time, events and waits, directory change
// reads (overlapped, backed by inotify on real folders), Winsock start-up, the security support
// provider's token calls, the event log, and structured exceptions over POSIX
// signals. Windows paths ("C:\Windows\Temp") live below a real folder of the model. The names
// live in namespace winsh so that they never meet other definitions of the same names.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winsh {

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using HANDLE = void*;
using LPCSTR = const char*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(intptr_t(-1));

// Error numbers.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_NOTIFY_ENUM_DIR = 1022;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// ---- time -------------------------------------------------------------------------------
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
};
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// ---- the model behind the calls ----------------------------------------------------------
class Model {
 public:
  virtual ~Model() = default;
  // Performance counter: ticks and ticks per second; false makes the read fail.
  virtual bool performanceCounter(int64_t& ticks);
  virtual int64_t performanceFrequency() { return 1000000000; }
  // Kernel and user time of the calling thread, 100-ns units.
  virtual bool threadTimes(uint64_t& kernel, uint64_t& user);
  virtual SYSTEMTIME localTime();
  // Real folder below which Windows paths live: "C:\A\b" is <root>/C/A/b.
  virtual std::string driveRoot();
  // Windows paths of the Windows folder and of the running program.
  virtual std::string windowsDirectory() { return "C:\\Windows"; }
  virtual std::string moduleFileName() { return "C:\\App\\host.exe"; }
  // Which run-time functions exist ("DBGHELP.DLL" "MiniDumpWriteDump", "KERNEL32"
  // "CreateToolhelp32Snapshot" ...).
  virtual bool functionPresent(const std::string& library, const std::string& function);
  // GetVersionExA: major, minor, build, platform (2: NT), service pack, product type.
  virtual void version(DWORD& major, DWORD& minor, DWORD& build, DWORD& platform, WORD& spMajor, WORD& spMinor,
                       BYTE& productType);
  // The error opening a folder for change reads gives (0: open it), e.g. ERROR_NOT_READY for a
  // drive without medium.
  virtual DWORD folderOpenError(const std::string& /*path*/) { return 0; }
  // Winsock: the error of WSAStartup (0 succeeds) and the version it reports.
  virtual int wsaStartupError() { return 0; }
  virtual WORD wsaVersion() { return 0x0202; }
};
Model& model();
// Installs a model (nullptr restores the default); returns the previous one.
Model* setModel(Model* m);

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor, wServicePackMinor, wSuiteMask;
  BYTE wProductType, wReserved;
};
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Fills the extended record when its size says so, else the basic part.
BOOL GetVersionExA(OSVERSIONINFOEXA* info);
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
void GetLocalTime(SYSTEMTIME* time);
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- files in the model's Windows paths --------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD MAX_PATH = 260;

// The real path of a Windows path ("C:\x" -> <root>/C/x); paths that are not Windows paths
// stay as they are.
std::string HostPath(const std::string& windowsPath);
DWORD GetWindowsDirectoryA(char* buffer, DWORD size);
DWORD GetModuleFileNameA(HANDLE module, char* buffer, DWORD size);
BOOL CreateDirectoryA(LPCSTR path, void* security);
// A plain file (closed with CloseHandle) or, with FILE_FLAG_BACKUP_SEMANTICS on a folder given as
// a real path, a folder handle for ReadDirectoryChangesW.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* done, void* overlapped);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
BOOL DeleteFileA(LPCSTR path);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);
DWORD GetFileAttributesA(LPCSTR path);

// ---- events, waits and overlapped reads --------------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

struct OVERLAPPED {
  uintptr_t Internal = 0;      // status of the finished read
  uintptr_t InternalHigh = 0;  // bytes of the finished read
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* events, BOOL waitAll, DWORD ms);
// An event for a program that times its waits on a clock of its own: the lock and condition
// that every event shares (the condition waits on CLOCK_MONOTONIC) and the event's state. The
// waiter holds the lock while it reads the state, and clears it after a wait on an auto-reset
// event. The parts stay valid until the event is closed.
struct EventWait {
  pthread_mutex_t* lock;
  pthread_cond_t* changed;
  bool* signalled;
  bool manual;
};
BOOL GetEventWait(HANDLE event, EventWait* out);
// Events not yet closed.
int LiveEvents();
// Closes events, files and folder handles; a folder's pending read ends first.
BOOL CloseHandle(HANDLE object);

// Directory change reads. A record: next-record offset, action, name length in bytes, then the
// name in UTF-16, relative to the watched folder; records start on 4-byte boundaries.
struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;
  char16_t FileName[1];
};
constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;
constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x01;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x02;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x04;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x08;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x40;

// Queues an overlapped read of change records; the read's event is set when it finishes. Fails
// with ERROR_NOTIFY_ENUM_DIR after the system dropped changes, and with ERROR_FILE_INVALID once
// the folder is gone.
BOOL ReadDirectoryChangesW(HANDLE folder, void* buffer, DWORD length, BOOL subtree, DWORD filter, DWORD* returned,
                           OVERLAPPED* overlapped, void* completion);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL wait);
// Ends the pending read with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);
// Test controls of a folder handle: the next queued read fails with the error; the pending read
// finishes with exactly these bytes (a crafted record buffer).
void InjectQueueFailure(HANDLE folder, DWORD error);
bool InjectRecords(HANDLE folder, const std::vector<uint8_t>& bytes);
// Change records handed to finished reads so far.
DWORD DeliveredRecords(HANDLE folder);

// ---- Winsock -----------------------------------------------------------------------------
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);
// Calls made so far, for tests.
int WSAStartupCalls();
int WSACleanupCalls();

// ---- security support provider -----------------------------------------------------------
using SECURITY_STATUS = LONG;
struct SecHandle {
  uintptr_t dwLower = 0;
  uintptr_t dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
struct TimeStamp {
  DWORD LowPart;
  LONG HighPart;
};
struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr ULONG ISC_REQ_STREAM = 0x8000;
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x90312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x90313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x90314;
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = LONG(0x80090308);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = LONG(0x8009030E);

SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, ULONG use, void* logonId,
                                          void* authData, void* getKey, void* getKeyArgument, CredHandle* credential,
                                          TimeStamp* expiry);
// Without a context: an NTLM negotiate message (type 1) and SEC_I_CONTINUE_NEEDED. With a
// context and an input token holding a challenge (type 2): an authenticate message (type 3)
// that carries the challenge's 8-byte server nonce, and SEC_E_OK.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, const char* target, ULONG flags,
                                           ULONG reserved1, ULONG representation, SecBufferDesc* input, ULONG reserved2,
                                           CtxtHandle* newContext, SecBufferDesc* output, ULONG* attributes,
                                           TimeStamp* expiry);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential);
SECURITY_STATUS FreeContextBuffer(void* buffer);
// Test controls: calls so far, the last flags and target, results forced for the next calls
// (SEC_E_OK = no forcing), and whether credentials are refused.
struct SspiRecord {
  int acquireCalls = 0;
  int initializeCalls = 0;
  int openBuffers = 0;  // output tokens not yet freed
  int openContexts = 0;
  ULONG lastFlags = 0;
  std::string lastTarget, lastPrincipal, lastPackage;
};
SspiRecord SspiCalls();
void SspiReset();
void SspiForceStatus(SECURITY_STATUS status);
void SspiRefuseCredentials(bool refuse);

// ---- system message texts --------------------------------------------------------------
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD LANG_NEUTRAL_SUBLANG_DEFAULT = 0x0400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
// The system's text of an error number (this system's own numbering and texts); the length
// written, 0 for an unknown number.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     void* arguments);

// ---- debugger output and message boxes (recorded) ---------------------------------------
void OutputDebugStringA(LPCSTR text);
constexpr unsigned MB_OK = 0;
int MessageBoxA(HANDLE window, LPCSTR text, LPCSTR caption, unsigned type);
struct MessageBoxRecord {
  std::string text, caption;
  unsigned type;
};
std::vector<std::string> DebuggerLines();
std::vector<MessageBoxRecord> MessageBoxes();
void UiRecordsReset();

// ---- event log ---------------------------------------------------------------------------
void ReportEventLine(const std::string& text);
std::vector<std::string> EventLogLines();
void EventLogReset();

// ---- structured exceptions -----------------------------------------------------------------
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr int EXCEPTION_MAXIMUM_PARAMETERS = 15;
struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  DWORD NumberParameters;
  uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
// The 32-bit register set the crash text shows, filled from the signal's machine context.
struct CONTEXT {
  DWORD Eax, Ebx, Ecx, Edx, Esi, Edi, Esp, Ebp, Eip, EFlags;
  uintptr_t FramePointer;  // full-width frame pointer for the stack walk
};
struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};
using ExceptionFilter = LONG (*)(EXCEPTION_POINTERS* pointers, void* argument);
// Runs body(argument) as a guarded block: a SIGSEGV or SIGBUS inside it becomes an exception
// with code EXCEPTION_ACCESS_VIOLATION (parameter 0: 1 for a write, parameter 1: the data
// address) given to the filter, which runs on a signal stack of its own. EXCEPTION_EXECUTE_HANDLER
// ends the block (false); any other answer hands the fault on to the process's own handling.
// True when the body returned.
bool RunGuarded(void (*body)(void*), void* argument, ExceptionFilter filter, void* filterArgument);

// Module snapshot (toolhelp): the loaded modules (dl_iterate_phdr).
constexpr DWORD TH32CS_SNAPMODULE = 0x8;
struct MODULEENTRY32 {
  DWORD dwSize;
  BYTE* modBaseAddr;
  DWORD modBaseSize;
  char szModule[256];
  char szExePath[MAX_PATH];
};
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process);
BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry);
BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry);

// Dumps: writes a small record naming the exception code to the file (no process image).
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, int type, const EXCEPTION_POINTERS* exception);
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// Readable and executable memory of the process (for stack walks).
bool IsReadable(const void* address, size_t size);
// Copies memory of the process without touching it directly; false when it is not readable.
bool ReadMemory(const void* address, void* out, size_t size);
bool IsExecutable(const void* address);

}  // namespace winsh
