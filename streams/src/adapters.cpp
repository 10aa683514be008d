// Data pipes and zlib streams.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/thread.h"
#include "stream_kind.h"
#include "streams/adapters.h"

namespace {

const uint32_t kPumpChunk = 1024;
const uint32_t kZlibBuffer = 16384;

struct Pump {
  FILE *readEnd;
  FILE *writeEnd;
  int writer;  // 0: source stream to pipe, 1: pipe to target stream
  Stream *stream;
};

int pumpThread(void *argument) {
  auto *pump = static_cast<Pump *>(argument);
  // A reader that closed its handle early makes the pipe write fail
  // (EPIPE) instead of ending the process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  unsigned char chunk[kPumpChunk];
  Stream *s = pump->stream;
  for (;;) {
    uint32_t n;
    if (!pump->writer) {
      n = s->Read(s, chunk, kPumpChunk);
      if (n == 0 || s->GetError(s) != 0) break;
      if (std::fwrite(chunk, 1, n, pump->writeEnd) < n || std::ferror(pump->writeEnd)) break;
    } else {
      n = uint32_t(std::fread(chunk, 1, kPumpChunk, pump->readEnd));
      uint32_t written = n ? s->Write(s, chunk, n) : 0;
      if (written < n || std::ferror(pump->readEnd) || s->GetError(s) != 0) break;
    }
    if (n < kPumpChunk) break;
  }
  s->Close(s);
  std::fclose(pump->writer ? pump->readEnd : pump->writeEnd);
  delete pump;
  return 0;
}

// The caller's end of a writer pipe writes with send and MSG_NOSIGNAL: once the pump has stopped,
// a write fails with EPIPE instead of raising SIGPIPE, which would end the caller's process.
ssize_t socketWrite(void *cookie, const char *data, size_t size) {
  const int fd = int(reinterpret_cast<intptr_t>(cookie));
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) errno = EPIPE;  // a reader gone with bytes unread, as on a pipe
    if (n < 0) return done ? ssize_t(done) : -1;
    done += size_t(n);
  }
  return ssize_t(done);
}

int socketClose(void *cookie) { return close(int(reinterpret_cast<intptr_t>(cookie))); }

FILE *socketWriteEnd(int fd) {
  cookie_io_functions_t io{};
  io.write = socketWrite;
  io.close = socketClose;
  return fopencookie(reinterpret_cast<void *>(intptr_t(fd)), "wb", io);
}

FILE *startPump(Stream *stream, int writer) {
  if (!stream) return nullptr;
  int fds[2];
  if ((writer ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC)) != 0) return nullptr;
  FILE *readEnd = fdopen(fds[0], "rb");
  FILE *writeEnd = readEnd ? (writer ? socketWriteEnd(fds[1]) : fdopen(fds[1], "wb")) : nullptr;
  auto *pump = writeEnd ? new (std::nothrow) Pump{readEnd, writeEnd, writer, stream} : nullptr;
  if (!pump || !threadRun(pumpThread, pump)) {
    delete pump;
    if (readEnd)
      std::fclose(readEnd);
    else
      close(fds[0]);
    if (writeEnd)
      std::fclose(writeEnd);
    else
      close(fds[1]);
    return nullptr;
  }
  return writer ? writeEnd : readEnd;
}

struct ZStream {
  Stream ops;
  Stream *source;
  int zlibError;
  int compress;
  unsigned char input[kZlibBuffer];
  unsigned char output[kZlibBuffer];
  uint32_t readPosition;
  z_stream z;
  bool fed;        // the source has given bytes
  bool finishing;  // the source has ended: every later call finishes
  bool ended;      // zlib reached the end of its stream
};

struct ZKind : streams::Kind<ZKind, ZStream> {
  static int GetError(Stream *s) {
    ZStream *z = self(s);
    return z->zlibError ? z->zlibError : z->source->GetError(z->source);
  }
  static uint32_t Read(Stream *s, void *buffer, uint32_t count) {
    ZStream *z = self(s);
    auto *out = static_cast<unsigned char *>(buffer);
    uint32_t copied = 0;
    while (copied < count) {
      uint32_t produced = kZlibBuffer - z->z.avail_out;
      if (z->readPosition < produced) {
        uint32_t n = std::min(count - copied, produced - z->readPosition);
        std::memcpy(out + copied, z->output + z->readPosition, n);
        z->readPosition += n;
        copied += n;
        continue;
      }
      if (z->ended || z->zlibError) break;
      int flush = z->finishing ? Z_FINISH : Z_NO_FLUSH;
      if (z->z.avail_in == 0 && !z->finishing) {
        uint32_t n = z->source->Read(z->source, z->input, kZlibBuffer);
        if (z->source->GetError(z->source) != 0) break;
        // An empty source gives nothing at all, not even a header.
        if (n == 0 && !z->fed) break;
        z->fed = true;
        z->z.next_in = z->input;
        z->z.avail_in = n;
        if (n < kZlibBuffer) z->finishing = true;
        flush = z->finishing ? Z_FINISH : Z_NO_FLUSH;
      }
      z->z.next_out = z->output;
      z->z.avail_out = kZlibBuffer;
      z->readPosition = 0;
      uInt before = z->z.avail_in;
      int rc = z->compress ? deflate(&z->z, flush) : inflate(&z->z, flush);
      bool progress = z->z.avail_out < kZlibBuffer || z->z.avail_in < before;
      if (rc == Z_STREAM_END) {
        z->ended = true;
      } else if (rc == Z_NEED_DICT) {
        z->zlibError = Z_DATA_ERROR;  // no dictionary is ever given
      } else if (rc == Z_BUF_ERROR) {
        // No progress with all input given: the data ends early.
        if (!progress && z->finishing) z->zlibError = Z_DATA_ERROR;
      } else if (rc < 0) {
        z->zlibError = rc;
      }
    }
    return copied;
  }
  static uint32_t Write(Stream *, const void *, uint32_t) { return 0; }
  static int Flush(Stream *) { return 0; }
  static int32_t Tell(Stream *s) { return self(s)->source->Tell(self(s)->source); }
  static int32_t Size(Stream *) { return 0; }
  static int Seek(Stream *, int, int32_t) { return 0; }
  static int Close(Stream *s) {
    ZStream *z = self(s);
    int result = z->source->Close(z->source);
    if (z->compress)
      deflateEnd(&z->z);
    else
      inflateEnd(&z->z);
    delete z;
    return result;
  }
};

Stream *openZ(Stream *source, int compress) {
  if (!source) return nullptr;
  ZStream *z = ZKind::make();
  if (!z) return nullptr;
  z->source = source;
  z->compress = compress;
  z->z.avail_out = kZlibBuffer;
  int rc = compress ? deflateInit(&z->z, 9) : inflateInit(&z->z);
  if (rc != Z_OK) {
    delete z;
    return nullptr;
  }
  return &z->ops;
}

}  // namespace

extern "C" {

FILE *dataStreamCreateReader(Stream *source) { return startPump(source, 0); }

FILE *dataStreamCreateWriter(Stream *target) { return startPump(target, 1); }

Stream *zstreamDeflaterOpen(Stream *source) { return openZ(source, 1); }

Stream *zstreamInflaterOpen(Stream *source) { return openZ(source, 0); }

}  // extern "C"
