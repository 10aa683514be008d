// Structured exceptions over SIGSEGV/SIGBUS, the module snapshot, dumps and memory probes.
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "objects.h"

namespace winsh {
namespace {
// Runs a block of code so that a memory fault inside it ends in a filter's decision instead of
// ending the process, and offers module lists, a short dump record and memory probes for use in
// such reports. RunGuarded puts a Guard on its stack and points the thread's t_guard at it. On a
// fault, OnSignal fills in the record and registers and calls the filter. It then either jumps
// back into RunGuarded, which returns false, or restores the earlier signal handling and lets the
// instruction fault again.
struct Guard {
  sigjmp_buf jump;
  EXCEPTION_RECORD record;
  CONTEXT context;
  ExceptionFilter filter;
  void* filterArgument;
};
// Points into the frame of the innermost RunGuarded on this thread; null means faults here are not
// handled by a filter.
thread_local Guard* t_guard = nullptr;

// Installing a second time would save OnSignal as its own predecessor, and an unhandled fault
// would then repeat forever.
std::once_flag g_install;
struct sigaction g_previousSegv {};
struct sigaction g_previousBus {};

void OnSignal(int signal, siginfo_t* info, void* raw) {
  Guard* g = t_guard;
  if (!g) {
    // Not ours: the previous handling takes it when the fault repeats.
    sigaction(signal, signal == SIGSEGV ? &g_previousSegv : &g_previousBus, nullptr);
    return;
  }
  std::memset(&g->record, 0, sizeof g->record);
  std::memset(&g->context, 0, sizeof g->context);
  g->record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  g->record.NumberParameters = 2;
  g->record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(raw);
  const greg_t* r = uc->uc_mcontext.gregs;
  // Page-fault error code bit 1: the access was a write.
  g->record.ExceptionInformation[0] = (r[REG_ERR] & 2) ? 1 : 0;
  g->record.ExceptionAddress = reinterpret_cast<void*>(r[REG_RIP]);
  // The register fields keep only the low 32 bits. FramePointer carries the full width, so use
  // that one to follow the stack.
  g->context = CONTEXT{DWORD(r[REG_RAX]), DWORD(r[REG_RBX]), DWORD(r[REG_RCX]),    DWORD(r[REG_RDX]),
                       DWORD(r[REG_RSI]), DWORD(r[REG_RDI]), DWORD(r[REG_RSP]),    DWORD(r[REG_RBP]),
                       DWORD(r[REG_RIP]), DWORD(r[REG_EFL]), uintptr_t(r[REG_RBP])};
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(raw);
  g->record.ExceptionAddress = reinterpret_cast<void*>(uc->uc_mcontext.pc);
  g->context.Eip = DWORD(uc->uc_mcontext.pc);
  g->context.Esp = DWORD(uc->uc_mcontext.sp);
  g->context.Ebp = DWORD(uc->uc_mcontext.regs[29]);
  g->context.FramePointer = uintptr_t(uc->uc_mcontext.regs[29]);
#else
  (void)raw;
#endif
  // The filter runs here, on the signal stack, while the faulting frames are still intact.
  t_guard = nullptr;
  EXCEPTION_POINTERS pointers{&g->record, &g->context};
  // t_guard is already null, so a fault inside the filter goes to the earlier handling rather than
  // into the filter again. A missing filter lets the fault through.
  const LONG answer = g->filter ? g->filter(&pointers, g->filterArgument) : EXCEPTION_CONTINUE_SEARCH;
  if (answer == EXCEPTION_EXECUTE_HANDLER) siglongjmp(g->jump, 1);
  // The process's own handling takes the fault when the instruction runs again.
  sigaction(SIGSEGV, &g_previousSegv, nullptr);
  sigaction(SIGBUS, &g_previousBus, nullptr);
}

void Install() {
  struct sigaction a {};
  a.sa_sigaction = OnSignal;
  // SA_ONSTACK makes the handler use the stack set up by AltStack. SA_NODEFER keeps the signal
  // unblocked during the filter, so that a second fault still reaches OnSignal.
  a.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&a.sa_mask);
  sigaction(SIGSEGV, &a, &g_previousSegv);
  sigaction(SIGBUS, &a, &g_previousBus);
}

// A signal stack for the guarded block, so that the filter runs beside the faulting frames (and a
// fault from an exhausted stack is still caught); the thread's own signal stack comes back after.
class AltStack {
 public:
  AltStack() {
    // One buffer per thread, kept for the thread's next guarded blocks.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kSize]);
    sigaltstack(nullptr, &m_xPrevious);
    stack_t s{};
    s.ss_sp = buffer.get();
    s.ss_size = kSize;
    // In a nested guarded block this thread's buffer is already the current signal stack. It is
    // then left alone, and only the outermost AltStack puts the previous one back.
    m_bInstalled = m_xPrevious.ss_sp != s.ss_sp && sigaltstack(&s, nullptr) == 0;
  }
  ~AltStack() {
    if (m_bInstalled) sigaltstack(&m_xPrevious, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  static constexpr size_t kSize = 512 * 1024;
  stack_t m_xPrevious{};
  bool m_bInstalled = false;
};

struct SnapshotObject : detail::Object {
  SnapshotObject() : Object(Snapshot) {}
  std::vector<MODULEENTRY32> modules;
  // Index of the entry that the next Module32Next call returns.
  size_t next = 0;
};

int AddModule(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<SnapshotObject*>(data);
  // Starts as an empty range that each loadable segment widens. An object without such segments
  // keeps low above high and is skipped. Returning 0 tells dl_iterate_phdr to carry on.
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + p.p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + p.p_vaddr + p.p_memsz);
  }
  if (low >= high) return 0;
  MODULEENTRY32 m{};
  m.dwSize = sizeof m;
  m.modBaseAddr = reinterpret_cast<BYTE*>(low);
  m.modBaseSize = DWORD(std::min<uintptr_t>(high - low, 0xFFFFFFFFu));
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  // The main program is listed with an empty name, so its path is read from /proc. readlink adds
  // no terminator, hence the explicit length.
  if (path.empty()) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) path.assign(exe, size_t(n));
  }
  snprintf(m.szExePath, sizeof m.szExePath, "%s", path.c_str());
  const size_t slash = path.rfind('/');
  snprintf(m.szModule, sizeof m.szModule, "%s", slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
  s->modules.push_back(m);
  return 0;
}

BOOL NextModule(HANDLE snapshot, MODULEENTRY32* entry) {
  auto* s = static_cast<SnapshotObject*>(detail::find(snapshot, detail::Object::Snapshot));
  if (!s || !entry) return detail::fail(ERROR_INVALID_HANDLE);
  // The position stays at the end, so further calls fail in the same way until Module32First
  // rewinds it.
  if (s->next >= s->modules.size()) return detail::fail(259);
  *entry = s->modules[s->next++];
  return 1;
}
}  // namespace

namespace detail {
void closeSnapshot(Object* snapshot) { delete snapshot; }
}  // namespace detail

bool RunGuarded(void (*body)(void*), void* argument, ExceptionFilter filter, void* filterArgument) {
  std::call_once(g_install, Install);
  AltStack stack;
  Guard guard;
  guard.filter = filter;
  guard.filterArgument = filterArgument;
  Guard* outer = t_guard;
  // Returns 0 when first called and 1 when OnSignal jumps back. The jump runs no destructors in
  // body's frames, so body must not rely on them for cleanup after a fault. outer is not changed
  // after this point and so keeps its value across the jump; restoring it makes an enclosing
  // guarded block active again.
  if (sigsetjmp(guard.jump, 1) == 0) {
    t_guard = &guard;
    body(argument);
    t_guard = outer;
    return true;
  }
  t_guard = outer;
  return false;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*process*/) {
  if (!(flags & TH32CS_SNAPMODULE)) {
    detail::setLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* s = new SnapshotObject;
  // The list is filled before add publishes the handle, and modules loaded later do not appear in
  // it.
  dl_iterate_phdr(AddModule, s);
  return detail::add(s);
}

BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry) {
  // Only rewinds; a wrong handle is left for NextModule to report.
  if (auto* s = static_cast<SnapshotObject*>(detail::find(snapshot, detail::Object::Snapshot))) s->next = 0;
  return NextModule(snapshot, entry);
}
BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry) { return NextModule(snapshot, entry); }

BOOL MiniDumpWriteDump(HANDLE /*process*/, DWORD processId, HANDLE file, int type,
                       const EXCEPTION_POINTERS* exception) {
  char text[128];
  // Even the longest numbers fit in the buffer, so n is the exact length to write. A missing
  // exception record is written as code 0.
  const int n = snprintf(text, sizeof text, "MDMP pid=%u type=%d code=%08X\n", processId, type,
                         exception && exception->ExceptionRecord ? exception->ExceptionRecord->ExceptionCode : 0u);
  DWORD done = 0;
  return WriteFile(file, text, DWORD(n), &done, nullptr);
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }
DWORD GetCurrentProcessId() { return DWORD(getpid()); }

bool ReadMemory(const void* address, void* out, size_t size) {
  if (!address || !out || size == 0) return false;
  // A read through the kernel fails instead of faulting.
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  // The kernel may copy only the leading part when the range runs into unmapped memory, so
  // anything short of the full size counts as failure. out may then be partly overwritten.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

bool IsReadable(const void* address, size_t size) {
  // Tests by really copying the range, so it costs as much memory as it checks. A size of 0 counts
  // as not readable.
  std::vector<char> copy(size);
  return ReadMemory(address, copy.data(), size);
}

bool IsExecutable(const void* address) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return false;
  const auto a = reinterpret_cast<uintptr_t>(address);
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, maps)) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    // The upper bound is exclusive. For permissions such as r-xp the third character decides.
    if (sscanf(line, "%lx-%lx %4s", &low, &high, perms) == 3 && a >= low && a < high) found = perms[2] == 'x';
  }
  fclose(maps);
  return found;
}

}  // namespace winsh
