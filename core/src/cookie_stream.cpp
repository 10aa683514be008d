// The stream container and its cookie stream objects. Lock order: a stream's lock before its
// container's; the container's lock is never held while a stream's lock is taken.
#include "cookie_stream.h"

#include "cookie.h"
#include "data/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Hold = MutexHold;

// Splits a hidden area into a page directory and the page runs of named or unnamed streams, each
// reached through a Stream table of callbacks. A container keeps its streams in a list sorted by
// first page, and new streams go into the gaps between them. An open stream buffers a window of
// whole pages; writes mark a dirty range there, and a flush stores that range and then the
// directory. Streams are reference counted, with one reference for the list, one for the caller
// until Close, and short ones for code that works on a stream without the container's lock. A
// stream dropped from the list is marked stale, loses its container pointer and then fails reads,
// writes, seeks and flushes.
uint32_t pageSizeOf(const HiddenArea *area) { return area->PageSize(const_cast<HiddenArea *>(area)); }
uint32_t pageCountOf(const HiddenArea *area) { return area->PageCount(const_cast<HiddenArea *>(area)); }
// At least 1 even when the area has no PageLimit callback or reports 0, because this value sizes
// the cache and a zero-page window could never reach any position.
uint32_t pageLimitOf(const HiddenArea *area) {
  uint32_t limit = area->PageLimit ? area->PageLimit(const_cast<HiddenArea *>(area)) : 1;
  return std::max<uint32_t>(limit, 1);
}
// The number of entries that fit in the directory pages, which bounds both the directory scan and
// the number of streams insertLocked accepts.
uint32_t maxStreams(const StreamContainer *c) { return kDirectoryPages * pageSizeOf(c->area) / kStreamEntrySize; }

bool nameCharIsValid(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.';
}

// 1 to 8 bytes of [A-Za-z0-9.].
bool nameIsValid(const char *name) {
  size_t n = std::strlen(name);
  return n >= 1 && n <= kStreamNameSize && std::all_of(name, name + n, nameCharIsValid);
}

uint32_t capacityOf(const CookieStream *s) { return pageSizeOf(s->area) * s->entry.pageCount; }

void cookieStreamFree(CookieStream *s) {
  std::free(s->cache);
  lmutexFree(s->lock);
  delete s;
}

void cookieStreamRetain(CookieStream *s) { s->references.fetch_add(1); }

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// caller must not hold the stream's lock here, since the free destroys that lock too.
void cookieStreamRelease(CookieStream *s) {
  if (s->references.fetch_sub(1) == 1) cookieStreamFree(s);
}

// Needs the container's lock. The comparison is bounded because an 8-byte name fills the entry's
// field and has no terminating NUL.
CookieStream *findByName(StreamContainer *c, const char *name) {
  for (ListNode *n = c->streams; n; n = n->next) {
    auto *s = static_cast<CookieStream *>(n->data);
    if (!(s->entry.flags & STREAM_FLAG_UNNAMED) && std::strncmp(s->entry.name, name, kStreamNameSize) == 0) return s;
  }
  return nullptr;
}

// Keeps the list ordered by first page, which streamContainerGapAfter relies on when it takes the
// next node as the end of a gap. A stream with the same first page as a listed one goes after it.
void insertSorted(StreamContainer *c, CookieStream *s) {
  ListNode *node = listAppend(nullptr, s);
  ListNode **link = &c->streams;
  while (*link && static_cast<CookieStream *>((*link)->data)->entry.firstPage <= s->entry.firstPage)
    link = &(*link)->next;
  node->next = *link;
  *link = node;
}

// Takes the node out but leaves the list's reference to the stream in place; the caller has to
// release it.
bool unlink(StreamContainer *c, CookieStream *s) {
  for (ListNode **link = &c->streams; *link; link = &(*link)->next) {
    if ((*link)->data != s) continue;
    ListNode *node = *link;
    *link = node->next;
    // Cut off from its successors, so that releasing this node leaves the rest of the list alone.
    node->next = nullptr;
    listRelease(node, nullptr);
    return true;
  }
  return false;
}

// ---- Stream operations ----

CookieStream *self(Stream *stream) { return reinterpret_cast<CookieStream *>(stream); }

// The sum is made in 64 bits so that a window near the top of the 32-bit range does not wrap.
bool inWindow(const CookieStream *s, uint32_t position) {
  return position >= s->windowStart &&
         static_cast<uint64_t>(position) < static_cast<uint64_t>(s->windowStart) + s->cacheCapacity;
}

// Writes the dirty range rounded out to whole pages, then the directory, whose entry may have a
// new size. Needs the stream's lock. Stale is tested first because a stale stream has no container
// to write through.
void flushLocked(CookieStream *s) {
  if (s->stale) {
    s->error = DE_WRITE_ERROR;
    return;
  }
  if (!s->dirtyLength) return;
  uint32_t pageSize = pageSizeOf(s->area);
  uint32_t cachePage = s->dirtyStart / pageSize;
  // With 256-byte pages, a dirty start of 300 and a length of 300, the first page is 1 and the
  // count is (44 + 300 + 255) / 256 = 2, which covers bytes 256 to 767 of the cache.
  uint32_t pages = (s->dirtyStart % pageSize + s->dirtyLength + pageSize - 1) / pageSize;
  s->error = s->area->Write(s->area, s->cache + static_cast<size_t>(cachePage) * pageSize,
                            s->entry.firstPage + (s->windowStart + s->dirtyStart) / pageSize, pages);
  if (s->error != DE_OK) return;
  // Cleared only after the pages were written, so a failed write keeps the range for a later
  // flush.
  s->dirtyStart = s->dirtyLength = 0;
  s->error = streamContainerWrite(s->container);
}

// A negative whence counts from the start, 0 from the position and a positive one from the stored
// size. The target may lie past the stored size but must stay below the capacity: with 512 bytes,
// 511 is accepted and 512 refused. On failure the position keeps its old value.
void seekLocked(CookieStream *s, int whence, int32_t offset) {
  if (s->stale) {
    s->error = DE_READ_ERROR;
    return;
  }
  int64_t base = whence < 0 ? 0 : whence == 0 ? s->position : s->entry.size;
  int64_t target = base + offset;
  if (target < 0 || target >= capacityOf(s)) {
    s->error = DE_INVALID_ARGUMENT;
    return;
  }
  auto t = static_cast<uint32_t>(target);
  if (!inWindow(s, t)) {
    // The dirty range is relative to the current window, so it has to be written out before
    // windowStart moves and the cache is overwritten. If that fails, the old window stays loaded.
    flushLocked(s);
    if (s->error != DE_OK) return;
    uint32_t pageSize = pageSizeOf(s->area);
    uint32_t page = t / pageSize;
    // The window starts at the target's page and is cut at the stream's last page: with 10 pages,
    // a limit of 4 and page 8, only 2 pages are read, so no neighbouring stream is touched.
    uint32_t pages = std::min(s->entry.pageCount - page, pageLimitOf(s->area));
    s->windowStart = page * pageSize;
    s->error = s->area->Read(s->area, s->cache, s->entry.firstPage + page, pages);
    // Nothing is cached after a failed load.
    if (s->error != DE_OK) s->windowStart = capacityOf(s);
  }
  s->position = t;
}

// Brings the window to the position; false (error set) when that fails.
bool windowAtPosition(CookieStream *s) {
  if (inWindow(s, s->position)) return true;
  seekLocked(s, 0, 0);
  return s->error == DE_OK;
}

// Starts a Read or Write: false (error set) on a closed or stale stream.
bool beginTransfer(CookieStream *s, DeviceError failure) {
  s->error = s->stale || !s->cache ? failure : DE_OK;
  return s->error == DE_OK;
}

int cookieStreamGetError(Stream *stream) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  return s->error;
}

// Returns the bytes copied, never reading past the stored size. Reading at the end gives 0 with no
// error, while a failed load gives a short count and leaves its code for GetError.
uint32_t cookieStreamRead(Stream *stream, void *buffer, uint32_t count) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  if (!beginTransfer(s, DE_READ_ERROR)) return 0;
  if (s->position >= s->entry.size) return 0;
  count = std::min(count, s->entry.size - s->position);
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t total = 0;
  while (total < count) {
    if (!windowAtPosition(s)) break;
    // One pass copies no further than the window's end: from position 1000 in a 1024-byte window
    // at 0, a read of 100 takes 24 bytes, loads the next window and takes the other 76.
    uint32_t n =
        std::min<uint64_t>(count - total, static_cast<uint64_t>(s->windowStart) + s->cacheCapacity - s->position);
    std::memcpy(out + total, s->cache + (s->position - s->windowStart), n);
    s->position += n;
    total += n;
  }
  return total;
}

// Writes into the cache only; the area is reached when the window moves, or on Flush or Close. A
// stream cannot grow beyond its pages: at position 500 of 512, a write of 20 stores 12 bytes and
// reports DE_BUFFER_TOO_SMALL.
uint32_t cookieStreamWrite(Stream *stream, const void *buffer, uint32_t count) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  if (!beginTransfer(s, DE_WRITE_ERROR)) return 0;
  uint32_t capacity = capacityOf(s);
  bool truncated = static_cast<uint64_t>(s->position) + count > capacity;
  if (truncated) count = s->position < capacity ? capacity - s->position : 0;
  const auto *in = static_cast<const uint8_t *>(buffer);
  uint32_t total = 0;
  while (total < count) {
    // The window is loaded even for new data, because a flush writes whole pages and the bytes
    // around the written ones must be the stored ones.
    if (!windowAtPosition(s)) return total;
    uint32_t offset = s->position - s->windowStart;
    uint32_t n = std::min<uint64_t>(count - total, s->cacheCapacity - offset);
    std::memcpy(s->cache + offset, in + total, n);
    if (!s->dirtyLength) {
      s->dirtyStart = offset;
      s->dirtyLength = n;
    } else {
      // One range covers both writes and whatever lies between: 10 to 20 joined with 40 to 50
      // becomes 10 to 50. The bytes between came from the area, so writing them back changes
      // nothing.
      uint32_t start = std::min(s->dirtyStart, offset);
      uint32_t end = std::max(s->dirtyStart + s->dirtyLength, offset + n);
      s->dirtyStart = start;
      s->dirtyLength = end - start;
    }
    s->position += n;
    if (s->position > s->entry.size) {
      // The directory writer reads entries under the container's lock.
      Hold container(s->container->lock);
      s->entry.size = s->position;
    }
    total += n;
  }
  // Set after the loop, since moving the window overwrites the error with the result of its own
  // flush and read.
  if (truncated) s->error = DE_BUFFER_TOO_SMALL;
  return total;
}

int cookieStreamFlush(Stream *stream) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  s->error = DE_OK;
  flushLocked(s);
  return s->error;
}

int32_t cookieStreamTell(Stream *stream) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  s->error = DE_OK;
  return static_cast<int32_t>(s->position);
}

// Reports the capacity of the stream's pages, not the number of bytes written so far; a seek from
// the end uses the latter.
int32_t cookieStreamSize(Stream *stream) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  s->error = DE_OK;
  return static_cast<int32_t>(capacityOf(s));
}

int cookieStreamSeek(Stream *stream, int whence, int32_t offset) {
  CookieStream *s = self(stream);
  Hold hold(s->lock);
  s->error = DE_OK;
  // A closed stream has no cache to load into. A stale one goes on to seekLocked, which fails with
  // the same code.
  if (!s->cache && !s->stale) {
    s->error = DE_READ_ERROR;
    return s->error;
  }
  seekLocked(s, whence, offset);
  return s->error;
}

// Frees the cache even when the final flush fails, and returns that failure. The caller's
// reference is given up only once, as handedOut is cleared with it.
int cookieStreamClose(Stream *stream) {
  CookieStream *s = self(stream);
  bool release = false;
  DeviceError rc;
  {
    Hold hold(s->lock);
    s->error = DE_OK;
    if (s->cache) {
      flushLocked(s);
      std::free(s->cache);
      s->cache = nullptr;
      s->cacheCapacity = 0;
    }
    release = s->handedOut;
    s->handedOut = false;
    rc = s->error;
  }
  // Done outside the lock's scope because this may free the stream and its lock; for the same
  // reason the result was copied to rc first.
  if (release) cookieStreamRelease(s);
  return rc;
}

CookieStream *cookieStreamInitialize(DeviceSession *session, StreamContainer *container) {
  auto *s = new CookieStream{};
  s->stream = {cookieStreamGetError, cookieStreamRead, cookieStreamWrite, cookieStreamFlush,
               cookieStreamTell,     cookieStreamSize, cookieStreamSeek,  cookieStreamClose};
  s->lock = lmutexCreate();
  s->session = session;
  s->container = container;
  s->area = container->area;
  // This first reference becomes the list's once the stream is inserted.
  s->references = 1;
  return s;
}

CookieStream *cookieStreamCreateFromEntry(DeviceSession *session, StreamContainer *container,
                                          const StreamEntry &entry) {
  CookieStream *s = cookieStreamInitialize(session, container);
  if (s) s->entry = entry;
  return s;
}

// Builds a stream without a place on the area; insertLocked chooses the first page. Size only
// reserves pages, while the entry's own size stays 0 until bytes are written.
CookieStream *cookieStreamCreate(DeviceSession *session, StreamContainer *container, const char *name, uint32_t size,
                                 uint16_t flags) {
  bool unnamed = flags & STREAM_FLAG_UNNAMED;
  // A name must be given exactly when the unnamed flag is absent; both other combinations are
  // refused.
  if (unnamed == (name != nullptr)) return nullptr;
  CookieStream *s = cookieStreamInitialize(session, container);
  if (!s) return nullptr;
  if (name) std::memcpy(s->entry.name, name, strnlen(name, kStreamNameSize));
  uint32_t pageSize = pageSizeOf(container->area);
  // Rounds up to whole pages, in 64 bits so that a large size cannot wrap: 600 bytes on 256-byte
  // pages take 855 / 256 = 3 pages.
  s->entry.pageCount = static_cast<uint32_t>((static_cast<uint64_t>(size) + pageSize - 1) / pageSize);
  s->entry.flags = flags & (STREAM_FLAG_UNNAMED | STREAM_FLAG_COOKIES);
  return s;
}

// Entries with unknown flags or nonzero reserved fields stay listed and are written back
// unchanged, but opening them is refused.
bool incompatible(const StreamEntry &e) {
  return (e.flags & ~(STREAM_FLAG_UNNAMED | STREAM_FLAG_COOKIES)) || e.reserved0 || e.reserved1 || e.reserved2;
}

// Places a stream in the first gap that is large enough, with the container's lock held by the
// caller. Only memory changes; the directory reaches the area with a later streamContainerWrite.
CookieStream *insertLocked(StreamContainer *c, DeviceSession *session, const char *name, uint32_t size,
                           uint16_t flags) {
  uint32_t capacity = streamContainerCapacity(c);
  if (size > capacity) {
    CORE_INFO("Cannot create a stream of %u bytes on a hidden area of %u bytes", size, capacity);
    return nullptr;
  }
  if (listCount(c->streams) >= maxStreams(c)) {
    CORE_INFO("Cannot create a new stream when %u have already been created", maxStreams(c));
    return nullptr;
  }
  CookieStream *s = cookieStreamCreate(session, c, name, size, flags);
  if (!s) return nullptr;
  if (!c->streams) {
    s->entry.firstPage = kDirectoryPages;
  } else {
    // Gaps are whole pages, so comparing bytes is enough: a size of 600 with 256-byte pages passes
    // over a gap of 512 and takes one of 768, which holds its 3 pages.
    const ListNode *at = c->streams;
    while (at && streamContainerGapAfter(c, at) < size) at = at->next;
    if (!at) {
      CORE_INFO("Could not find a gap for a stream of %u bytes", size);
      cookieStreamFree(s);
      return nullptr;
    }
    const auto *before = static_cast<const CookieStream *>(at->data);
    s->entry.firstPage = before->entry.firstPage + before->entry.pageCount;
  }
  insertSorted(c, s);
  return s;
}

// The streams of the list, each retained; release each with cookieStreamRelease.
std::vector<CookieStream *> retainStreams(StreamContainer *c) {
  // The references let callers lock each stream after the container's lock is gone, which the lock
  // order demands, without the stream being freed meanwhile.
  std::vector<CookieStream *> held;
  Hold hold(c->lock);
  for (ListNode *n = c->streams; n; n = n->next) {
    auto *s = static_cast<CookieStream *>(n->data);
    cookieStreamRetain(s);
    held.push_back(s);
  }
  return held;
}

// Writes the pending bytes of every open stream (and so the directory that lists them).
void flushStreams(StreamContainer *c) {
  for (CookieStream *s : retainStreams(c)) {
    {
      Hold hold(s->lock);
      if (s->cache) flushLocked(s);
    }
    cookieStreamRelease(s);
  }
}

// Flushes and closes every stream of the list and empties it; streams still handed out stay
// valid but stale until their Close.
void dropStreams(StreamContainer *c) {
  // Must come before the streams are marked stale, because flushLocked refuses stale streams and
  // their pending bytes would be lost.
  flushStreams(c);
  std::vector<CookieStream *> held = retainStreams(c);
  ListNode *old;
  {
    Hold hold(c->lock);
    old = c->streams;
    c->streams = nullptr;
  }
  for (CookieStream *s : held) {
    // Taking the stream's lock waits for a running operation to end, so the cache and container
    // pointer do not vanish under it.
    Hold hold(s->lock);
    std::free(s->cache);
    s->cache = nullptr;
    s->cacheCapacity = 0;
    s->stale = true;
    s->container = nullptr;
  }
  for (ListNode *n = old; n; n = n->next) cookieStreamRelease(static_cast<CookieStream *>(n->data));
  listRelease(old, nullptr);
  for (CookieStream *s : held) cookieStreamRelease(s);
}

}  // namespace

// Entries are 32 little-endian bytes: the name at 0, then first page, page count and size at 8, 12
// and 16, flags at 20 and the reserved fields from 22. streamEntryStore must keep the same
// offsets.
void streamEntryLoad(StreamEntry *e, const uint8_t *b) {
  std::memcpy(e->name, b, kStreamNameSize);
  e->firstPage = loadLE32(b + 8);
  e->pageCount = loadLE32(b + 12);
  e->size = loadLE32(b + 16);
  e->flags = loadLE16(b + 20);
  e->reserved0 = loadLE16(b + 22);
  e->reserved1 = loadLE32(b + 24);
  e->reserved2 = loadLE32(b + 28);
}

void streamEntryStore(const StreamEntry *e, uint8_t *b) {
  std::memcpy(b, e->name, kStreamNameSize);
  storeLE32(b + 8, e->firstPage);
  storeLE32(b + 12, e->pageCount);
  storeLE32(b + 16, e->size);
  storeLE16(b + 20, e->flags);
  storeLE16(b + 22, e->reserved0);
  storeLE32(b + 24, e->reserved1);
  storeLE32(b + 28, e->reserved2);
}

void streamContainerInitialize(StreamContainer *container) {
  container->lock = lmutexCreate();
  container->streams = nullptr;
}

StreamContainer *streamContainerCreateFromArea(HiddenArea *area) {
  CORE_CHECK(area, nullptr);
  // The directory pages have to exist, because streamContainerCapacity subtracts them from the
  // page count without a check. The area is borrowed and not freed with the container.
  if (pageCountOf(area) < kDirectoryPages || pageSizeOf(area) < kStreamEntrySize) {
    CORE_ERROR("Hidden area of %u pages of %u bytes cannot hold a stream directory", pageCountOf(area),
               pageSizeOf(area));
    return nullptr;
  }
  auto *c = static_cast<StreamContainer *>(std::calloc(1, sizeof(StreamContainer)));
  if (!c) return nullptr;
  streamContainerInitialize(c);
  c->area = area;
  return c;
}

// Replaces the list with the streams in the stored directory. Streams that are handed out become
// stale, and their holders must still close them.
DeviceError streamContainerRead(StreamContainer *c, DeviceSession *session) {
  CORE_CHECK(c, DE_INVALID_ARGUMENT);
  uint32_t pageSize = pageSizeOf(c->area);
  std::vector<uint8_t> directory(static_cast<size_t>(kDirectoryPages) * pageSize);
  // Stores pending bytes and the sizes they changed before the directory is read; otherwise the
  // rebuilt list would carry the old sizes.
  flushStreams(c);
  {
    Hold hold(c->lock);
    DeviceError rc = c->area->Read(c->area, directory.data(), 0, kDirectoryPages);
    // Returning before dropStreams keeps the present list usable when the directory cannot be
    // read.
    if (rc != DE_OK) return rc;
  }
  dropStreams(c);
  Hold hold(c->lock);
  for (uint32_t i = 0; i < maxStreams(c); ++i) {
    const uint8_t *bytes = directory.data() + static_cast<size_t>(i) * kStreamEntrySize;
    // The first invalid entry ends the directory. Unused entries are written as zeros, and a first
    // page of 0 is invalid.
    if (!streamContainerEntryIsValid(c, bytes)) break;
    StreamEntry entry;
    streamEntryLoad(&entry, bytes);
    if (CookieStream *s = cookieStreamCreateFromEntry(session, c, entry)) insertSorted(c, s);
  }
  return DE_OK;
}

// Rewrites the whole directory from the list, packed without holes and zero-filled behind the last
// entry. It may be called with the container's lock already held, as the delete path does, so that
// lock must be re-entrant.
DeviceError streamContainerWrite(StreamContainer *c) {
  CORE_CHECK(c, DE_INVALID_ARGUMENT);
  Hold hold(c->lock);
  uint32_t pageSize = pageSizeOf(c->area);
  std::vector<uint8_t> directory(static_cast<size_t>(kDirectoryPages) * pageSize);
  size_t at = 0;
  for (ListNode *n = c->streams; n && at + kStreamEntrySize <= directory.size(); n = n->next) {
    const auto *s = static_cast<const CookieStream *>(n->data);
    // An entry with an empty name and no unnamed flag is invalid to the reader and would hide the
    // entries after it, so it is left out.
    if (s->entry.name[0] == '\0' && !(s->entry.flags & STREAM_FLAG_UNNAMED)) continue;
    streamEntryStore(&s->entry, directory.data() + at);
    at += kStreamEntrySize;
  }
  return c->area->Write(c->area, directory.data(), 0, kDirectoryPages);
}

uint32_t streamContainerCapacity(const StreamContainer *c) {
  return pageSizeOf(c->area) * (pageCountOf(c->area) - kDirectoryPages);
}

// Free bytes between a stream and its successor, or the area's end for the last one. Overlapping
// entries give a negative distance, which becomes 0: pages 2 to 4 followed by a stream at page 4
// count as -1 page.
uint32_t streamContainerGapAfter(const StreamContainer *c, const ListNode *node) {
  const auto *s = static_cast<const CookieStream *>(node->data);
  int64_t next = node->next ? static_cast<const CookieStream *>(node->next->data)->entry.firstPage
                            : static_cast<int64_t>(pageCountOf(c->area));
  int64_t pages = next - s->entry.firstPage - static_cast<int64_t>(s->entry.pageCount);
  return static_cast<uint32_t>(std::clamp<int64_t>(pages * pageSizeOf(c->area), 0, UINT32_MAX));
}

// Gives the largest size a single new stream can have. Space in front of the first stream is not
// counted, just as insertLocked does not use it.
DeviceError streamContainerSizeGetMax(StreamContainer *c, uint32_t *size) {
  CORE_CHECK(c, DE_INVALID_ARGUMENT);
  CORE_CHECK(size, DE_INVALID_ARGUMENT);
  Hold hold(c->lock);
  if (!c->streams) {
    *size = streamContainerCapacity(c);
    return DE_OK;
  }
  uint32_t largest = 0;
  for (const ListNode *n = c->streams; n; n = n->next) largest = std::max(largest, streamContainerGapAfter(c, n));
  *size = largest;
  return DE_OK;
}

// The returned stream belongs to the list and carries no reference for the caller.
CookieStream *streamContainerInsertStream(StreamContainer *c, DeviceSession *session, const char *name, uint32_t size,
                                          uint16_t flags) {
  CORE_CHECK(c, nullptr);
  Hold hold(c->lock);
  return insertLocked(c, session, name, size, flags);
}

// Opens the named stream or, with a nonzero size, creates it when absent. Size is ignored for an
// existing stream. A stream can be open only once at a time; a second open gets DE_ACCESS_DENIED
// until Close.
DeviceError streamContainerOpenStream(StreamContainer *c, DeviceSession *session, Stream **stream, const wchar_t *name,
                                      uint32_t size) {
  CORE_CHECK(c, DE_INVALID_ARGUMENT);
  CORE_CHECK(stream, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  char utf8[kStreamNameSize + 1];
  if (!wcharToUTF8(utf8, sizeof utf8, name)) return DE_NOT_FOUND;
  CookieStream *s;
  {
    Hold hold(c->lock);
    s = findByName(c, utf8);
    if (!s) {
      if (size == 0) return DE_INVALID_ARGUMENT;
      if (!nameIsValid(utf8)) return DE_INVALID_ARGUMENT;
      s = insertLocked(c, session, utf8, size, 0);
      if (!s) return DE_BUFFER_TOO_SMALL;
    }
    // Keeps the stream alive between the two locks, since the container's lock must be dropped
    // before the stream's is taken. On success this reference passes to the caller and Close
    // releases it.
    cookieStreamRetain(s);
  }
  if (incompatible(s->entry)) {
    CORE_INFO("Incompatible cookie stream found: %s", utf8);
    cookieStreamRelease(s);
    return DE_ERROR;
  }
  DeviceError refused = DE_OK;
  {
    Hold hold(s->lock);
    if (s->handedOut || s->stale) {
      refused = s->stale ? DE_NOT_FOUND : DE_ACCESS_DENIED;
    } else {
      s->cacheCapacity = pageSizeOf(s->area) * pageLimitOf(s->area);
      s->cache = static_cast<uint8_t *>(std::calloc(1, s->cacheCapacity));
      if (!s->cache) {
        s->cacheCapacity = 0;
        refused = DE_ERROR;
      } else {
        s->dirtyStart = s->dirtyLength = 0;
        // Puts the window behind every valid position, so the seek below has to load the first
        // pages. The result of that load is only recorded in the stream's error.
        s->windowStart = capacityOf(s);
        s->handedOut = true;
        s->error = DE_OK;
        seekLocked(s, -1, 0);
      }
    }
  }
  if (refused != DE_OK) {
    cookieStreamRelease(s);
    return refused;
  }
  *stream = &s->stream;
  return DE_OK;
}

// Removes the directory entry only; the stream's pages keep their bytes until they are reused. An
// open stream is refused.
DeviceError streamContainerDeleteStream(StreamContainer *c, const wchar_t *name) {
  CORE_CHECK(c, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  char utf8[kStreamNameSize + 1];
  if (!wcharToUTF8(utf8, sizeof utf8, name)) {
    CORE_INFO("Stream name is too long: %ls", name);
    return DE_NOT_FOUND;
  }
  CookieStream *s;
  {
    Hold hold(c->lock);
    s = findByName(c, utf8);
    if (!s) return DE_NOT_FOUND;
    cookieStreamRetain(s);
  }
  DeviceError rc;
  bool removed = false;
  {
    Hold stream(s->lock);
    if (s->handedOut) {
      rc = DE_ACCESS_DENIED;
    } else {
      Hold container(c->lock);
      // Checked again under both locks, because another thread may have deleted or dropped the
      // stream since the lookup.
      removed = !s->stale && unlink(c, s);
      if (removed) {
        s->stale = true;
        s->container = nullptr;
        rc = streamContainerWrite(c);
      } else {
        rc = DE_NOT_FOUND;
      }
    }
  }
  // Two references end here: the list's, if the stream was unlinked, and the one taken by the
  // lookup.
  if (removed) cookieStreamRelease(s);
  cookieStreamRelease(s);
  return rc;
}

// Accepts an entry whose stored size and page run both end within the area. The sums are 64-bit,
// so huge fields cannot wrap into range.
bool streamContainerEntryIsValid(const StreamContainer *c, const uint8_t *bytes) {
  StreamEntry e;
  streamEntryLoad(&e, bytes);
  uint64_t pageSize = pageSizeOf(c->area);
  uint64_t pages = pageCountOf(c->area);
  if (e.firstPage == 0) return false;
  if ((e.size + pageSize - 1) / pageSize + e.firstPage > pages) return false;
  if (static_cast<uint64_t>(e.firstPage) + e.pageCount > pages) return false;
  bool ended = false;
  for (uint32_t i = 0; i < kStreamNameSize; ++i) {
    char ch = e.name[i];
    if (ch == '\0') {
      if (i == 0 && !(e.flags & STREAM_FLAG_UNNAMED)) return false;
      ended = true;
    } else if (ended || !nameCharIsValid(ch)) {
      return false;
    }
  }
  return true;
}

// Leaves an empty container with its lock and area, which streamContainerRead can fill again.
void streamContainerFreeData(StreamContainer *c) {
  if (c) dropStreams(c);
}

void streamContainerFree(StreamContainer *c) {
  if (!c) return;
  dropStreams(c);
  lmutexFree(c->lock);
  std::free(c);
}

// The new list borrows its streams without retaining them, so they are good only while the
// container still lists them.
ListNode *streamContainerCookieStreams(StreamContainer *c) {
  Hold hold(c->lock);
  ListNode *out = nullptr;
  for (ListNode *n = c->streams; n; n = n->next)
    if (static_cast<CookieStream *>(n->data)->entry.flags & STREAM_FLAG_COOKIES) out = listAppend(out, n->data);
  return out;
}

HiddenArea *cookieStreamArea(const CookieStream *stream) { return stream->area; }
uint32_t cookieStreamFirstPage(const CookieStream *stream) { return stream->entry.firstPage; }
uint32_t cookieStreamPageCount(const CookieStream *stream) { return stream->entry.pageCount; }
