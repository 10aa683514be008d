// Cookie records, the cookie container's list operations and its paged on-device image.
#include "cookie.h"

#include "cookie_stream.h"
#include "data/utf8.h"
#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Smallest record that can be valid: five header bytes and one terminator each for an empty
// section, name and text value.
constexpr uint32_t kMinRecordSize = 8;

// Converts to UTF-8 in a 256-byte buffer; false when it does not fit or is invalid.
bool toUtf8(const wchar_t *text, char (&out)[kCookieTextBuffer]) { return wcharToUTF8(out, sizeof out, text) != 0; }

wchar_t *wideCopy(const char *utf8) {
  wchar_t wide[kCookieTextBuffer];
  if (!utf8ToWchar(wide, kCookieTextBuffer, utf8)) return nullptr;
  size_t n = std::wcslen(wide) + 1;
  auto *copy = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
  if (copy) std::wmemcpy(copy, wide, n);
  return copy;
}

// Needs an image that passed cookieRecordCheck as a live record, since the memchr results are used
// without a null test. Section "net" and name "ip" give the offsets 5, 9 and 12.
void locateFields(Cookie *c) {
  const uint8_t *bytes = cookieBytes(c);
  c->section = sizeof(CookieHeader);
  const void *nul = std::memchr(bytes + c->section, 0, c->capacity - c->section);
  c->name = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - bytes) + 1;
  nul = std::memchr(bytes + c->name, 0, c->capacity - c->name);
  c->value = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - bytes) + 1;
}

// Replaces the image by one of size bytes that keeps the header (type, section, name).
bool reallocateImage(Cookie *c, uint32_t size) {
  // size must be at least the header size. The old value is not carried over, and pointers into
  // the old image dangle afterwards; if calloc fails, the cookie keeps its image.
  uint32_t header = cookieGetHeaderSize(c);
  auto *image = static_cast<uint8_t *>(std::calloc(1, size));
  if (!image) return false;
  std::memcpy(image, cookieBytes(c), header);
  std::free(c->header);
  c->header = reinterpret_cast<CookieHeader *>(image);
  c->capacity = size;
  return true;
}

uint32_t pageSizeOf(const CookieContainer *c) { return c->area->PageSize(c->area); }

// Pages per transfer: the area's limit, at least 1 and at most the run.
uint32_t pageLimitOf(const CookieContainer *c) {
  uint32_t limit = c->area->PageLimit ? c->area->PageLimit(c->area) : 1;
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined.
  return std::clamp<uint32_t>(limit, 1, std::max<uint32_t>(c->pageCount, 1));
}

// Returns count or 0, nothing between. A missing password is the normal state before log in, so it
// is not logged here.
uint32_t cookieContainerReadPages(CookieContainer *c, uint8_t *buffer, uint32_t index, uint32_t count) {
  DeviceError rc = c->area->Read(c->area, buffer, c->firstPage + index, count);
  if (rc == DE_OK) return count;
  if (rc != DE_INVALID_PASSWORD)
    CORE_ERROR("Failed to read %d pages at %d from cookie area: %ls", count, c->firstPage + index, ertow(rc));
  return 0;
}

DeviceError cookieContainerWritePages(CookieContainer *c, const uint8_t *buffer, uint32_t *index, uint32_t count) {
  DeviceError rc = c->area->Write(c->area, buffer, c->firstPage + *index, count);
  if (rc == DE_OK) {
    *index += count;
    return DE_OK;
  }
  if (rc != DE_INVALID_PASSWORD)
    CORE_INFO("Failed to write %d pages at %d to cookie area: %d", count, c->firstPage + *index, rc);
  return rc;
}

// Appends the payloads of the good pages at *end; returns the number of damaged pages.
uint32_t containerCopyPages(const uint8_t *pages, uint32_t count, uint32_t pageSize, uint8_t *payload, uint32_t *end) {
  uint32_t damaged = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *page = pages + static_cast<size_t>(i) * pageSize;
    // A page starts with four status bytes, and zero means good. A damaged page leaves no gap: the
    // payload of the next good page follows directly. Damage among the records is left to the
    // record checks and the checksum to find, while damage behind the end record does no harm.
    if (loadLE32(page) != 0) {
      ++damaged;
      continue;
    }
    std::memcpy(payload + *end, page + 4, pageSize - 4);
    *end += pageSize - 4;
  }
  return damaged;
}

// From *record on, finds the first record behind which no complete record header has been read
// (end bytes read so far). Every record passed over is checked. DE_OK with *record moved,
// DE_NOT_FOUND for a distance of 0, DE_CONFIGURATION_LOST for a damaged record.
DeviceError containerFindLastHeader(const uint8_t *payload, uint32_t capacity, uint32_t *record, uint32_t end) {
  // Example with end 1016: a record at 0 with distance 600 is passed, as 605 is below 1016, and
  // *record becomes 600. With distance 500 there, 1105 is beyond the end, so the walk stops and
  // goes on from 600 once more pages are in. An end record that reaches to the capacity stops the
  // walk too.
  for (;;) {
    const uint8_t *r = payload + *record;
    uint32_t d = loadLE24(r);
    if (static_cast<uint64_t>(*record) + 5 + d >= end) return DE_OK;
    if (d == 0) {
      CORE_ERROR("Invalid cookie header encountered: distance: %02X%02X%02X; status:   %d; type:     %d;", r[0], r[1],
                 r[2], static_cast<int8_t>(r[3]), static_cast<int8_t>(r[4]));
      return DE_NOT_FOUND;
    }
    if (cookieRecordCheck(payload, *record, end, capacity) != DE_OK) return DE_CONFIGURATION_LOST;
    *record += d;
  }
}

// Computes the checksum over the records in front of the end record and compares it with the value
// at offset 9 of the end record, where containerSerialize puts it. An end record of another type
// counts as not found, which deviceHiddenAreaInitializePublic accepts as an empty container.
DeviceError containerCheckCRC(const uint8_t *payload, uint32_t endRecord) {
  const uint8_t *r = payload + endRecord;
  if (r[4] != CAT_BIN) return DE_NOT_FOUND;
  uint32_t stored = loadLE32(r + 9);
  uint32_t computed = cookieContainerChecksum(payload, endRecord);
  CORE_DEBUG("Old container CRC: %08X", stored);
  CORE_DEBUG("New container CRC: %08X", computed);
  return stored == computed ? DE_OK : DE_CONFIGURATION_LOST;
}

// One entry for each value of a byte, indexed in cookieContainerChecksum. Changing an entry would
// make containers already on devices fail their check.
const uint32_t kCrcTable[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F, 0xE963A535, 0x9E6495A3, 0x0EDB8832,
    0x79DCB8A4, 0xE0D5E91E, 0x97D2D988, 0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7, 0x136C9856, 0x646BA8C0, 0xFD62F97A,
    0x8A65C9EC, 0x14015C4F, 0x63066CD9, 0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C, 0xDBBBC9D6, 0xACBCF940, 0x32D86CE3,
    0x45DF5C75, 0xDCD60DCF, 0xABD13D59, 0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924, 0x2F6F7C87, 0x58684C11, 0xC1611DAB,
    0xB6662D3D, 0x76DC4190, 0x01DB7106, 0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D, 0x91646C97, 0xE6635C01, 0x6B6B51F4,
    0x1C6C6162, 0x856530D8, 0xF262004E, 0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65, 0x4DB26158, 0x3AB551CE, 0xA3BC0074,
    0xD4BB30E2, 0x4ADFA541, 0x3DD895D7, 0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA, 0xBE0B1010, 0xC90C2086, 0x5768B525,
    0x206F85B3, 0xB966D409, 0xCE61E49F, 0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A, 0xEAD54739, 0x9DD277AF, 0x04DB2615,
    0x73DC1683, 0xE3630B12, 0x94643B84, 0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB, 0x196C3671, 0x6E6B06E7, 0xFED41B76,
    0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC, 0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B, 0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6,
    0x41047A60, 0xDF60EFC3, 0xA867DF55, 0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28, 0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7,
    0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D, 0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38, 0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7,
    0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242, 0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69, 0x616BFFD3, 0x166CCF45, 0xA00AE278,
    0xD70DD2EE, 0x4E048354, 0x3903B3C2, 0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9, 0xBDBDF21C, 0xCABAC28A, 0x53B39330,
    0x24B4A3A6, 0xBAD03605, 0xCDD70693, 0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D};

}  // namespace

// ---- Records ----

Cookie *cookieCreate(const char *section, const char *name, uint8_t type, uint32_t size) {
  if (!section || !name) return nullptr;
  // Leaves room for the header and two terminators, so that the subtractions below cannot wrap
  // around.
  size = std::max<uint32_t>(size, sizeof(CookieHeader) + 2);
  auto *c = static_cast<Cookie *>(std::calloc(1, sizeof(Cookie)));
  auto *image = static_cast<uint8_t *>(std::calloc(1, size));
  if (!c || !image) {
    std::free(c);
    std::free(image);
    return nullptr;
  }
  c->capacity = size;
  c->header = reinterpret_cast<CookieHeader *>(image);
  c->header->status = COOKIE_STATUS_LIVE;
  c->header->type = type;
  uint32_t at = sizeof(CookieHeader);
  c->section = at;
  // Cuts texts that do not fit: with size 10 the section "abcdef" becomes "abc" and the name
  // becomes empty. The setters pass the exact size, so nothing is cut for them.
  size_t s = std::min<size_t>(std::strlen(section), size - at - 2);
  std::memcpy(image + at, section, s);
  at += static_cast<uint32_t>(s) + 1;
  c->name = at;
  size_t n = std::min<size_t>(std::strlen(name), size - at - 1);
  std::memcpy(image + at, name, n);
  c->value = at + static_cast<uint32_t>(n) + 1;
  return c;
}

Cookie *cookieClone(const Cookie *cookie) {
  uint32_t length = cookieGetRecordLength(cookie);
  auto *c = static_cast<Cookie *>(std::malloc(sizeof(Cookie)));
  auto *image = static_cast<uint8_t *>(std::malloc(length));
  if (!c || !image) {
    std::free(c);
    std::free(image);
    return nullptr;
  }
  *c = *cookie;
  std::memcpy(image, cookieBytes(cookie), length);
  c->capacity = length;
  c->header = reinterpret_cast<CookieHeader *>(image);
  // In memory the distance is kept at 0; containerSerialize fills it in on the device image.
  storeLE24(image, 0);
  return c;
}

// The record must have passed cookieRecordCheck as a live one: its distance is then the exact
// length of the image, and locateFields finds both terminators.
Cookie *cookieCreateFromHeader(const uint8_t *record) {
  uint32_t d = loadLE24(record);
  auto *c = static_cast<Cookie *>(std::calloc(1, sizeof(Cookie)));
  auto *image = static_cast<uint8_t *>(std::malloc(d));
  if (!c || !image) {
    std::free(c);
    std::free(image);
    return nullptr;
  }
  std::memcpy(image, record, d);
  storeLE24(image, 0);
  c->capacity = d;
  c->header = reinterpret_cast<CookieHeader *>(image);
  locateFields(c);
  return c;
}

void cookieFree(Cookie *cookie) {
  if (!cookie) return;
  std::free(cookie->header);
  std::free(cookie);
}

// The type becomes text whatever it was. The text must not lie in the cookie's own image, which
// may be freed before the copy.
bool cookieAssignText(Cookie *cookie, const char *text) {
  uint32_t header = cookieGetHeaderSize(cookie);
  uint32_t need = static_cast<uint32_t>(std::strlen(text)) + 1;
  // With a header size of 12 and a capacity of 15, "hello" needs 6 bytes but has 3, so the image
  // grows to 18. On failure the cookie is unchanged.
  if (cookie->capacity - header < need && !reallocateImage(cookie, header + need)) return false;
  cookie->header->type = CAT_TXT;
  uint8_t *value = cookieBytes(cookie) + cookie->value;
  std::memcpy(value, text, need);
  std::memset(value + need, 0, cookie->capacity - header - need);
  return true;
}

bool cookieAssignBinary(Cookie *cookie, const void *data, int isProtected, uint32_t length) {
  uint32_t header = cookieGetHeaderSize(cookie);
  // Signed 64-bit arithmetic, because a cookie with fewer than four spare value bytes gives a
  // negative room, for example 15 - 12 - 4 = -1; unsigned it would look huge and the copy would
  // overrun the image.
  if (static_cast<int64_t>(cookie->capacity) - header - 4 < length && !reallocateImage(cookie, header + 4 + length))
    return false;
  cookie->header->type = isProtected ? CAT_PRO : CAT_BIN;
  uint8_t *value = cookieBytes(cookie) + cookie->value;
  storeLE32(value, length);
  if (length) std::memcpy(value + 4, data, length);
  return true;
}

uint32_t cookieGetHeaderSize(const Cookie *cookie) { return cookie ? cookie->value : 0; }

// Size of the value as stored in a record: the text "on" takes 3 bytes with its terminator, ten
// binary bytes take 14 with the length in front. A type other than these gives 0.
uint32_t cookieGetValueSize(const Cookie *cookie) {
  if (!cookie) return 0;
  switch (cookie->header->type) {
    case CAT_TXT:
      return static_cast<uint32_t>(
                 strnlen(reinterpret_cast<const char *>(cookieValue(cookie)), cookie->capacity - cookie->value)) +
             1;
    case CAT_BIN:
    case CAT_PRO: return 4 + cookieBinaryLength(cookie);
    default: return 0;
  }
}

uint32_t cookieBinaryLength(const Cookie *cookie) { return loadLE32(cookieValue(cookie)); }

// Returns 0 for a match, as listFind expects. A key of type 0 matches cookies of every type, so
// the arguments cannot be swapped.
int Cookie_nameComparator(const void *key, const void *data) {
  const auto *k = static_cast<const Cookie *>(key);
  const auto *c = static_cast<const Cookie *>(data);
  if (std::strcmp(cookieSection(k), cookieSection(c)) != 0 || std::strcmp(cookieName(k), cookieName(c)) != 0) return 1;
  return k->header->type != 0 && k->header->type != c->header->type;
}

uint64_t cookieListRecordBytes(const ListNode *cookies) {
  uint64_t total = 0;
  for (const ListNode *n = cookies; n; n = n->next)
    total += cookieGetRecordLength(static_cast<const Cookie *>(n->data));
  return total;
}

uint32_t cookieListStorageSize(const ListNode *cookies, uint32_t pageSize) {
  uint64_t t = cookieListRecordBytes(cookies);
  uint64_t payload = pageSize - 4;
  return static_cast<uint32_t>((t / payload) * pageSize + t % payload);
}

void cookieListFree(ListNode *cookies) {
  listRelease(cookies, [](void *c) { cookieFree(static_cast<Cookie *>(c)); });
}

// Checks that a record stays inside the bytes read and the container, and that a live one is
// filled exactly by its fields. Records with another status are checked for their distance alone.
DeviceError cookieRecordCheck(const uint8_t *payload, uint32_t offset, uint32_t size, uint32_t capacity) {
  const uint8_t *r = payload + offset;
  uint32_t d = loadLE24(r);
  if (d < kMinRecordSize || static_cast<uint64_t>(offset) + d > capacity || static_cast<uint64_t>(offset) + d > size)
    return DE_CONFIGURATION_LOST;
  if (r[3] != COOKIE_STATUS_LIVE) return DE_OK;
  const auto *sectionEnd = static_cast<const uint8_t *>(std::memchr(r + 5, 0, d - 5));
  if (!sectionEnd) return DE_CONFIGURATION_LOST;
  uint32_t name = static_cast<uint32_t>(sectionEnd - r) + 1;
  const auto *nameEnd = static_cast<const uint8_t *>(std::memchr(r + name, 0, d - name));
  if (!nameEnd) return DE_CONFIGURATION_LOST;
  uint64_t value = static_cast<uint64_t>(nameEnd - r) + 1;
  uint64_t valueSize = 0;
  switch (r[4]) {
    case CAT_TXT: {
      const void *textEnd = value < d ? std::memchr(r + value, 0, d - value) : nullptr;
      if (!textEnd) return DE_CONFIGURATION_LOST;
      valueSize = static_cast<uint64_t>(static_cast<const uint8_t *>(textEnd) - (r + value)) + 1;
      break;
    }
    case CAT_BIN:
    case CAT_PRO:
      if (value + 4 > d) return DE_CONFIGURATION_LOST;
      // Added in 64 bits, so a huge stored length cannot wrap round to a matching sum.
      valueSize = 4 + static_cast<uint64_t>(loadLE32(r + value));
      break;
    default: break;
  }
  // Section "net", name "ip" and text "on" take 5 + 4 + 3 + 3 = 15 bytes, so the distance must be
  // 15; spare bytes make the record invalid just as missing ones do.
  return value + valueSize == d ? DE_OK : DE_CONFIGURATION_LOST;
}

// ---- Containers ----

void cookieContainerInitialize(CookieContainer *container) {
  container->lock = lmutexCreate();
  container->cookies = nullptr;
  container->dirty = 0;
}

CookieContainer *cookieContainerCreateFromRun(HiddenArea *area, uint32_t firstPage, uint32_t pageCount) {
  CORE_CHECK(area, nullptr);
  uint32_t pageSize = area->PageSize(area);
  // Page sizes up to 4 leave no payload and would wrap in the subtraction. A hundred pages of 512
  // bytes give 508 * 100 = 50800. The upper limit matters because an empty container's end record
  // stores the whole capacity as a three-byte distance.
  uint64_t capacity = pageSize > 4 ? static_cast<uint64_t>(pageSize - 4) * pageCount : 0;
  if (capacity < kEndRecordSize || capacity >= kCookieCapacityLimit) {
    CORE_ERROR("Cannot keep cookies in %u pages of %u bytes", pageCount, pageSize);
    return nullptr;
  }
  auto *c = static_cast<CookieContainer *>(std::calloc(1, sizeof(CookieContainer)));
  if (!c) return nullptr;
  cookieContainerInitialize(c);
  c->firstPage = firstPage;
  c->pageCount = pageCount;
  c->area = area;
  return c;
}

CookieContainer *cookieContainerCreateFromArea(HiddenArea *area) {
  CORE_CHECK(area, nullptr);
  return cookieContainerCreateFromRun(area, 0, area->PageCount(area));
}

CookieContainer *cookieContainerCreateFromStream(CookieStream *stream) {
  CORE_CHECK(stream, nullptr);
  return cookieContainerCreateFromRun(cookieStreamArea(stream), cookieStreamFirstPage(stream),
                                      cookieStreamPageCount(stream));
}

void cookieContainerFreeData(CookieContainer *container) {
  ContainerLock lock(container);
  cookieListFree(container->cookies);
  container->cookies = nullptr;
}

void cookieContainerFree(CookieContainer *container) {
  if (!container) return;
  // Takes and releases the lock by itself, so the mutex is no longer held here when it is freed.
  cookieContainerFreeData(container);
  lmutexFree(container->lock);
  std::free(container);
}

uint32_t cookieContainerCapacity(const CookieContainer *container) {
  return (pageSizeOf(container) - 4) * container->pageCount;
}

void cookieContainerSetDirty(CookieContainer *container) {
  ContainerLock lock(container);
  container->dirty = 1;
}

int cookieContainerIsDirty(CookieContainer *container) {
  ContainerLock lock(container);
  return container->dirty;
}

namespace {

// A search key: an image holding only type, section and name.
struct CookieKey {
  // The header points into the object's own image, so a key must not be copied or given to
  // cookieFree. Section and name must each be shorter than kCookieTextBuffer, as the output of
  // toUtf8 is.
  Cookie cookie{};
  uint8_t image[sizeof(CookieHeader) + 2 * kCookieTextBuffer]{};
  CookieKey(const char *section, const char *name, uint8_t type) {
    cookie.header = reinterpret_cast<CookieHeader *>(image);
    cookie.header->type = type;
    cookie.capacity = sizeof image;
    cookie.section = sizeof(CookieHeader);
    size_t s = std::strlen(section);
    std::memcpy(image + cookie.section, section, s);
    cookie.name = cookie.section + static_cast<uint32_t>(s) + 1;
    size_t n = std::strlen(name);
    std::memcpy(image + cookie.name, name, n);
    cookie.value = cookie.name + static_cast<uint32_t>(n) + 1;
  }
};

Cookie *findByKey(CookieContainer *container, const char *section, const char *name, uint8_t type) {
  CookieKey key(section, name, type);
  ListNode *node = listFind(container->cookies, &key.cookie, Cookie_nameComparator);
  return node ? static_cast<Cookie *>(node->data) : nullptr;
}

// Common steps of the setters: converted section and name, the room check, the cookie to replace.
struct SetRequest {
  char section[kCookieTextBuffer];
  char name[kCookieTextBuffer];
  Cookie *existing = nullptr;
};

// Changes nothing in the container, so a setter can give up after it without undoing anything. The
// caller holds the lock, which also keeps the existing cookie valid until the setter has used it.
DeviceError prepareSet(CookieContainer *c, const wchar_t *section, const wchar_t *name, uint8_t type,
                       uint64_t valueBytes, SetRequest *request) {
  if (!toUtf8(section, request->section) || !toUtf8(name, request->name)) return DE_INVALID_ARGUMENT;
  uint64_t total = cookieListRecordBytes(c->cookies);
  request->existing = findByKey(c, request->section, request->name, type);
  // A replaced cookie gives its room back: with 900 bytes in the list, 100 of them the old record,
  // a new record of 150 needs room for 950 and the end record.
  uint64_t others = total - (request->existing ? cookieGetRecordLength(request->existing) : 0);
  uint64_t record =
      sizeof(CookieHeader) + std::strlen(request->section) + 1 + std::strlen(request->name) + 1 + valueBytes;
  if (record + others + kEndRecordSize > cookieContainerCapacity(c)) return DE_BUFFER_TOO_SMALL;
  return DE_OK;
}

}  // namespace

// The cookie still belongs to the container and the lock is released on return. A caller that must
// keep other threads from changing or freeing it holds a ContainerLock around the call and the
// use.
Cookie *cookieContainerFindCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                  uint8_t type) {
  CORE_CHECK(container && section && name, nullptr);
  char s[kCookieTextBuffer], n[kCookieTextBuffer];
  if (!toUtf8(section, s) || !toUtf8(name, n)) return nullptr;
  ContainerLock lock(container);
  return findByKey(container, s, n, type);
}

DeviceError cookieContainerSetCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                     const wchar_t *value) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  CORE_CHECK(value, DE_INVALID_ARGUMENT);
  ContainerLock lock(container);
  char text[kCookieTextBuffer];
  if (!toUtf8(value, text)) return DE_BUFFER_TOO_SMALL;
  SetRequest request;
  uint32_t t = static_cast<uint32_t>(std::strlen(text));
  DeviceError rc = prepareSet(container, section, name, CAT_TXT, t + 1, &request);
  if (rc != DE_OK) return rc;
  if (request.existing) {
    if (!cookieAssignText(request.existing, text)) return DE_ERROR;
  } else {
    // The 3 stands for the terminators of section, name and value. The size is exact, so the
    // assignment below needs no new image.
    uint32_t size =
        static_cast<uint32_t>(sizeof(CookieHeader) + std::strlen(request.section) + std::strlen(request.name) + 3 + t);
    Cookie *c = cookieCreate(request.section, request.name, CAT_TXT, size);
    if (!c || !cookieAssignText(c, text)) {
      cookieFree(c);
      return DE_ERROR;
    }
    container->cookies = listAppend(container->cookies, c);
  }
  container->dirty = 1;
  return DE_OK;
}

// The search uses the exact type, so text, binary and protected cookies with the same section and
// name are different cookies and can exist side by side. Null data is accepted with length 0.
DeviceError cookieContainerSetBinaryCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name,
                                           const void *data, uint32_t length, int isProtected) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  CORE_CHECK(data || !length, DE_INVALID_ARGUMENT);
  ContainerLock lock(container);
  uint8_t type = isProtected ? CAT_PRO : CAT_BIN;
  SetRequest request;
  DeviceError rc = prepareSet(container, section, name, type, 4 + static_cast<uint64_t>(length), &request);
  if (rc != DE_OK) return rc;
  if (request.existing) {
    if (!cookieAssignBinary(request.existing, data, isProtected, length)) return DE_ERROR;
  } else {
    uint32_t size = static_cast<uint32_t>(sizeof(CookieHeader) + std::strlen(request.section) +
                                          std::strlen(request.name) + 6 + length);
    Cookie *c = cookieCreate(request.section, request.name, type, size);
    // The node is made before the value is assigned and joined to the list last, so a failure here
    // leaves the container unchanged. New binary cookies go to the front, text cookies to the end.
    ListNode *node = c ? listAppend(nullptr, c) : nullptr;
    if (!node || !cookieAssignBinary(c, data, isProtected, length)) {
      listRelease(node, nullptr);
      cookieFree(c);
      return DE_ERROR;
    }
    container->cookies = listConcat(node, container->cookies);
  }
  container->dirty = 1;
  return DE_OK;
}

DeviceError cookieContainerDeleteCookie(CookieContainer *container, const wchar_t *section, const wchar_t *name) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  char s[kCookieTextBuffer], n[kCookieTextBuffer];
  if (!toUtf8(section, s) || !toUtf8(name, n)) return DE_NOT_FOUND;
  ContainerLock lock(container);
  // Type 0 takes the first match of any type; when a text and a binary cookie share the names, one
  // call removes one of them.
  Cookie *victim = findByKey(container, s, n, 0);
  if (!victim) return DE_NOT_FOUND;
  // Walks the links rather than the nodes, so the first cookie needs no special case. The victim
  // was found in this list, under the same lock, so the loop ends.
  ListNode **link = &container->cookies;
  while ((*link)->data != victim) link = &(*link)->next;
  ListNode *node = *link;
  *link = node->next;
  node->next = nullptr;
  listRelease(node, nullptr);
  cookieFree(victim);
  container->dirty = 1;
  return DE_OK;
}

// Builds a new list of clones of the reserved section's cookies and frees the old list, so cookie
// pointers obtained earlier are invalid, also for the kept ones. The container becomes dirty just
// when a cookie of another section was there.
DeviceError cookieContainerClearCookies(CookieContainer *container) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  ContainerLock lock(container);
  ListNode *kept = nullptr;
  bool dropped = false;
  for (ListNode *n = container->cookies; n; n = n->next) {
    auto *c = static_cast<Cookie *>(n->data);
    if (std::strcmp(cookieSection(c), kReservedSection) == 0) {
      if (Cookie *copy = cookieClone(c)) kept = listAppend(kept, copy);
    } else {
      dropped = true;
    }
  }
  cookieListFree(container->cookies);
  container->cookies = kept;
  if (dropped) container->dirty = 1;
  return DE_OK;
}

// Appends newly allocated section names, each once, to *list, which must hold null or a valid list
// on entry. Repeats are looked for among this container's names, not among those already in *list.
DeviceError cookieContainerListSections(CookieContainer *container, ListNode **list) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(list, DE_INVALID_ARGUMENT);
  ContainerLock lock(container);
  ListNode *collected = nullptr;
  for (ListNode *n = container->cookies; n; n = n->next) {
    wchar_t *section = wideCopy(cookieSection(static_cast<Cookie *>(n->data)));
    if (!section) continue;
    bool skip =
        std::wcscmp(section, kReservedSectionW) == 0 || listFind(collected, section, [](const void *a, const void *b) {
          return std::wcscmp(static_cast<const wchar_t *>(a), static_cast<const wchar_t *>(b));
        });
    if (skip)
      std::free(section);
    else
      collected = listAppend(collected, section);
  }
  *list = listConcat(*list, collected);
  return DE_OK;
}

// An unknown section, or one that cannot be converted, is no error: *list stays as it was and
// DE_OK is returned. The names added are the caller's to free.
DeviceError cookieContainerListCookies(CookieContainer *container, const wchar_t *section, ListNode **list) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(list, DE_INVALID_ARGUMENT);
  if (std::wcscmp(section, kReservedSectionW) == 0) return DE_ACCESS_DENIED;
  char s[kCookieTextBuffer];
  if (!toUtf8(section, s)) return DE_OK;
  ContainerLock lock(container);
  ListNode *collected = nullptr;
  for (ListNode *n = container->cookies; n; n = n->next) {
    auto *c = static_cast<Cookie *>(n->data);
    if (std::strcmp(cookieSection(c), s) != 0) continue;
    if (wchar_t *name = wideCopy(cookieName(c))) collected = listAppend(collected, name);
  }
  *list = listConcat(*list, collected);
  return DE_OK;
}

// ---- Reader ----

DeviceError containerReadData(CookieContainer *container, uint8_t **payloadOut, uint32_t *endOffset) {
  // Reads transfer by transfer until the end record is complete, then hands the payload, free of
  // page statuses, to the caller, who frees it. *endOffset is the end record's offset and so the
  // size of the records.
  uint32_t pageSize = pageSizeOf(container);
  uint32_t limit = pageLimitOf(container);
  uint32_t capacity = cookieContainerCapacity(container);
  auto *payload = static_cast<uint8_t *>(std::calloc(1, capacity));
  auto *pages = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(limit) * pageSize));
  if (!payload || !pages) {
    std::free(payload);
    std::free(pages);
    return DE_ERROR;
  }
  uint32_t index = 0, end = 0, last = 0, damaged = 0;
  bool complete = false;
  // A run read to its end without an end record is not a container the writer made.
  DeviceError result = DE_CONFIGURATION_LOST;
  while (index < container->pageCount) {
    uint32_t n = std::min(container->pageCount - index, limit);
    if (!cookieContainerReadPages(container, pages, index, n)) {
      CORE_ERROR("Failed to read %i pages at offset %08X", n, index);
      result = DE_READ_ERROR;
      break;
    }
    damaged += containerCopyPages(pages, n, pageSize, payload, &end);
    DeviceError rc = containerFindLastHeader(payload, capacity, &last, end);
    if (rc == DE_NOT_FOUND) CORE_ERROR("Last cookie header not found");
    if (rc != DE_OK) {
      result = rc;
      break;
    }
    const uint8_t *r = payload + last;
    uint64_t reach = static_cast<uint64_t>(last) + loadLE24(r);
    // In a container of 5080 payload bytes with 1200 bytes of records, the end record lies at 1200
    // with a distance of 3880, and their sum must be exactly 5080. A smaller sum lets the loop
    // read on, a larger one is a lost configuration.
    if (r[3] == COOKIE_STATUS_END && reach >= capacity) {
      if (reach != capacity || last + kEndRecordSize > capacity) break;
      // Read on while the end record itself is not complete.
      if (last + kEndRecordSize <= end) {
        result = containerCheckCRC(payload, last);
        complete = true;
        break;
      }
    }
    index += n;
  }
  std::free(pages);
  if (damaged) CORE_ERROR("Encountered %i damaged page(s)", damaged);
  if (result == DE_CONFIGURATION_LOST && !complete) CORE_ERROR("No valid end record in cookie container");
  if (result != DE_OK) {
    std::free(payload);
    return result;
  }
  *payloadOut = payload;
  *endOffset = last;
  return DE_OK;
}

void containerParseData(CookieContainer *container, const uint8_t *payload, uint32_t size) {
  // size is the offset of the end record, so that record itself is not parsed. Parsing stops at
  // the first invalid record and keeps what came before. New cookies are appended, so the caller
  // empties the list first.
  ListNode *parsed = nullptr;
  for (uint32_t at = 0; at < size;) {
    const uint8_t *r = payload + at;
    // The room for a header is tested first, because cookieRecordCheck reads the distance before
    // it knows the bounds.
    if (size - at < sizeof(CookieHeader) || cookieRecordCheck(payload, at, size, size) != DE_OK) break;
    if (r[3] == COOKIE_STATUS_LIVE) {
      if (Cookie *c = cookieCreateFromHeader(r)) parsed = listAppend(parsed, c);
    } else if (r[3] != COOKIE_STATUS_END) {
      CORE_ERROR("Unknown cookie type encountered at %X: status %X, type %X", at, r[3], r[4]);
    }
    // Moves by at least kMinRecordSize, as the check has passed, so the loop ends.
    at += loadLE24(r);
  }
  container->cookies = listConcat(container->cookies, parsed);
}

// Drops the cookies in memory before it reads, so unsaved changes are lost and a failed read
// leaves the container empty. Cookie pointers found earlier are invalid afterwards.
DeviceError cookieContainerRead(CookieContainer *container, DeviceSession *session) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(session, DE_INVALID_ARGUMENT);
  if (!session->table) return DE_INVALID_ARGUMENT;
  ContainerLock lock(container);
  cookieListFree(container->cookies);
  container->cookies = nullptr;
  uint8_t *payload = nullptr;
  uint32_t end = 0;
  DeviceError rc = containerReadData(container, &payload, &end);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to read cookie container data: %ls", ertow(rc));
    return rc;
  }
  containerParseData(container, payload, end);
  container->dirty = 0;
  std::free(payload);
  return DE_OK;
}

// ---- Writer ----

uint32_t cookieContainerChecksum(const void *bytes, size_t length) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  // Starts at 0 and has no final inversion, unlike the usual CRC-32, so an empty container has
  // checksum 0 and leading zero bytes do not count. A single byte 01 gives table entry 1,
  // 0x77073096.
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF];
  return crc;
}

// Lays the records end to end in list order and closes them with the end record. The image stops
// there and is not padded to the capacity.
DeviceError containerSerialize(CookieContainer *container, uint8_t **imageOut, uint32_t *sizeOut) {
  uint64_t total = cookieListRecordBytes(container->cookies);
  uint32_t capacity = cookieContainerCapacity(container);
  if (total + kEndRecordSize > capacity) return DE_BUFFER_TOO_SMALL;
  auto t = static_cast<uint32_t>(total);
  auto *image = static_cast<uint8_t *>(std::calloc(1, t + kEndRecordSize));
  if (!image) return DE_ERROR;
  uint8_t *at = image;
  for (ListNode *n = container->cookies; n; n = n->next) {
    auto *c = static_cast<Cookie *>(n->data);
    uint32_t length = cookieGetRecordLength(c);
    std::memcpy(at, cookieBytes(c), length);
    // Must come before the checksum below, which covers the stored distances as well.
    storeLE24(at, length);
    at += length;
  }
  storeLE24(at, capacity - t);
  at[3] = COOKIE_STATUS_END;
  at[4] = CAT_BIN;
  storeLE32(at + 9, cookieContainerChecksum(image, t));
  *imageOut = image;
  *sizeOut = t + kEndRecordSize;
  return DE_OK;
}

DeviceError containerWriteData(CookieContainer *container, const uint8_t *image, uint32_t size) {
  uint32_t pageSize = pageSizeOf(container);
  uint32_t payloadSize = pageSize - 4;
  uint32_t limit = pageLimitOf(container);
  // The four status bytes in front of each payload are zero from calloc and are not touched below;
  // zero is the value that containerCopyPages takes as good.
  auto *pages = static_cast<uint8_t *>(std::calloc(limit, pageSize));
  if (!pages) return DE_ERROR;
  uint32_t index = 0;
  DeviceError rc = DE_OK;
  // Sends as many whole pages as the limit allows, and a last partial one by itself. With 512-byte
  // pages, a limit of 2 and 1300 bytes, the first round writes 2 pages with 1016 bytes, the second
  // one page with 284 bytes and 224 zeros.
  for (uint32_t done = 0; done < size && rc == DE_OK;) {
    uint32_t remaining = size - done;
    uint32_t k = std::min(remaining / payloadSize, limit);
    uint32_t count = k ? k : 1;
    uint32_t bytes = k ? k * payloadSize : remaining;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *payload = pages + static_cast<size_t>(i) * pageSize + 4;
      uint32_t part = std::min(payloadSize, bytes - i * payloadSize);
      std::memcpy(payload, image + done + i * payloadSize, part);
      // The buffer is used again in each round, so without this the last page would carry bytes
      // from the round before.
      std::memset(payload + part, 0, payloadSize - part);
    }
    uint32_t at = index;
    rc = cookieContainerWritePages(container, pages, &index, count);
    if (rc != DE_OK) CORE_ERROR("Failed to write pages at %08X: %ls", at, ertow(rc));
    done += bytes;
  }
  std::free(pages);
  return rc;
}

// Does nothing unless the container is dirty. The flag is cleared only after the last page is
// written, so a failed write is repeated by the next call, which starts again at the first page.
DeviceError cookieContainerWrite(CookieContainer *container, DeviceSession *session) {
  CORE_CHECK(container, DE_INVALID_ARGUMENT);
  CORE_CHECK(session, DE_INVALID_ARGUMENT);
  if (!session->table) return DE_INVALID_ARGUMENT;
  ContainerLock lock(container);
  if (!container->dirty) return DE_OK;
  uint8_t *image = nullptr;
  uint32_t size = 0;
  DeviceError rc = containerSerialize(container, &image, &size);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to serialize cookie container: %ls", ertow(rc));
    return rc;
  }
  rc = containerWriteData(container, image, size);
  std::free(image);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to write cookie container to device: %ls", ertow(rc));
    return rc;
  }
  container->dirty = 0;
  return DE_OK;
}
