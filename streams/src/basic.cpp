// Memory, buffer and file streams; copying and consuming streams.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "logging/logging.h"
#include "stream_kind.h"
#include "streams/stream.h"

namespace {

// The position a Seek asks for, in 64 bits; false when it lies before the
// start.
bool seekTarget(int whence, int32_t offset, int64_t position, int64_t end, int64_t *target) {
  // The sign of whence picks the base: negative counts from the start, zero from the current
  // position, positive from the end. With position 4 and end 10, whence 1 and offset -3 give 7.
  if (whence < 0)
    *target = offset;
  else if (whence == 0)
    *target = position + offset;
  else
    *target = end + offset;
  // The target is stored even when it is refused, which lets BufferKind::Seek log the value.
  return *target >= 0;
}

// What memory and buffer streams share: reads, flush, tell and size over a
// block whose end K::end gives.
template <typename K, typename T>
struct BlockKind : streams::Kind<K, T> {
  using streams::Kind<K, T>::self;
  static int GetError(Stream *s) { return self(s)->error; }
  // Copies what lies between position and end, so a short count near the end is normal and leaves
  // error at 0. With end 10 and position 8, a request for 5 copies 2 bytes. The subtraction cannot
  // go negative because both Seek methods refuse a target past the end.
  static uint32_t Read(Stream *s, void *buffer, uint32_t count) {
    T *t = self(s);
    uint32_t n = uint32_t(std::min<int64_t>(count, int64_t(K::end(t)) - t->position));
    if (n) std::memcpy(buffer, t->buffer + t->position, n);
    t->position += n;
    t->error = 0;
    return n;
  }
  static int Flush(Stream *s) { return self(s)->error = 0; }
  static int32_t Tell(Stream *s) {
    self(s)->error = 0;
    return int32_t(self(s)->position);
  }
  static int32_t Size(Stream *s) {
    self(s)->error = 0;
    return int32_t(K::end(self(s)));
  }
};

// A fixed block supplied by the caller. The size never changes, and position stays within [0,
// size].
struct MemoryStream {
  Stream ops;
  int error;
  unsigned char *buffer;
  uint32_t size;
  int freeOnClose;
  int64_t position;
};

struct MemoryKind : BlockKind<MemoryKind, MemoryStream> {
  // The whole block counts as data from the start, whether or not anything was written to it.
  static uint32_t end(const MemoryStream *m) { return m->size; }
  static uint32_t Write(Stream *s, const void *buffer, uint32_t count) {
    MemoryStream *m = self(s);
    // Writes what fits and reports the rest as an error. With size 10 and position 8, writing 5
    // bytes stores 2, returns 2 and sets STREAM_DE_BUFFER_TOO_SMALL.
    uint32_t n = uint32_t(std::min<int64_t>(count, int64_t(m->size) - m->position));
    if (n) std::memcpy(m->buffer + m->position, buffer, n);
    m->position += n;
    m->error = n < count ? STREAM_DE_BUFFER_TOO_SMALL : 0;
    return n;
  }
  static int Seek(Stream *s, int whence, int32_t offset) {
    MemoryStream *m = self(s);
    int64_t target = 0;
    // A negative offset from the start fails at once, as does any result
    // before the start or past the end.
    if ((whence < 0 && offset < 0) || !seekTarget(whence, offset, m->position, m->size, &target) ||
        target > int64_t(m->size))
      return m->error = STREAM_DE_INVALID_ARGUMENT;
    // Reached only for a target within [0, size]; a refused Seek leaves the position where it was.
    m->position = target;
    return m->error = 0;
  }
  static int Close(Stream *s) {
    MemoryStream *m = self(s);
    // The block goes to std::free, so a caller that sets freeOnClose must pass memory from malloc
    // or its relatives.
    if (m->freeOnClose) std::free(m->buffer);
    delete m;
    return 0;
  }
};

// A block that grows as it is written. dataSize marks the end of the written bytes and capacity
// the allocation, with position <= dataSize < capacity.
struct BufferStream {
  Stream ops;
  int error;
  unsigned char *buffer;
  uint32_t capacity;
  uint32_t dataSize;
  int64_t position;
};

struct BufferKind : BlockKind<BufferKind, BufferStream> {
  static uint32_t end(const BufferStream *b) { return b->dataSize; }
  static uint32_t Write(Stream *s, const void *buffer, uint32_t count) {
    BufferStream *b = self(s);
    int64_t end = b->position + int64_t(count);
    // Growth starts already when end equals capacity, so the block stays larger than its data.
    // Writing 128 bytes into a new 128-byte buffer grows it to 256.
    if (end >= int64_t(b->capacity)) {
      // Positions are 32-bit signed: the capacity stays at or below 2^31.
      if (end >= (int64_t(1) << 31)) return b->error = STREAM_DE_ERROR, 0;
      // Doubles until end fits: an end of 300 takes 128 to 256 and then 512. As end is below 2^31
      // here, the result is at most 2^31 and cannot wrap.
      uint32_t capacity = b->capacity;
      while (int64_t(capacity) <= end) capacity *= 2;
      // The result goes to a separate pointer because a failed realloc leaves the old block valid;
      // the stream then keeps its data and position.
      auto *grown = static_cast<unsigned char *>(std::realloc(b->buffer, capacity));
      if (!grown) return b->error = STREAM_DE_ERROR, 0;
      b->buffer = grown;
      b->capacity = capacity;
    }
    if (count) std::memcpy(b->buffer + b->position, buffer, count);
    b->position = end;
    // Overwriting earlier bytes does not shorten the data: with dataSize 10, writing 3 bytes at
    // position 2 moves position to 5 and leaves dataSize at 10.
    if (end > int64_t(b->dataSize)) b->dataSize = uint32_t(end);
    b->error = 0;
    return count;
  }
  static int Seek(Stream *s, int whence, int32_t offset) {
    BufferStream *b = self(s);
    int64_t target = 0;
    if (!seekTarget(whence, offset, b->position, b->dataSize, &target)) {
      LOG_ERROR("Seek to before start of buffer: %lld", static_cast<long long>(target));
      return b->error = STREAM_DE_ERROR;
    }
    // The limit is dataSize, not capacity, so a Read can never return allocated bytes that were
    // not written.
    if (target > int64_t(b->dataSize)) {
      LOG_ERROR("Seek past end of buffer: %lld", static_cast<long long>(target));
      return b->error = STREAM_DE_ERROR;
    }
    b->position = target;
    return b->error = 0;
  }
  static int Close(Stream *s) {
    std::free(self(s)->buffer);
    delete self(s);
    return 0;
  }
};

struct FileStream {
  Stream ops;
  FILE *file;
  int closeOnClose;
  int positionError;  // the last Seek or Tell failed (a pipe has no position), which ferror never shows
};

struct FileKind : streams::Kind<FileKind, FileStream> {
  // A stdio error comes first; otherwise the outcome of the latest Seek or Tell is given, which
  // lasts until another of them succeeds.
  static int GetError(Stream *s) {
    int error = std::ferror(self(s)->file);
    return error ? error : self(s)->positionError;
  }
  static uint32_t Read(Stream *s, void *buffer, uint32_t count) {
    return uint32_t(std::fread(buffer, 1, count, self(s)->file));
  }
  static uint32_t Write(Stream *s, const void *buffer, uint32_t count) {
    return uint32_t(std::fwrite(buffer, 1, count, self(s)->file));
  }
  static int Flush(Stream *s) { return std::fflush(self(s)->file); }
  static int32_t Tell(Stream *s) {
    long position = std::ftell(self(s)->file);
    self(s)->positionError = position < 0 ? STREAM_DE_ERROR : 0;
    return int32_t(position);
  }
  static int32_t Size(Stream *) { return 0; }
  static int Seek(Stream *s, int whence, int32_t offset) {
    // Translates the sign convention of whence into the constants fseek expects.
    int rc = std::fseek(self(s)->file, offset, whence < 0 ? SEEK_SET : whence == 0 ? SEEK_CUR : SEEK_END);
    self(s)->positionError = rc != 0 ? STREAM_DE_ERROR : 0;
    return rc;
  }
  static int Close(Stream *s) {
    FileStream *f = self(s);
    // A file that is not closed here stays open for its owner. The record is deleted even when
    // fclose fails, and that failure is returned.
    int result = f->closeOnClose ? std::fclose(f->file) : 0;
    delete f;
    return result;
  }
};

}  // namespace

extern "C" {

// The block is used in place, so it must outlive the stream. When this returns null the block is
// not freed, whatever freeOnClose says.
Stream *memoryStreamOpen(void *buffer, uint32_t size, int freeOnClose) {
  if (!buffer) return nullptr;
  MemoryStream *m = MemoryKind::make();
  if (!m) return nullptr;
  m->buffer = static_cast<unsigned char *>(buffer);
  m->size = size;
  m->freeOnClose = freeOnClose;
  return &m->ops;
}

Stream *bufferStreamOpen(void) {
  BufferStream *b = BufferKind::make();
  if (!b) return nullptr;
  // The starting capacity must not be zero, since Write grows it by doubling.
  b->capacity = 128;
  b->buffer = static_cast<unsigned char *>(std::malloc(b->capacity));
  if (!b->buffer) {
    delete b;
    return nullptr;
  }
  return &b->ops;
}

Stream *fileStreamOpen(FILE *file, int closeOnClose) {
  if (!file) return nullptr;
  FileStream *f = FileKind::make();
  if (!f) return nullptr;
  f->file = file;
  f->closeOnClose = closeOnClose;
  return &f->ops;
}

// Copies until the source gives nothing, the source reports an error or the target takes less than
// it was given. The result counts bytes written, not bytes read.
uint64_t streamCopyBuffered(Stream *source, Stream *target, void *buffer, uint32_t bufferSize) {
  uint64_t total = 0;
  for (;;) {
    uint32_t read = source ? source->Read(source, buffer, bufferSize) : 0;
    uint32_t written = target && read ? target->Write(target, buffer, read) : 0;
    total += written;
    if (written < read) {
      // Moves the source back over what the target did not take. If 100 bytes were read and 60
      // written, the offset is -40, so the source stands just after the last byte copied.
      source->Seek(source, 0, int32_t(int64_t(written) - int64_t(read)));
      return total;
    }
    // A short read is not the end of the data: only an empty or failed one is.
    if (read == 0 || source->GetError(source) != 0) return total;
  }
}

uint64_t streamCopy(Stream *source, Stream *target) {
  unsigned char buffer[8192];
  return streamCopyBuffered(source, target, buffer, sizeof buffer);
}

// Gathers the stream into one malloc block that the caller must free. On failure the outputs are
// left untouched; the stream is not closed in either case.
int streamConsume(Stream *stream, void **outData, uint32_t *outLength, uint32_t initialSize) {
  if (!stream || !outData || !outLength) return -1;
  uint32_t capacity = initialSize ? initialSize : 16384;
  auto *block = static_cast<unsigned char *>(std::malloc(capacity));
  if (!block) return -1;
  uint32_t used = 0;
  for (;;) {
    uint32_t asked = capacity - used;
    uint32_t n = stream->Read(stream, block + used, asked);
    // The stream is asked for its error before the bytes are counted, so a failed read discards
    // the whole block and passes on the stream's error code.
    if (int error = stream->GetError(stream)) {
      std::free(block);
      return error;
    }
    used += n;
    if (n < asked) {
      *outData = block;
      *outLength = used;
      return 0;
    }
    // Doubling a larger capacity would wrap the 32-bit count; 2147483647 is the last value that
    // still doubles.
    if (capacity > UINT32_MAX / 2) {
      std::free(block);
      return -1;
    }
    auto *grown = static_cast<unsigned char *>(std::realloc(block, size_t(capacity) * 2));
    // A failed realloc keeps the old block allocated, so it has to be freed here.
    if (!grown) {
      std::free(block);
      return -1;
    }
    block = grown;
    capacity *= 2;
  }
}

}  // extern "C"
