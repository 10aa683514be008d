/*
 * Turns a fault inside guarded code into files on disk. RunCrashGuarded takes a reference on the
 * helper functions and runs the body; on an exception CrashReportFilter calls CrashReportWrite,
 * which composes a text from the exception record, the registers and a walk along the frame
 * pointers, then stores it and a minidump side by side. Module names depend on the snapshot flag
 * and the dump on the writer flag, both set by CrashReportLoadHelpers. MinidumpPathInitialize
 * should have chosen the folder beforehand; otherwise the Windows folder's "Temp" is used.
 */
#include "xcrashreport.h"

#include "xguard.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef TRELVO_BUILD_TAG
#define TRELVO_BUILD_TAG "Trelvo[" __DATE__ ", " __TIME__ "]"
#endif

namespace {
constexpr size_t kPathSize = 520;
constexpr size_t kTextSize = 8000;
constexpr int kMaxFrames = 20;

// Guards the chosen folder and its flag. It is held during the whole probing, so MinidumpPath
// waits for the result.
std::mutex g_pathLock;
std::string g_sDumpPath;
bool g_bPathChosen = false;

// Calls of CrashReportLoadHelpers not yet released; the two flags below hold what the first of
// them found.
std::atomic<int> g_nHelperRefs{0};
std::atomic<bool> g_bDumpWriter{false};
std::atomic<bool> g_bSnapshot{false};

// Text of at most kTextSize bytes.
struct Text {
  std::string s;
  // A line that would bring the text to kTextSize is left out whole, while a shorter one added
  // later can still fit. vsnprintf returns the uncut length, so the copy is limited to the 1023
  // bytes that line can hold.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[1024];
    va_list a;
    va_start(a, format);
    const int n = vsnprintf(line, sizeof line, format, a);
    va_end(a);
    if (n > 0 && s.size() + size_t(n) < kTextSize) s.append(line, size_t(std::min<int>(n, int(sizeof line) - 1)));
  }
};

std::string ProgramPath() {
  char path[winsh::MAX_PATH + 1] = {};
  winsh::GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

std::string WindowsFolder() {
  char path[winsh::MAX_PATH + 1] = {};
  winsh::GetWindowsDirectoryA(path, sizeof path);
  return path;
}

// Tests a folder by creating a file in it, since its existence does not show that it can be
// written. The result of CreateDirectoryA is ignored because it also fails for a folder that
// already exists.
bool Usable(const std::string& folder) {
  winsh::CreateDirectoryA(folder.c_str(), nullptr);
  const std::string probe = folder + "\\TrelvoDmpTest.$$$";
  winsh::HANDLE h = winsh::CreateFileA(probe.c_str(), winsh::GENERIC_WRITE, 0, nullptr, winsh::CREATE_ALWAYS,
                                       winsh::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == winsh::INVALID_HANDLE_VALUE) return false;
  winsh::CloseHandle(h);
  winsh::DeleteFileA(probe.c_str());
  return true;
}

struct Module {
  uintptr_t base = 0;
  std::string path;
};

// The module whose range holds the address.
bool FindModule(const void* address, Module& out) {
  // Without the snapshot functions no module is found, and the report falls back to bare
  // addresses.
  if (!g_bSnapshot.load()) return false;
  winsh::HANDLE snap = winsh::CreateToolhelp32Snapshot(winsh::TH32CS_SNAPMODULE, 0);
  if (snap == winsh::INVALID_HANDLE_VALUE) return false;
  winsh::MODULEENTRY32 m{};
  // Module32First fails unless the size is set beforehand.
  m.dwSize = sizeof m;
  bool found = false;
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (bool ok = winsh::Module32First(snap, &m); ok && !found; ok = winsh::Module32Next(snap, &m)) {
    const auto base = reinterpret_cast<uintptr_t>(m.modBaseAddr);
    // The end is exclusive: a module at 0x10000 of size 0x2000 holds 0x11FFF but not 0x12000.
    if (a >= base && a < base + m.modBaseSize) {
      out.base = base;
      out.path = m.szExePath;
      found = true;
    }
  }
  winsh::CloseHandle(snap);
  return found;
}

// Appends the last write time in local time as month/day/year, or nothing when a step fails.
void AddModifiedDate(Text& t, const std::string& path) {
  winsh::HANDLE h = winsh::CreateFileA(path.c_str(), winsh::GENERIC_READ, winsh::FILE_SHARE_READ, nullptr,
                                       winsh::OPEN_EXISTING, 0, nullptr);
  if (h == winsh::INVALID_HANDLE_VALUE) return;
  winsh::FILETIME write{}, local{};
  winsh::SYSTEMTIME st{};
  if (winsh::GetFileTime(h, nullptr, nullptr, &write) && winsh::FileTimeToLocalFileTime(&write, &local) &&
      winsh::FileTimeToSystemTime(&local, &st))
    t.Add("\r\nDate Modified:  %02d/%02d/%d", st.wMonth, st.wDay, st.wYear);
  winsh::CloseHandle(h);
}

// Walks the chain of saved frame pointers: the word at a frame is the caller's frame, the next one
// the return address, and the five after that are shown as arguments. Without an exception the
// walk starts at this function's own frame.
void AddStack(Text& t, const winsh::EXCEPTION_POINTERS* pointers) {
  t.Add("\r\nCall Stack:");
  // Stack words are copied, never read in place: the frames are foreign memory here.
  uintptr_t frame =
      pointers ? pointers->ContextRecord->FramePointer : reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  std::string last;
  int printed = 0;
  auto show = [&](uintptr_t address, bool exception, uintptr_t argsAt) {
    Module m;
    if (!FindModule(reinterpret_cast<const void*>(address), m)) {
      t.Add("\r\n%08lX", static_cast<unsigned long>(address));
      return;
    }
    // The module's base and path are printed once for a run of addresses inside it; the lines
    // beneath hold offsets, so 0x401234 in a module at 0x400000 shows as +00001234.
    if (m.path != last) {
      t.Add("\r\n%08lX  %s", static_cast<unsigned long>(m.base), m.path.c_str());
      last = m.path;
    }
    t.Add("\r\n  +%08lX", static_cast<unsigned long>(address - m.base));
    uintptr_t a[5];
    if (exception)
      t.Add("  Exception Offset");
    else if (winsh::ReadMemory(reinterpret_cast<const void*>(argsAt), a, sizeof a))
      t.Add("  (%lX, %lX, %lX, %lX, %lX)", static_cast<unsigned long>(a[0]), static_cast<unsigned long>(a[1]),
            static_cast<unsigned long>(a[2]), static_cast<unsigned long>(a[3]), static_cast<unsigned long>(a[4]));
  };
  if (pointers) {
    // The faulting address comes from the exception record, as the frames hold only return
    // addresses. It counts as one of the kMaxFrames entries, which leaves 19 for the callers.
    show(reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress), true, 0);
    ++printed;
  }
  uintptr_t words[2];
  while (frame && printed < kMaxFrames &&
         winsh::ReadMemory(reinterpret_cast<const void*>(frame), words, sizeof words)) {
    // A return address must point at code, so any other word means that the chain has left the
    // real frames.
    if (!winsh::IsExecutable(reinterpret_cast<const void*>(words[1]))) break;
    // The arguments are taken from behind the saved frame pointer and the return address, with
    // 8-byte words at frame + 16.
    show(words[1], false, frame + 2 * sizeof(uintptr_t));
    ++printed;
    if (words[0] <= frame) break;  // frames lie further up the stack; anything else ends the walk
    frame = words[0];
  }
}
}  // namespace

const char* CrashBuildTag() { return TRELVO_BUILD_TAG; }

void MinidumpPathInitialize() {
  std::lock_guard guard(g_pathLock);
  if (g_bPathChosen) return;
  // Set before the probing, so a search that finds nothing is not repeated and the path stays
  // empty.
  g_bPathChosen = true;
  std::vector<std::string> candidates = {WindowsFolder() + "\\Temp"};
  std::string program = ProgramPath();
  // C:\App\bin\run.exe adds the candidates C:\App\bin and C:\App.
  const size_t slash = program.rfind('\\');
  if (slash != std::string::npos) {
    const std::string folder = program.substr(0, slash);
    candidates.push_back(folder);
    const size_t up = folder.rfind('\\');
    if (up != std::string::npos) candidates.push_back(folder.substr(0, up));
  }
  for (const std::string& c : candidates) {
    // The length is tested first, so an overlong folder is neither created nor probed.
    if (c.size() < kPathSize && Usable(c)) {
      g_sDumpPath = c;
      break;
    }
  }
  printf("<<< Minidump path = %s >>>\n", g_sDumpPath.c_str());
  fflush(stdout);
}

std::string MinidumpPath() {
  std::lock_guard guard(g_pathLock);
  return g_sDumpPath;
}

void CrashReportLoadHelpers() {
  // Only the call that raises the count from 0 looks for the functions; nested guarded runs use
  // its findings.
  if (g_nHelperRefs.fetch_add(1) != 0) return;
  winsh::Model& m = winsh::model();
  g_bDumpWriter = m.functionPresent("DBGHELP.DLL", "MiniDumpWriteDump");
  g_bSnapshot = m.functionPresent("KERNEL32", "CreateToolhelp32Snapshot") &&
                m.functionPresent("KERNEL32", "Module32First") && m.functionPresent("KERNEL32", "Module32Next");
}

void CrashReportReleaseHelpers() {
  // Each release needs an earlier load: the flags are cleared only when the count goes from 1 to
  // 0.
  if (g_nHelperRefs.fetch_sub(1) != 1) return;
  g_bDumpWriter = false;
  g_bSnapshot = false;
}

bool CrashReportHasDumpWriter() { return g_bDumpWriter.load(); }
bool CrashReportHasSnapshot() { return g_bSnapshot.load(); }

std::string CrashReportText(const winsh::EXCEPTION_POINTERS* pointers) {
  Text t;
  winsh::OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!winsh::GetVersionExA(&v)) {
    v = winsh::OSVERSIONINFOEXA{};
    // When the extended structure is refused, the call is repeated with the size of the older one,
    // which ends before the service pack fields; these then stay 0 in the report.
    v.dwOSVersionInfoSize = offsetof(winsh::OSVERSIONINFOEXA, wServicePackMajor);
    winsh::GetVersionExA(&v);
  }
  // Outside the NT platform only the low word is the build number; the high word holds version
  // numbers.
  const unsigned build = v.dwPlatformId == winsh::VER_PLATFORM_WIN32_NT ? v.dwBuildNumber : (v.dwBuildNumber & 0xFFFF);
  t.Add("\r\nWindows:  %u.%u.%u, SP %d.%d, Product Type %d", v.dwMajorVersion, v.dwMinorVersion, build,
        v.wServicePackMajor, v.wServicePackMinor, v.wProductType);
  t.Add("\r\nProcess:  %s", ProgramPath().c_str());
  // Without a complete exception the text keeps the system, process and stack parts only.
  if (pointers && pointers->ExceptionRecord && pointers->ContextRecord) {
    const winsh::EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
    Module m;
    if (FindModule(r.ExceptionAddress, m)) {
      t.Add("\r\nModule:  %s", m.path.c_str());
      AddModifiedDate(t, m.path);
    } else {
      t.Add("\r\nException Addr:  %08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r.ExceptionAddress)));
    }
    t.Add("\r\nException Code:  %08X", r.ExceptionCode);
    // An access violation passes the kind of access first and the address second, hence the test
    // for two parameters.
    if (r.ExceptionCode == winsh::EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2)
      t.Add("\r\n%s Address:  %08lX", r.ExceptionInformation[0] ? "Write" : "Read",
            static_cast<unsigned long>(r.ExceptionInformation[1]));
    t.Add("\r\nInstruction: ");
    uint8_t code[16];
    // The exception address may itself be unreadable, as after a jump through a bad pointer; the
    // bytes are then left out.
    if (winsh::ReadMemory(r.ExceptionAddress, code, sizeof code))
      for (uint8_t b : code) t.Add(" %02X", b);
    const winsh::CONTEXT& c = *pointers->ContextRecord;
    t.Add("\r\nRegisters:");
    t.Add("\r\nEAX: %08X  EBX: %08X  ECX: %08X  EDX: %08X", c.Eax, c.Ebx, c.Ecx, c.Edx);
    t.Add("\r\nESI: %08X  EDI: %08X  ESP: %08X  EBP: %08X", c.Esi, c.Edi, c.Esp, c.Ebp);
    t.Add("\r\nEIP: %08X  EFlags: %08X", c.Eip, c.EFlags);
  }
  AddStack(t, pointers);
  if (t.s.compare(0, 2, "\r\n") == 0) t.s.erase(0, 2);
  return t.s;
}

std::string CrashReportName(const std::string& programPath, const char* buildTag, const winsh::SYSTEMTIME& time,
                            const std::string& dumpFolder, const std::string& windowsFolder) {
  char tail[512];
  snprintf(tail, sizeof tail, "_%s_%02d%02d%02d_%02d%02d%02d_%03d.__", buildTag, time.wYear, time.wMonth, time.wDay,
           time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
  std::string name = programPath + tail;
  const size_t slash = name.rfind('\\');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::string folder = dumpFolder.empty() ? windowsFolder + "\\Temp" : dumpFolder;
  std::string path = folder + "\\" + name;
  // The time in the build tag has colons, which Windows file names cannot hold: 14:05:09 becomes
  // 14-05-09. Starting at index 2 spares the colon after the drive letter.
  for (size_t i = 2; i < path.size(); ++i)
    if (path[i] == ':') path[i] = '-';
  return path;
}

std::vector<std::string> CrashReportWrite(const winsh::EXCEPTION_POINTERS* pointers) {
  std::vector<std::string> written;
  const std::string text = CrashReportText(pointers);
  winsh::SYSTEMTIME now{};
  winsh::GetLocalTime(&now);
  const std::string folderPath = MinidumpPath();
  std::string name = CrashReportName(ProgramPath(), CrashBuildTag(), now, folderPath, WindowsFolder());
  winsh::CreateDirectoryA(name.substr(0, name.rfind('\\')).c_str(), nullptr);
  auto create = [](const std::string& path) {
    return winsh::CreateFileA(path.c_str(), winsh::GENERIC_WRITE, 0, nullptr, winsh::CREATE_ALWAYS,
                              winsh::FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  if (!text.empty()) {
    // Replaces the three characters ".__" by four, so the dump step below has to swap only the
    // last three, "dmz" for "dmp".
    name.replace(name.size() - 3, 3, ".dmz");
    // The text is kept beside the dump under the ".dmz" name.
    winsh::HANDLE h = create(name);
    if (h != winsh::INVALID_HANDLE_VALUE) {
      winsh::DWORD done = 0;
      winsh::WriteFile(h, text.data(), winsh::DWORD(text.size()), &done, nullptr);
      winsh::CloseHandle(h);
      written.push_back(name);
    }
  }
  if (g_bDumpWriter.load()) {
    // ".dmz" and, without a text, ".__" alike become ".dmp".
    if (name.compare(name.size() - 3, 3, ".__") == 0)
      name.replace(name.size() - 3, 3, ".dmp");
    else
      name.replace(name.size() - 3, 3, "dmp");
    winsh::HANDLE h = create(name);
    if (h != winsh::INVALID_HANDLE_VALUE) {
      winsh::MiniDumpWriteDump(winsh::GetCurrentProcess(), winsh::GetCurrentProcessId(), h, 0, pointers);
      winsh::CloseHandle(h);
      written.push_back(name);
    }
  }
  return written;
}

winsh::LONG CrashReportFilter(winsh::EXCEPTION_POINTERS* pointers, void* /*unused*/) {
  CrashReportWrite(pointers);
  return winsh::EXCEPTION_CONTINUE_SEARCH;
}

bool RunCrashGuarded(void (*body)(void*), void* argument) {
  // The helpers are referenced before the body runs, because the filter reads their flags at the
  // moment of the fault.
  CrashReportLoadHelpers();
  const bool done = winsh::RunGuarded(body, argument, CrashReportFilter, nullptr);
  CrashReportReleaseHelpers();
  return done;
}

// Unlike the report filter, this one ends the exception here and writes no report.
bool RunTracerGuarded(void (*body)(void*), void* argument) {
  return winsh::RunGuarded(
      body, argument, [](winsh::EXCEPTION_POINTERS*, void*) { return winsh::EXCEPTION_EXECUTE_HANDLER; }, nullptr);
}

void TraceToDebugger(const char* line) { winsh::OutputDebugStringA(line); }
void TraceToMessageBox(const char* line) { winsh::MessageBoxA(nullptr, line, "Trelvo", winsh::MB_OK); }

std::string SystemErrorText(int error) {
  char text[512];
  // System messages can hold inserts such as %1. No arguments are passed for them, so they have to
  // be left unexpanded.
  const winsh::DWORD n =
      winsh::FormatMessageA(winsh::FORMAT_MESSAGE_FROM_SYSTEM | winsh::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            winsh::DWORD(error), winsh::LANG_NEUTRAL_SUBLANG_DEFAULT, text, sizeof text, nullptr);
  return std::string(text, n);
}
