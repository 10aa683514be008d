// The update flow over the device core.
#include "update.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/privileges.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace updater {

// Checks the update image, writes it block by block to the device's public area and moves the
// screen from page to page as this proceeds. Device events drive the first half: a connection
// loads and verifies the image through isoLoad, and readiness shows the next page only if an image
// was accepted. A click then starts updateWorker on its own thread, which checks the size, opens
// the public area, writes, and closes it again. The loaded image is shared under imageLock, while
// the working flag admits one worker at a time and keeps the image from being replaced during its
// run.
const wchar_t *const kDamaged =
    L"This update package appears to be damaged.\n\nPlease download the updater and try again.";
const wchar_t *const kTampered =
    L"This update package has been tampered with.\n\nPlease download the updater and try again.";

namespace {

const wchar_t *const kStartFailed = L"Failed to start the update process.\n\nThis device may not support updates.";

// Signatures and images beyond these sizes are refused before they are read.
const size_t kMaxSignature = 1u << 20;
// 2^36 bytes are 64 GiB. The cast comes before the shift because a 32-bit value cannot be shifted
// by 36.
const uint64_t kMaxImage = uint64_t(1) << 36;

// The trust anchors of update signatures: the PEM certificates of the file that
// TAM_UPDATER_TRUST_ANCHORS names. Without it no signature is trusted.
X509_STORE *trustStore() {
  // The caller frees the store. It can be NULL when creation failed, or empty when no certificate
  // was read, so callers must test the pointer before use.
  X509_STORE *store = X509_STORE_new();
  const char *path = std::getenv("TAM_UPDATER_TRUST_ANCHORS");
  if (!store || !path || !*path) return store;
  FILE *file = std::fopen(path, "rb");
  int count = 0;
  if (file) {
    // Reads certificates one after another until none can be parsed. The store holds its own
    // reference to each one added, so the local one is released in every round.
    while (X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
      count += X509_STORE_add_cert(store, certificate) == 1;
      X509_free(certificate);
    }
    std::fclose(file);
  }
  if (!count) LOG_ERROR("The setting TAM_UPDATER_TRUST_ANCHORS names no readable certificate");
  return store;
}

// Reads an open file from its start to its end; false when it is not a regular file or too large.
bool readOpenFile(FILE *file, uint64_t limit, std::vector<uint8_t> *out) {
  size_t length = 0;
  void *bytes = fileRead(file, limit, &length);
  if (!bytes) return false;
  // The output is assigned only after a successful read; on failure it keeps its former content.
  out->assign(static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + length);
  std::free(bytes);
  return true;
}

// Verifies the bytes read once from the image against "update.iso.sig"; 1 for a refused signature.
int checkSignature(const std::vector<uint8_t> &image) {
  std::vector<uint8_t> signature;
  FILE *sig = pfopen((std::wstring(kImageFile) + L".sig").c_str(), "rb");
  bool read = sig && readOpenFile(sig, kMaxSignature, &signature);
  if (sig) std::fclose(sig);
  X509_STORE *store = trustStore();
  JSONValue *privileges = jsonObjectCreate(nullptr);
  // Starts as refused, and only the last branch below changes it, so an unreadable signature, a
  // failed allocation and a missing permission all end in refusal.
  int result = 1;
  // The order matters: the signature call runs only when the signature bytes, the store and the
  // privileges object all exist.
  if (!read || !store || !privileges ||
      !ipcGetDataPrivileges(image.data(), image.size(), signature.data(), signature.size(), store, privileges, 0)) {
    LOG_ERROR("Failed to load or verify the signature");
  } else if (!jsonBooleanDef(jsonValueLocateMany(privileges, L"update.allow", 0), 0)) {
    LOG_ERROR("Signature is valid, but signing certificate is not");
  } else {
    result = 0;
  }
  jsonValueFree(privileges);
  X509_STORE_free(store);
  return result;
}

// Puts the text into the panel before showing its page, so the page never appears with an older
// message. If the page or panel is not in the template, a message box carries the text, and
// without a screen it has no owner window.
void showError(UpdateContext *c, int pageId, int panelId, const wchar_t *text) {
  Screen *s = c->screen;
  Control *page = s ? s->FindChild(pageId, false) : nullptr;
  Control *panel = page ? dynamic_cast<Container *>(page)->FindChild(panelId, true) : nullptr;
  if (!page || !panel) {
    if (s)
      s->MessageBox(text, L"Error", 4);
    else
      winui::MessageBoxW(nullptr, text, L"Error", winui::MB_OK | winui::MB_ICONERROR);
    return;
  }
  panelSetMessage(panel, text, 4, 0);
  page->Show(1);
}

void showPage(UpdateContext *c, int pageId) {
  if (Control *page = c->screen ? c->screen->FindChild(pageId, false) : nullptr) page->Show(1);
}

int onReleaseNotesClicked(void *user, Control *, int, int event, intptr_t) {
  if (event != EV_ACTIVATE) return 0;
  auto *c = static_cast<UpdateContext *>(user);
  if (!pathIsFile(kReleaseNotes)) {
    c->screen->MessageBox(L"This update package does not contain any release notes.", L"No release notes", 1);
    return 0;
  }
  wchar_t *absolute = pathMakeAbsolute(kReleaseNotes);
  bool opened = absolute && winui::ShellExecuteOpenW(c->screen->window, absolute);
  pathFree(absolute);
  if (!opened)
    c->screen->MessageBox(L"Failed to display the release notes.\n\nDo you have a web browser installed?", L"Error", 4);
  return 0;
}

int onExitClicked(void *user, Control *, int, int event, intptr_t) {
  if (event == EV_ACTIVATE) static_cast<UpdateContext *>(user)->screen->Close(0);
  return 0;
}

// Clears the working flag whatever updateWorker returned; otherwise no later click could start
// another run.
int workerThread(void *argument) {
  auto *c = static_cast<UpdateContext *>(argument);
  updateWorker(c);
  c->working = false;
  return 0;
}

int onBeginUpdateClicked(void *user, Control *, int, int event, intptr_t) {
  if (event != EV_ACTIVATE) return 0;
  auto *c = static_cast<UpdateContext *>(user);
  // One worker at a time: activations while one runs are ignored.
  bool idle = false;
  // Test and set happen in one atomic step, so two quick activations cannot both start a thread.
  if (!c->working.compare_exchange_strong(idle, true)) return 0;
  // When no thread starts, workerThread cannot clear the flag, so it is cleared here.
  if (!threadRun(workerThread, c)) c->working = false;
  return 0;
}

int onRetryClicked(void *user, Control *, int, int event, intptr_t) {
  if (event != EV_ACTIVATE) return 0;
  auto *c = static_cast<UpdateContext *>(user);
  if (auto *page = dynamic_cast<Page *>(c->screen->FindChild(1000, false))) page->Activate();
  return 0;
}

bool updateCheckDevice(UpdateContext *c, uint64_t imageSize) {
  uint32_t count = deviceGetPublicAreaBlockCount(c->session), size = deviceGetPublicAreaBlockSize(c->session);
  // Besides catching an unsuitable device, this guarantees the nonzero block size that
  // updatePerform divides by.
  if (count == 0 || size == 0) {
    LOG_ERROR("Failed to get size of public area; the device may not be updatable");
    showFatal(c, kStartFailed);
    return false;
  }
  // In 64 bits: a large public area overflows 32.
  if (uint64_t(count) * size < imageSize) {
    LOG_ERROR("The update is too large: %llu * %llu < %llu", (unsigned long long)count, (unsigned long long)size,
              (unsigned long long)imageSize);
    showFatal(c, L"The update package is too large.\n\nYour hardware does not support being updated to this version.");
    return false;
  }
  return true;
}

// On true the public area is open and the caller must end the access. On false it was never opened
// or has already been closed here, and the error is already on screen.
bool updatePrepare(UpdateContext *c) {
  DeviceError e = deviceBeginAccessToPublicArea(c->session, nullptr, 0);
  if (e != DE_OK) {
    LOG_ERROR("Failed to begin access to the public area: %ls", ertow(e));
    showFatal(c, kStartFailed);
    return false;
  }
  // The bar goes back to 0 before its page is shown, so a retry does not start with the progress
  // of the failed attempt.
  Control *page = c->screen->FindChild(4000, false);
  if (Control *bar = page ? dynamic_cast<Container *>(page)->FindChild(4001, true) : nullptr)
    bar->SetValue(jsonNumberCreate(0));
  if (page) page->Show(1);
  // Time spent while a slide is still moving does not count towards the bound.
  for (int waited = 0; page && c->screen->current.load() != page;) {
    if (waited >= kProgressPageWaitMs) {
      page = nullptr;
      break;
    }
    // Sampled before the sleep, so a step that began during a slide is not counted even if the
    // slide ends meanwhile.
    bool moving = c->screen->sliding > 0;
    threadSleep(100);
    if (!moving) waited += 100;
  }
  if (!page) {
    LOG_ERROR("The progress page is missing or did not appear");
    deviceEndAccessToPublicArea(c->session);
    showFatal(c, kStartFailed);
    return false;
  }
  return true;
}

// Leaves the public area open on success and on failure alike; updateWorker closes it. A failed
// write stops at once, with the earlier runs already on the device.
bool updatePerform(UpdateContext *c, std::vector<uint8_t> &image) {
  uint32_t size = deviceGetPublicAreaBlockSize(c->session);
  // Fills the last block with zeros: 5000 bytes with a block size of 2048 become (2 + 1) * 2048 =
  // 6144, three blocks. The padded image still fits, since the capacity checked earlier is itself
  // a whole number of blocks.
  if (image.size() % size) image.resize((image.size() / size + 1) * size, 0);
  uint64_t total = image.size() / size;
  Control *page = c->screen->FindChild(4000, false);
  Control *bar = page ? dynamic_cast<Container *>(page)->FindChild(4001, true) : nullptr;
  for (uint64_t first = 0; first < total;) {
    // Writes at most 32 blocks per call, so 70 blocks go out as 32, 32 and 6, and the bar moves to
    // about 0.46, 0.91 and 1.
    uint32_t run = uint32_t(std::min<uint64_t>(32, total - first));
    DeviceError e = deviceWriteToPublicArea(c->session, uint32_t(first), image.data() + first * size, run);
    if (e != DE_OK) {
      LOG_ERROR("Failed to write data (%u blocks @ %llu)to the device: %ls", run, (unsigned long long)first, ertow(e));
      return false;
    }
    first += run;
    if (bar) bar->SetValue(jsonNumberCreate(double(first) / double(total)));
  }
  return true;
}

}  // namespace

void showFatal(UpdateContext *c, const wchar_t *text) { showError(c, 9000, 9001, text); }
void showRecoverable(UpdateContext *c, const wchar_t *text) { showError(c, 6000, 6001, text); }

namespace {

// Forgets an image that failed to load, unless a worker is using the one before.
int refuse(UpdateContext *c, int result) {
  std::lock_guard<std::mutex> hold(c->imageLock);
  if (!c->working) {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity of a
    // possibly very large image.
    std::vector<uint8_t>().swap(c->image);
    c->imageLoaded = false;
  }
  return result;
}

// After a failed write: whether the drive is gone. The core reports it only once its monitor has
// seen the disconnection, so this waits a while for the absent status or the event.
bool driveRemoved(UpdateContext *c) {
  const uint64_t deadline = platformClockNow() + kRemovalWaitMs;
  for (;;) {
    DeviceStatus status = DS_INVALID;
    // The status is queried before the deadline is checked, so it is read at least once.
    if (deviceGetStatus(c->session, &status) == DE_OK && status == DS_ABSENT) return true;
    uint64_t now = platformClockNow();
    if (now >= deadline) return false;
    // Waits in slices of at most 100 ms, cut short at the deadline, so that the status is polled
    // again between waits for the event.
    if (eventWait(c->removed, int(std::min<uint64_t>(100, deadline - now)))) return true;
  }
}

}  // namespace

// Returns 0 for an accepted image, 1 when the file is missing or cannot be opened, 2 for a refused
// signature and 3 for a failed read. deviceEvent picks its message by these values.
int isoLoad(UpdateContext *c) {
  // The image is opened once: the bytes checked are the bytes written.
  FILE *file = pathIsFile(kImageFile) ? pfopen(kImageFile, "rb") : nullptr;
  if (!file) {
    LOG_ERROR("%ls does not exist", kImageFile);
    return refuse(c, 1);
  }
  std::vector<uint8_t> bytes;
  bool read = readOpenFile(file, kMaxImage, &bytes);
  std::fclose(file);
  if (!read) return refuse(c, 3);
  if (checkSignature(bytes) != 0) {
    LOG_ERROR("Failed to verify signature");
    return refuse(c, 2);
  }
  // Taken only after reading and verifying, so the lock is not held during that slow work.
  std::lock_guard<std::mutex> hold(c->imageLock);
  // The worker reads the image; a drive connected again while it runs keeps the image in use.
  if (!c->working) {
    c->image.swap(bytes);
    c->imageLoaded = true;
  }
  return 0;
}

// Runs the flow from connection to page 2000, readiness to page 3000, and disconnection, which
// closes the program if the page shown after a successful update is current.
int deviceEvent(void *userData, DeviceSession *, DeviceEvent event, void *) {
  auto *c = static_cast<UpdateContext *>(userData);
  switch (event) {
    case DEV_CONNECTED: {
      // Without the reset, the signal of an earlier disconnection would make driveRemoved report a
      // removal for any later write error.
      eventReset(c->removed);
      int r = isoLoad(c);
      if (r == 0)
        showPage(c, 2000);
      else
        showFatal(c, r == 2 ? kTampered : kDamaged);
      break;
    }
    case DEV_READY: {
      // A package refused when the drive connected keeps the user on its error page.
      std::unique_lock<std::mutex> hold(c->imageLock);
      bool loaded = c->imageLoaded;
      // Released before the page is shown, so no window work happens under the lock.
      hold.unlock();
      if (loaded) showPage(c, 3000);
      break;
    }
    case DEV_DISCONNECTED: {
      eventSignal(c->removed);
      Control *done = c->screen->FindChild(5000, false);
      if (done && c->screen->current.load() == done) c->screen->Close(0);
      break;
    }
    case DEV_ERROR:
      // After a completed update, a late device error must not replace the success page.
      if (!c->finished)
        showFatal(c,
                  L"An error occurred when initialising the device.\n\nYour operating system may not support using "
                  L"this device, or you may have software running that interferes with device operation.");
      break;
    default: break;
  }
  return 0;
}

// Returns 0 on success, 1 when the image or device is unsuitable, 2 when preparation failed and 3
// when writing or closing failed. The user has been told the reason in each case.
int updateWorker(UpdateContext *c) {
  std::vector<uint8_t> image;
  {
    std::lock_guard<std::mutex> hold(c->imageLock);
    if (!c->imageLoaded) {
      showFatal(c, kDamaged);
      return 1;
    }
    // The worker takes its own copy, so the padding added in updatePerform does not reach the
    // shared image, and a retry starts from the verified bytes.
    image = c->image;
  }
  if (!updateCheckDevice(c, image.size())) return 1;
  if (!updatePrepare(c)) return 2;
  bool written = updatePerform(c, image);
  // Runs after a failed write too, because updatePrepare left the area open. Its result counts
  // only when all blocks were written.
  DeviceError closed = deviceEndAccessToPublicArea(c->session);
  if (written) {
    if (closed != DE_OK) {
      showFatal(c,
                L"Failed to finish updating the device.\n\nThe update was written to your device, but it may be "
                L"damaged. If your device does not work, please try to run this program again.");
      return 3;
    }
    // Set before the page is shown, so an error event arriving in between is already ignored.
    c->finished = true;
    showPage(c, 5000);
    return 0;
  }
  // Can block for up to about kRemovalWaitMs before the message appears, as it gives the
  // disconnection time to be noticed.
  if (driveRemoved(c))
    showRecoverable(c,
                    L"The device was removed during the update.\n\nThe software on the device may have been "
                    L"damaged. You must allow the update to complete.");
  else
    showRecoverable(c,
                    L"Failed to update the device.\n\nAn error occurred during the update process. Retrying may "
                    L"help.");
  return 3;
}

// Links the callback names used in the screen template to functions; a name spelled differently
// there finds no handler. Cancel and error exit share one. The list ends with a null that is cast,
// because a variadic call needs a real pointer there.
Map *callbackMap() {
  return mapConstruct(16, L"onReleaseNotesClicked", reinterpret_cast<void *>(&onReleaseNotesClicked),
                      L"onCancelClicked", reinterpret_cast<void *>(&onExitClicked), L"onErrorExitClicked",
                      reinterpret_cast<void *>(&onExitClicked), L"onBeginUpdateClicked",
                      reinterpret_cast<void *>(&onBeginUpdateClicked), L"onRetryClicked",
                      reinterpret_cast<void *>(&onRetryClicked), static_cast<const wchar_t *>(nullptr));
}

}  // namespace updater
