// The stream container of a normal hidden area: a directory of named streams on pages 0 and 1,
// and the stream objects handed out for them.
#ifndef CORE_COOKIE_STREAM_H
#define CORE_COOKIE_STREAM_H

#include "core/stream.h"
#include "internal.h"
#include "core/driver.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kStreamEntrySize = 32;
inline constexpr uint32_t kStreamNameSize = 8;
inline constexpr uint32_t kDirectoryPages = 2;
enum : uint16_t { STREAM_FLAG_UNNAMED = 1, STREAM_FLAG_COOKIES = 2 };

// A directory entry; on the device all numbers are little-endian.
struct StreamEntry {
  char name[kStreamNameSize];
  uint32_t firstPage;
  uint32_t pageCount;
  uint32_t size;
  uint16_t flags;
  uint16_t reserved0;
  uint32_t reserved1;
  uint32_t reserved2;
};

struct StreamContainer {
  LMutex *lock;
  ListNode *streams;  // CookieStream, ascending by first page
  HiddenArea *area;
};

struct CookieStream {
  Stream stream;
  LMutex *lock;
  DeviceSession *session;
  StreamContainer *container;
  StreamEntry entry;
  DeviceError error;
  uint32_t position;
  uint32_t cacheCapacity;
  uint8_t *cache;
  uint32_t windowStart;
  uint32_t dirtyStart;
  uint32_t dirtyLength;
  HiddenArea *area;
  // Held by the container's list, by an open handle and by lookups in progress.
  std::atomic<int> references;
  bool handedOut;
  // Dropped from its container (deleted, or the directory was read again): operations fail until Close.
  bool stale;
};

void streamContainerInitialize(StreamContainer *container);
// Null (logged) for an area too small for the directory.
StreamContainer *streamContainerCreateFromArea(HiddenArea *area);
DeviceError streamContainerRead(StreamContainer *container, DeviceSession *session);
DeviceError streamContainerWrite(StreamContainer *container);
uint32_t streamContainerCapacity(const StreamContainer *container);
uint32_t streamContainerGapAfter(const StreamContainer *container, const ListNode *node);
DeviceError streamContainerSizeGetMax(StreamContainer *container, uint32_t *size);
// The new stream (owned by the container), or null.
CookieStream *streamContainerInsertStream(StreamContainer *container, DeviceSession *session, const char *name,
                                          uint32_t size, uint16_t flags);
DeviceError streamContainerOpenStream(StreamContainer *container, DeviceSession *session, Stream **stream,
                                      const wchar_t *name, uint32_t size);
DeviceError streamContainerDeleteStream(StreamContainer *container, const wchar_t *name);
bool streamContainerEntryIsValid(const StreamContainer *container, const uint8_t *entry);
void streamContainerFreeData(StreamContainer *container);
void streamContainerFree(StreamContainer *container);
// The cookie streams (flag 2) of the directory, in list order; release with listRelease(list, nullptr).
ListNode *streamContainerCookieStreams(StreamContainer *container);

HiddenArea *cookieStreamArea(const CookieStream *stream);
uint32_t cookieStreamFirstPage(const CookieStream *stream);
uint32_t cookieStreamPageCount(const CookieStream *stream);

// Directory entries as stored.
void streamEntryLoad(StreamEntry *entry, const uint8_t *bytes);
void streamEntryStore(const StreamEntry *entry, uint8_t *bytes);

#endif
