/*
 * Counts the users of Winsock under one lock, so that WSAStartup runs for the first and WSACleanup
 * for the last.
 */
#include "winsock.h"

#include <mutex>

#include "misclib/tracer.h"
#include "winshare/winshare.h"

namespace {
std::mutex g_lock;
int g_nCount = 0;
bool g_bStarted = false;
}  // namespace

bool WinsockStartup() {
  std::lock_guard guard(g_lock);
  // A failed start stays counted too: later callers get false without a new try until
  // WinsockCleanup brings the count back to 0.
  if (++g_nCount != 1) return g_bStarted;
  winsh::WSADATA data{};
  const int error = winsh::WSAStartup(0x0202, &data);
  if (error != 0) {
    Tracer(eTracerAlways, "Unable to load Winsock: %d\n", error);
    return false;
  }
  g_bStarted = true;
  if (data.wVersion != 0x0202)
    Tracer(eTracerAlways, "Could not find a usable version of Winsock.dll (found = %d.%d)\n", data.wVersion & 0xFF,
           data.wVersion >> 8);
  return true;
}

void WinsockCleanup() {
  std::lock_guard guard(g_lock);
  if (g_nCount == 0) return;
  if (--g_nCount == 0 && g_bStarted) {
    g_bStarted = false;
    winsh::WSACleanup();
  }
}

bool WinsockIsStarted() {
  std::lock_guard guard(g_lock);
  return g_bStarted;
}
