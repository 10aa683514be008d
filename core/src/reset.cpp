// The device reset: the callback's consent, the reset marker, the wipe of the hidden areas and the
// driver's reset slots, reported as DEV_RESETTING progress words.
#include "cookies_internal.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kPhaseClearing = 0x0001FF00;
constexpr uint32_t kClearingDone = 0x0001FFFF;
constexpr uint32_t kDriverResetBegins = 0x0002FF00;
constexpr uint32_t kDriverResetReturned = 0x0002FF7F;
constexpr uint32_t kDriverResetDone = 0x0002FFFF;
constexpr uint32_t kPhaseOver = 0x00030000;

void report(DeviceSession *s, uint32_t word) {
  deviceNotify(s, DEV_RESETTING, reinterpret_cast<void *>(static_cast<intptr_t>(word)));
}

void reportOver(DeviceSession *s, DeviceError rc) { report(s, kPhaseOver + (static_cast<uint32_t>(rc) & 0xFFFF)); }

DeviceError slotResult(DeviceSession *s, DeviceError (*slot)(DeviceSession *)) { return slot ? slot(s) : DE_ERROR; }

// A container over a whole area; the others live inside a cookie stream and go with its pages.
bool coversArea(const CookieContainer *c) { return c->firstPage == 0; }

template <typename T>
std::vector<T *> itemsOf(ListNode *list) {
  std::vector<T *> items;
  for (ListNode *n = list; n; n = n->next) items.push_back(static_cast<T *>(n->data));
  return items;
}

// Counts the pages handled and reports the progress of the clearing.
class Progress {
 public:
  Progress(DeviceSession *s, uint64_t total) : session_(s), total_(total) {}
  void add(uint32_t pages) {
    handled_ += pages;
    uint32_t p =
        total_ ? static_cast<uint32_t>(255.0 * static_cast<double>(handled_) / static_cast<double>(total_)) : 255;
    report(session_, kPhaseClearing + std::min<uint32_t>(p, 255));
  }

 private:
  DeviceSession *session_;
  uint64_t total_;
  uint64_t handled_ = 0;
};

// Overwrites every page of the area with zeros in transfers of at most its page limit; goes on
// after a failed transfer and gives the first failure.
DeviceError zeroArea(HiddenArea *area, Progress &progress) {
  uint32_t pages = area->PageCount(area);
  uint32_t limit = std::max<uint32_t>(1, std::min(area->PageLimit(area), pages));
  std::vector<uint8_t> zeros(static_cast<size_t>(limit) * area->PageSize(area), 0);
  DeviceError first = DE_OK;
  for (uint32_t page = 0; page < pages;) {
    uint32_t count = std::min(limit, pages - page);
    DeviceError rc = area->Write(area, zeros.data(), page, count);
    if (rc != DE_OK) {
      CORE_INFO("Failed to wipe %u pages at %u: %ls", count, page, ertow(rc));
      if (first == DE_OK) first = rc;
    }
    page += count;
    progress.add(count);
  }
  return first;
}

}  // namespace

DeviceError deviceResetClean(DeviceSession *session) {
  if (!session->table) return DE_ERROR;
  deviceCookiesClear(session);
  if (!session->cookieContainers && !session->streamContainers) return DE_OK;
  auto cookieContainers = itemsOf<CookieContainer>(session->cookieContainers);
  auto streamContainers = itemsOf<StreamContainer>(session->streamContainers);
  uint64_t total = 0;
  for (CookieContainer *c : cookieContainers)
    if (coversArea(c)) total += c->area->PageCount(c->area);
  for (StreamContainer *c : streamContainers) total += c->area->PageCount(c->area);

  Progress progress(session, total);
  DeviceError first = DE_OK;
  auto keep = [&first](DeviceError rc) {
    if (first == DE_OK) first = rc;
  };
  for (CookieContainer *c : cookieContainers) {
    if (!coversArea(c)) continue;
    HiddenArea *area = c->area;
    if (area->Reset) {
      DeviceError rc = area->Reset(area);
      if (rc != DE_OK) CORE_INFO("Failed to reset hidden area: %ls", ertow(rc));
      keep(rc);
      progress.add(area->PageCount(area));
    } else {
      keep(zeroArea(area, progress));
    }
  }
  for (StreamContainer *c : streamContainers) keep(zeroArea(c->area, progress));
  deviceCookiesFlush(session);
  return first;
}

DeviceError deviceResetPerform(DeviceSession *session) {
  DeviceStatus previous;
  {
    LockedSession lock(session);
    if (!session->table) return DE_ERROR;
    previous = session->status;
    session->status = DS_RESETTING;
  }
  if (deviceNotify(session, DEV_RESETTING, nullptr) == 0) {
    deviceSetStatus(session, previous);
    reportOver(session, DE_INTERRUPTED);
    return DE_INTERRUPTED;
  }
  DeviceError rc;
  {
    LockedSession lock(session);
    // The marker reaches the device before anything is wiped, so that a reset cut short is
    // recognised and carried out at the next start.
    deviceCookieWrite(session, kReservedSectionW, L"status", L"reset", 0);
    deviceCookiesFlush(session);
    report(session, kPhaseClearing);
    rc = deviceResetClean(session);
    if (rc != DE_OK) {
      session->status = DS_INVALID;
    } else {
      report(session, kClearingDone);
      DeviceVTable *table = session->table;
      rc = slotResult(session, table->ProtectedAreaBeforeReset);
      if (rc == DE_OK) {
        report(session, kDriverResetBegins);
        rc = slotResult(session, table->ProtectedAreaReset);
        report(session, kDriverResetReturned);
        DeviceError after = slotResult(session, table->ProtectedAreaAfterReset);
        if (after == DE_OK) report(session, kDriverResetDone);
        if (rc == DE_OK) rc = after;
      }
    }
  }
  reportOver(session, rc);
  return rc;
}
