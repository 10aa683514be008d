#pragma once
// Byte streams of the device side. Every stream begins with the same table
// of eight operations, in this order, followed by the private data of its
// kind; each operation takes the stream itself first. Other libraries build
// and call the table by position.
//
// Seek whence: negative counts from the start, 0 from the current position,
// positive from the end.
//
// A stream is used by one thread at a time.
#include <stdint.h>
#include <stdio.h>

#define STREAMS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

struct Stream {
  // 0 when the last operation succeeded, else an error code (DE_* codes or
  // the code of the underlying facility).
  int (*GetError)(Stream *stream);
  // Bytes read; fewer than count means the end of the data or an error.
  uint32_t (*Read)(Stream *stream, void *buffer, uint32_t count);
  uint32_t (*Write)(Stream *stream, const void *buffer, uint32_t count);
  int (*Flush)(Stream *stream);
  int32_t (*Tell)(Stream *stream);
  // The total size; 0 where the kind cannot tell.
  int32_t (*Size)(Stream *stream);
  // Failure shows through GetError.
  int (*Seek)(Stream *stream, int whence, int32_t offset);
  // 0 on success; frees the stream and what its kind owns.
  int (*Close)(Stream *stream);
};

// Error codes the streams of this library set.
#define STREAM_DE_ERROR 1
#define STREAM_DE_INVALID_ARGUMENT 2
#define STREAM_DE_BUFFER_TOO_SMALL 3

// A fixed-size stream over size bytes at buffer, at position 0; NULL when
// buffer is NULL. With freeOnClose non-zero, Close frees the buffer (free).
// A short Write sets error 3, a bad Seek error 2 (the position stays).
STREAMS_API Stream *memoryStreamOpen(void *buffer, uint32_t size, int freeOnClose);
// A new empty stream that grows as it is written (capacity 128 at first);
// its size is the highest position ever written. A failed growth and a bad
// Seek (logged) set error 1.
STREAMS_API Stream *bufferStreamOpen(void);
// A stream over an open standard I/O file; NULL for NULL. Its Size is
// always 0. GetError is the file's error indicator, else error 1 when the
// last Seek or Tell failed (as on a pipe). With closeOnClose non-zero, Close
// closes the file and returns the result of fclose.
STREAMS_API Stream *fileStreamOpen(FILE *file, int closeOnClose);

// Copies source into target through buffer (bufferSize bytes) and returns
// the bytes written. Stops after a read that gives nothing or leaves the
// source's error set (a short read goes on); when the target takes fewer
// bytes than were read, the source is moved back to just after the last byte
// the target took and the copy ends.
STREAMS_API uint64_t streamCopyBuffered(Stream *source, Stream *target, void *buffer, uint32_t bufferSize);
// streamCopyBuffered with a buffer of 8192 bytes of its own.
STREAMS_API uint64_t streamCopy(Stream *source, Stream *target);
// Reads the rest of stream into one new block (free it with free) starting
// with initialSize bytes of room (0: 16384). Returns 0 with *outData and
// *outLength set, the stream's error code (nothing is kept), or -1 (NULL
// arguments, no memory).
STREAMS_API int streamConsume(Stream *stream, void **outData, uint32_t *outLength, uint32_t initialSize);

#ifdef __cplusplus
}
#endif
