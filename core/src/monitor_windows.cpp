// The device-change monitor of the Windows build: a hidden window registered for USB device
// interface notifications, whose message loop runs on the monitor thread until the quit message.
#include "monitor.h"
#include "winui.h"

namespace {

const wchar_t kWindowClass[] = L"device_main_window";
const wchar_t kUsbDeviceInterfaces[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
// The stop request: a message of the monitor's own, so that a request that arrives after the loop
// has ended by itself is never taken for one meant for a later loop on the same queue.
constexpr winui::UINT kStopMessage = 0x8000 + 1;
constexpr int kQuitAttempts = 30;
constexpr int kQuitPauseMs = 50;

}  // namespace

winui::LRESULT connectionChangeWindowProc(winui::HWND w, winui::UINT message, winui::WPARAM wp, winui::LPARAM lp) {
  if (message == winui::WM_CREATE) return 0;
  if (message != winui::WM_DEVICECHANGE) return winui::DefWindowProcW(w, message, wp, lp);
  auto *ctx = static_cast<MonitorContext *>(winui::GetUserData(w));
  if (ctx && !ctx->handled && deviceMonitorOnChange(ctx)) winui::PostQuitMessage(0);
  return 1;
}

namespace {

int deviceConnectionChangeBody(void *argument) {
  auto *ctx = static_cast<MonitorContext *>(argument);
  winui::RegisterClassW(kWindowClass, connectionChangeWindowProc);  // false when it exists already
  winui::HWND window = winui::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, nullptr, 0, ctx);
  if (window) {
    winui::SetUserData(window, ctx);
    ctx->messageThread.store(winui::GetCurrentThreadId());
    winui::HDEVNOTIFY notification = winui::RegisterDeviceNotificationW(window, kUsbDeviceInterfaces);
    if (!notification) {
      deviceWake(ctx->session, 0);
    } else {
      winui::MSG message;
      while (!ctx->quit.load() && winui::GetMessageW(&message) && !ctx->quit.load()) winui::DispatchMessageW(message);
      winui::UnregisterDeviceNotification(notification);
    }
    winui::DestroyWindow(window);
  }
  deviceMonitorReleaseDevices(ctx);
  ctx->ended.store(true);
  return 0;
}

}  // namespace

bool deviceConnectionMonitorStart(DeviceSession *session, int waitForConnect) {
  MonitorContext *ctx = deviceMonitorContext(session, waitForConnect);
  if (deviceMonitorLaunch(session, ctx, deviceConnectionChangeBody)) return true;
  deviceMonitorDiscard(ctx);
  return false;
}

void deviceConnectionMonitorStop(DeviceSession *session) {
  MonitorContext *ctx = session->monitor;
  if (!ctx) return;
  session->monitor = nullptr;
  // A thread that has no queue yet sees the flag before its loop.
  ctx->quit.store(1);
  for (int attempt = 0; attempt < kQuitAttempts && !ctx->ended.load(); ++attempt) {
    size_t thread = ctx->messageThread.load();
    if (thread && winui::PostThreadMessageW(thread, kStopMessage, 0, 0)) break;
    threadSleep(kQuitPauseMs);
  }
  threadJoin(ctx->thread, -1);
  delete ctx;
}
