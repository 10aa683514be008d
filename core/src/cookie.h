// Cookie records and the paged cookie container on a hidden area.
#ifndef CORE_COOKIE_H
#define CORE_COOKIE_H

#include "internal.h"
#include "core/driver.h"
#include "data/byte_order.h"

#include <cstddef>
#include <cstdint>

enum : uint8_t { CAT_TXT = 2, CAT_BIN = 3, CAT_PRO = 4 };
enum : uint8_t { COOKIE_STATUS_END = 0x10, COOKIE_STATUS_LIVE = 0x20 };

inline constexpr const char *kReservedSection = "Quelm";
inline constexpr const wchar_t *kReservedSectionW = L"Quelm";
// Bytes of the end record that closes every container image.
inline constexpr uint32_t kEndRecordSize = 13;
// Distances are 24-bit: a container's capacity stays below this.
inline constexpr uint64_t kCookieCapacityLimit = 16777216;
// UTF-8 buffers of sections, names and text values (255 bytes and the NUL).
inline constexpr size_t kCookieTextBuffer = 256;

// Start of a record image: distance (24-bit little-endian), status, type.
struct CookieHeader {
  uint8_t distance[3];
  uint8_t status;
  uint8_t type;
};

struct Cookie {
  uint32_t capacity;
  CookieHeader *header;  // the record image, capacity bytes
  uint32_t section;      // offsets in the image
  uint32_t name;
  uint32_t value;
};

struct CookieContainer {
  LMutex *lock;
  ListNode *cookies;
  int32_t dirty;
  uint32_t firstPage;
  uint32_t pageCount;
  HiddenArea *area;
};

struct CookieStream;

// Records.
Cookie *cookieCreate(const char *section, const char *name, uint8_t type, uint32_t size);
Cookie *cookieClone(const Cookie *cookie);
// The record at the start of bytes, which must hold its whole distance (checked with cookieRecordCheck).
Cookie *cookieCreateFromHeader(const uint8_t *record);
void cookieFree(Cookie *cookie);
bool cookieAssignText(Cookie *cookie, const char *text);
bool cookieAssignBinary(Cookie *cookie, const void *data, int isProtected, uint32_t length);
uint32_t cookieGetHeaderSize(const Cookie *cookie);
uint32_t cookieGetValueSize(const Cookie *cookie);
inline uint32_t cookieGetRecordLength(const Cookie *cookie) {
  return cookieGetHeaderSize(cookie) + cookieGetValueSize(cookie);
}
inline const uint8_t *cookieBytes(const Cookie *cookie) { return reinterpret_cast<const uint8_t *>(cookie->header); }
inline uint8_t *cookieBytes(Cookie *cookie) { return reinterpret_cast<uint8_t *>(cookie->header); }
inline const char *cookieSection(const Cookie *cookie) {
  return reinterpret_cast<const char *>(cookieBytes(cookie) + cookie->section);
}
inline const char *cookieName(const Cookie *cookie) {
  return reinterpret_cast<const char *>(cookieBytes(cookie) + cookie->name);
}
inline const uint8_t *cookieValue(const Cookie *cookie) { return cookieBytes(cookie) + cookie->value; }
// Stored length L of a binary or protected value.
uint32_t cookieBinaryLength(const Cookie *cookie);
inline const uint8_t *cookieBinaryData(const Cookie *cookie) { return cookieValue(cookie) + 4; }
int Cookie_nameComparator(const void *key, const void *cookie);
uint64_t cookieListRecordBytes(const ListNode *cookies);
uint32_t cookieListStorageSize(const ListNode *cookies, uint32_t pageSize);
void cookieListFree(ListNode *cookies);

// Checks the record at offset of a payload stream of capacity bytes, of which size are read and
// at least offset + distance. DE_OK or DE_CONFIGURATION_LOST.
DeviceError cookieRecordCheck(const uint8_t *payload, uint32_t offset, uint32_t size, uint32_t capacity);

// Containers.
void cookieContainerInitialize(CookieContainer *container);
// Null (logged) for a run whose capacity is below one end record or reaches 16777216 bytes.
CookieContainer *cookieContainerCreateFromRun(HiddenArea *area, uint32_t firstPage, uint32_t pageCount);
CookieContainer *cookieContainerCreateFromArea(HiddenArea *area);
CookieContainer *cookieContainerCreateFromStream(CookieStream *stream);
void cookieContainerFreeData(CookieContainer *container);
void cookieContainerFree(CookieContainer *container);
uint32_t cookieContainerCapacity(const CookieContainer *container);
// With the container's lock held by the caller.
Cookie *cookieContainerFindCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                  uint8_t type);
DeviceError cookieContainerSetCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                     const wchar_t *value);
DeviceError cookieContainerSetBinaryCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                           const void *data, uint32_t length, int isProtected);
DeviceError cookieContainerDeleteCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name);
DeviceError cookieContainerClearCookies(CookieContainer *container);
DeviceError cookieContainerListSections(CookieContainer *container, ListNode **list);
DeviceError cookieContainerListCookies(CookieContainer *container, const wchar_t *section, ListNode **list);
DeviceError cookieContainerRead(CookieContainer *container, DeviceSession *session);
DeviceError cookieContainerWrite(CookieContainer *container, DeviceSession *session);
void cookieContainerSetDirty(CookieContainer *container);
int cookieContainerIsDirty(CookieContainer *container);

// Reader and writer steps.
uint32_t cookieContainerChecksum(const void *bytes, size_t length);
// The payload stream of the run (capacity bytes, freed by the caller with free) and the offset of its
// end record.
DeviceError containerReadData(CookieContainer *container, uint8_t **payload, uint32_t *endOffset);
void containerParseData(CookieContainer *container, const uint8_t *payload, uint32_t size);
DeviceError containerSerialize(CookieContainer *container, uint8_t **image, uint32_t *size);
DeviceError containerWriteData(CookieContainer *container, const uint8_t *image, uint32_t size);

// Holds a container's lock for a scope.
class ContainerLock : public MutexHold {
 public:
  explicit ContainerLock(CookieContainer *container) : MutexHold(container->lock) {}
};

#endif
