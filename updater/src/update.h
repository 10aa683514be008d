// The update flow: image check, device events, the update worker and the error pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/device.h"
#include "platform/thread.h"
#include "ui.h"

namespace updater {

struct UpdateContext {
  UpdateContext() : removed(eventCreate(1)) {}
  ~UpdateContext() { eventFree(removed); }
  UpdateContext(const UpdateContext &) = delete;
  UpdateContext &operator=(const UpdateContext &) = delete;

  Screen *screen = nullptr;
  DeviceSession *session = nullptr;
  std::mutex imageLock;
  std::vector<uint8_t> image;  // padded to whole blocks by the worker
  bool imageLoaded = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> working{false};
  // Signalled from the drive's disconnection until it connects again.
  ::Event *removed;
};

// Program-folder file names.
constexpr const wchar_t *kImageFile = L"update.iso";
constexpr const wchar_t *kReleaseNotes = L"release-notes.html";

// The messages shown to the user.
extern const wchar_t *const kDamaged;
extern const wchar_t *const kTampered;

// 0 loaded, 1 missing, 2 signature refused, 3 unreadable.
int isoLoad(UpdateContext *context);
// The device callback.
int deviceEvent(void *userData, DeviceSession *device, DeviceEvent event, void *data);
// The callback map of the template's "callback" names; release with mapRelease(map, nullptr).
Map *callbackMap();
// The update worker's steps; 0 done, 1 to 3 the failed step.
int updateWorker(UpdateContext *context);

void showFatal(UpdateContext *context, const wchar_t *text);
void showRecoverable(UpdateContext *context, const wchar_t *text);

// How long the worker waits for the progress page to become current.
constexpr int kProgressPageWaitMs = 30000;
// How long a failed write waits for the core to report the drive gone before it blames the write.
constexpr int kRemovalWaitMs = 5000;

}  // namespace updater
