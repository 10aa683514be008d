/*
 * Gives threads and processes a lock they share by name, built on a Win32 mutex. Open makes the
 * handle, Lock waits for ownership with a time limit, and m_nCount records how many waits were
 * won. Unlock releases the mutex that many times, so a single call undoes nested Locks as well.
 * Open and Close unlock first, because closing a handle does not release a mutex its thread still
 * owns.
 */
#include "lbmutex.h"

#include <cstdio>

#include "lbexception.h"
#include "misclib/tracer.h"
#include "winsecurity.h"
#include "winshare/winshare.h"

namespace {
// The name the mutex's reports carry.
const char kSource[] = "LBMutex.cpp";
}  // namespace

CLBMutex::~CLBMutex() {
  try {
    // Unlock throws before Close reaches CloseHandle, so the handle is still open here; an
    // exception leaving a destructor would end the program.
    Close();
  } catch (const CLBException&) {
    // Reported already; the handle goes with the object.
    if (m_hMutex) win::CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
}

std::string CLBMutex::KernelName(const char* name) {
  std::string out;
  // "a/b:c" becomes "a_b_c", since a backslash has a special meaning in kernel object names. A
  // null name gives an empty one, and the result is cut at mc_nMaxName characters.
  for (const char* p = name; p && *p && out.size() < size_t(mc_nMaxName); ++p)
    out += (*p == '/' || *p == ':' || *p == '\\') ? '_' : *p;
  return out;
}

bool CLBMutex::Open(const char* name) {
  Unlock();
  if (m_nCount != 0) Tracer_Assert(158, kSource, "CLBMutex::Close");
  if (m_hMutex) win::CloseHandle(m_hMutex);
  m_hMutex = nullptr;
  m_sKernelName = KernelName(name);
  m_hMutex = win::CreateMutexA(GetOpenSecurityAttributes(), 0, m_sKernelName.c_str());
  m_nCount = 0;
  return m_hMutex != nullptr;
}

bool CLBMutex::Lock() {
  if (!m_hMutex) return false;
  DWORD r = win::WaitForSingleObject(m_hMutex, mc_nTimeoutMs);
  if (r == win::WAIT_ABANDONED) {
    // The wait that saw the abandonment owns the mutex: it is counted, so that Unlock releases
    // it too, and the mutex is waited for once more.
    ++m_nCount;
    r = win::WaitForSingleObject(m_hMutex, mc_nTimeoutMs);
    if (r == win::WAIT_ABANDONED) {
      Tracer_Assert(240, kSource, "CLBMutex::Lock");
      // The second abandoned wait also gave ownership, so the count is raised before Unlock
      // releases both.
      ++m_nCount;
      Unlock();
      return false;
    }
    if (r != win::WAIT_OBJECT_0) {
      Unlock();
      return false;
    }
  } else if (r != win::WAIT_OBJECT_0) {
    return false;
  }
  // After an abandoned wait and a good one the count is 2 here, and Unlock calls ReleaseMutex
  // twice.
  ++m_nCount;
  return true;
}

void CLBMutex::Unlock() {
  // Checked before the loop, so on the exception nothing has been released and the count is
  // unchanged.
  if (m_nCount > mc_nMaxCount) {
    Tracer_Assert(256, kSource, "CLBMutex::Unlock");
    char line[256];
    snprintf(line, sizeof line, "** *** *** Exception in %d:%s = %d:%s  lasterror=%d\n", 256, kSource, 257,
             "Internal error mutex count", int(win::GetLastError()));
    winsh::ReportEventLine(line);
    throw CLBException(257, kSource, "Internal error mutex count");
  }
  while (m_nCount > 0) {
    win::ReleaseMutex(m_hMutex);
    --m_nCount;
  }
}

void CLBMutex::Close() {
  Unlock();
  if (m_nCount != 0) Tracer_Assert(158, kSource, "CLBMutex::Close");
  if (m_hMutex) win::CloseHandle(m_hMutex);
  m_hMutex = nullptr;
}
