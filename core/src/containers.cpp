// A session's cookie and stream containers, set up from the driver's hidden areas, and the
// cookie-stream exports.
#include "cookies_internal.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kCookieStreamMinimum = 1048576;

// Calls f on the stream containers in list order until f returns false. DE_OK means just that
// there was a container to visit, so callers keep f's own result in a captured variable.
template <typename F>
DeviceError forEachStreamContainer(DeviceSession *s, F f) {
  if (!s->streamContainers) return DE_CAP_UNAVAILABLE;
  for (ListNode *n = s->streamContainers; n; n = n->next)
    if (!f(static_cast<StreamContainer *>(n->data))) break;
  return DE_OK;
}

// Device bytes, page statuses included, of records of total bytes and an end record.
uint64_t storageFor(uint64_t total, uint32_t pageSize) {
  // Four bytes of each page hold its status, and the division rounds up. With 512-byte pages and
  // 1017 bytes of records and end record, (1017 + 507) / 508 gives 3 pages, or 1536 bytes.
  uint64_t payload = pageSize - 4;
  return (total + kEndRecordSize + payload - 1) / payload * pageSize;
}

// Puts moved cookies back into the protected containers they came from; those are clean again.
void restoreMoved(MovedCookies *moved) {
  // The counts in from are in the order in which the cookies were appended, so the list splits
  // into consecutive runs: counts 2 and 3 give the first two cookies to the first container and
  // the next three to the second.
  ListNode *rest = moved->cookies;
  for (auto &[container, count] : moved->from) {
    ListNode *head = rest, *tail = nullptr;
    for (size_t i = 0; i < count && rest; ++i) {
      tail = rest;
      rest = rest->next;
    }
    if (tail) tail->next = nullptr;
    ContainerLock lock(container);
    container->cookies = listConcat(container->cookies, count ? head : nullptr);
    container->dirty = 0;
  }
  cookieListFree(rest);
  moved->cookies = nullptr;
  moved->from.clear();
}

void releaseContainers(ListNode *cookieContainers, ListNode *streamContainers) {
  listRelease(cookieContainers, [](void *c) { cookieContainerFree(static_cast<CookieContainer *>(c)); });
  listRelease(streamContainers, [](void *c) { streamContainerFree(static_cast<StreamContainer *>(c)); });
}

}  // namespace

// Reads the area's streams and makes one cookie container for each cookie stream. The session gets
// the new lists only after every read has succeeded; until then a failure frees them here.
DeviceError deviceHiddenAreaInitializePublic(DeviceSession *session, HiddenArea *area, uint32_t *containerCount) {
  CORE_CHECK(session, DE_INVALID_ARGUMENT);
  CORE_CHECK(area, DE_INVALID_ARGUMENT);
  CORE_CHECK(!area->isProtected, DE_INVALID_ARGUMENT);
  CORE_CHECK(containerCount, DE_INVALID_ARGUMENT);
  StreamContainer *streams = streamContainerCreateFromArea(area);
  if (!streams) return DE_INVALID_ARGUMENT;
  DeviceError rc = streamContainerRead(streams, session);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to read stream container: %ls", ertow(rc));
    streamContainerFree(streams);
    return rc;
  }
  ListNode *collected = nullptr;
  ListNode *cookieStreams = streamContainerCookieStreams(streams);
  for (ListNode *n = cookieStreams; n && rc == DE_OK; n = n->next) {
    CookieContainer *c = cookieContainerCreateFromStream(static_cast<CookieStream *>(n->data));
    if (!c) {
      rc = DE_CONFIGURATION_LOST;
    } else {
      rc = cookieContainerRead(c, session);
      // A container with no records yet, such as one filled with zeros, reads as not found and is
      // kept empty.
      if (rc == DE_NOT_FOUND) rc = DE_OK;
      collected = listAppend(collected, c);
    }
    if (rc != DE_OK) CORE_ERROR("Failed to read cookie container: %ls", ertow(rc));
  }
  listRelease(cookieStreams, nullptr);
  if (rc != DE_OK) {
    releaseContainers(collected, nullptr);
    streamContainerFree(streams);
    return rc;
  }
  *containerCount += static_cast<uint32_t>(listCount(collected));
  LockedSession lock(session);  // the cookie exports walk these lists under it
  session->cookieContainers = listConcat(session->cookieContainers, collected);
  session->streamContainers = listAppend(session->streamContainers, streams);
  return DE_OK;
}

DeviceError deviceHiddenAreaInitializeProtected(DeviceSession *session, HiddenArea *area, MovedCookies *moved) {
  CORE_CHECK(session, DE_INVALID_ARGUMENT);
  CORE_CHECK(area, DE_INVALID_ARGUMENT);
  CORE_CHECK(area->isProtected, DE_INVALID_ARGUMENT);
  CORE_CHECK(moved, DE_INVALID_ARGUMENT);
  CookieContainer *c = cookieContainerCreateFromArea(area);
  if (!c) return DE_INVALID_ARGUMENT;
  // Before log in the area is normally unreadable; then it simply holds no cookies yet.
  if (cookieContainerRead(c, session) == DE_OK) CORE_INFO("Successfully read a protected cookie container");
  // The cookies change owner: they go to the moved list, with the count that restoreMoved needs,
  // and the emptied container is marked dirty so that a later write replaces its image on the
  // device with an empty one.
  if (c->cookies) {
    moved->from.emplace_back(c, listCount(c->cookies));
    moved->cookies = listConcat(moved->cookies, c->cookies);
    c->cookies = nullptr;
    c->dirty = 1;
  }
  LockedSession lock(session);
  session->cookieContainers = listAppend(session->cookieContainers, c);
  return DE_OK;
}

DeviceError deviceHiddeanAreaInsertCookieStream(DeviceSession *session, const MovedCookies *moved) {
  uint64_t total = cookieListRecordBytes(moved->cookies);
  CookieStream *stream = nullptr;
  forEachStreamContainer(session, [&](StreamContainer *streams) {
    uint32_t largest = 0;
    streamContainerSizeGetMax(streams, &largest);
    uint64_t need = storageFor(total, streams->area->PageSize(streams->area));
    // At least the minimum, at most what fits: a need of 300000 asks for 1048576, or for 500000 if
    // that is the largest. With a need of 600000 and a largest of 500000 the next container is
    // tried.
    uint64_t size = std::min<uint64_t>(std::max<uint64_t>(need, kCookieStreamMinimum), largest);
    if (size < need) return true;
    stream = streamContainerInsertStream(streams, session, nullptr, static_cast<uint32_t>(size),
                                         STREAM_FLAG_UNNAMED | STREAM_FLAG_COOKIES);
    if (!stream) return true;
    CORE_INFO("Inserted stream for unowned cookies");
    streamContainerWrite(streams);
    return false;
  });
  CookieContainer *c = stream ? cookieContainerCreateFromStream(stream) : nullptr;
  if (!c) {
    CORE_ERROR("No suitable cookie stream for unowned cookies found");
    return DE_NOT_FOUND;
  }
  // Marked dirty so that the first write puts an end record into the new stream even if no cookies
  // are added.
  c->dirty = 1;
  LockedSession lock(session);
  session->cookieContainers = listAppend(session->cookieContainers, c);
  return DE_OK;
}

DeviceError deviceHiddenaAreaMoveCookies(DeviceSession *session, MovedCookies *moved) {
  uint64_t total = cookieListRecordBytes(moved->cookies);
  size_t count = listCount(moved->cookies);
  CookieContainer *target = nullptr;
  for (ListNode *n = session->cookieContainers; n && !target; n = n->next) {
    auto *c = static_cast<CookieContainer *>(n->data);
    if (c->area->isProtected) continue;
    ContainerLock lock(c);
    if (cookieListRecordBytes(c->cookies) + total + kEndRecordSize <= cookieContainerCapacity(c)) target = c;
  }
  if (!target) return DE_NOT_FOUND;
  DeviceError rc;
  {
    ContainerLock lock(target);
    int32_t wasDirty = target->dirty;
    size_t own = listCount(target->cookies);
    target->cookies = listConcat(target->cookies, moved->cookies);
    moved->cookies = nullptr;
    target->dirty = 1;
    // Writes the target before the protected containers are cleared, so an interruption between
    // the two leaves a copy on the device. The target is already locked here and
    // cookieContainerWrite locks it again, so the lock must be re-entrant.
    rc = cookieContainerWrite(target, session);
    if (rc != DE_OK) {
      // Not on the device: the cookies go back to where they came from.
      ListNode **link = &target->cookies;
      // After own steps link is the pointer that leads to the first added cookie; with own 0 it is
      // the list head itself.
      for (size_t i = 0; i < own; ++i) link = &(*link)->next;
      moved->cookies = *link;
      *link = nullptr;
      target->dirty = wasDirty;
      return rc;
    }
  }
  CORE_TRACE("Moved %zu cookie(s) to the container at page %u", count, target->firstPage);
  // These containers are empty and dirty by now, so the write leaves them with just an end record.
  for (auto &[container, taken] : moved->from) rc = cookieContainerWrite(container, session);
  moved->from.clear();
  return rc;
}

// Rebuilds both lists from the driver's areas. Cookies found in protected areas are collected
// first and moved after the loop, since a normal area with room for them may come later.
DeviceError deviceContainersInitialize(DeviceSession *session) {
  uint32_t count = session->table->HiddenAreaCount ? session->table->HiddenAreaCount(session) : 0;
  deviceContainersRelease(session);
  uint32_t normalContainers = 0;
  MovedCookies moved;
  DeviceError rc = DE_OK;
  for (uint32_t i = 0; i < count && rc == DE_OK; ++i) {
    HiddenArea *area = session->table->HiddenAreaGet ? session->table->HiddenAreaGet(session, i) : nullptr;
    if (!area) {
      rc = DE_INVALID_ARGUMENT;
    } else if (!area->isProtected) {
      CORE_TRACE("Initializing normal hidden area %d...", i);
      rc = deviceHiddenAreaInitializePublic(session, area, &normalContainers);
    } else {
      CORE_TRACE("Initializing protected hidden area %d...", i);
      rc = deviceHiddenAreaInitializeProtected(session, area, &moved);
    }
    if (rc != DE_OK) CORE_ERROR("Failed to initialise hidden area %d: %ls", i, ertow(rc));
    if (moved.cookies) CORE_INFO("%d Cookie(s) moved", static_cast<int>(listCount(moved.cookies)));
  }
  // The stream is inserted even when no cookies are waiting to be moved, so the session ends up
  // with a normal cookie container.
  if (rc == DE_OK && normalContainers == 0) {
    rc = deviceHiddeanAreaInsertCookieStream(session, &moved);
    if (rc != DE_OK) CORE_ERROR("Failed to insert cookie stream: %ls", ertow(rc));
  }
  if (rc != DE_OK) {
    // Must come before the release, which frees the containers that the cookies go back to.
    restoreMoved(&moved);
    deviceContainersRelease(session);
    return rc;
  }
  // A failed move does not fail the initialization: the cookies return to their protected
  // containers. After a successful move both lists in moved are empty and restoreMoved does
  // nothing.
  if (moved.cookies) {
    DeviceError moveRc = deviceHiddenaAreaMoveCookies(session, &moved);
    if (moveRc != DE_OK) CORE_ERROR("Failed to moved unowned cookies to new container: %ls", ertow(moveRc));
    restoreMoved(&moved);
  }
  return DE_OK;
}

// Detaches the lists under the session lock and frees them after releasing it, so the containers'
// own locks are not taken inside this one.
void deviceContainersRelease(DeviceSession *session) {
  ListNode *cookies, *streams;
  {
    LockedSession lock(session);
    cookies = session->cookieContainers;
    streams = session->streamContainers;
    session->cookieContainers = session->streamContainers = nullptr;
  }
  releaseContainers(cookies, streams);
}

extern "C" {

DeviceError deviceCookieStreamOpen(DeviceSession *device, Stream **stream, const wchar_t *name, uint32_t size) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(stream, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachStreamContainer(device, [&](StreamContainer *c) {
    rc = streamContainerOpenStream(c, device, stream, name, size);
    return rc != DE_OK;
  });
  return rc;
}

// Moves on to the next container just on DE_NOT_FOUND; success or another error ends the search.
DeviceError deviceCookieStreamDelete(DeviceSession *device, const wchar_t *name) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachStreamContainer(device, [&](StreamContainer *c) {
    rc = streamContainerDeleteStream(c, name);
    return rc == DE_NOT_FOUND;
  });
  return rc;
}

// Reports the largest single stream that fits in one container, not the sum. The first error stops
// the loop and is returned, with *size holding the maximum so far.
DeviceError deviceCookieStreamSizeGetMax(DeviceSession *device, uint32_t *size) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(size, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  *size = 0;
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachStreamContainer(device, [&](StreamContainer *c) {
    uint32_t largest = 0;
    rc = streamContainerSizeGetMax(c, &largest);
    if (rc == DE_OK) *size = std::max(*size, largest);
    return rc == DE_OK;
  });
  return rc;
}

}  // extern "C"
