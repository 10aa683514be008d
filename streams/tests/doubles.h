#pragma once
// Streams for tests. Each begins with the operation table; Close only marks
// it closed, the test owns the object.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "streams/stream.h"

namespace doubles {

// Moves *position within size bytes as Seek asks; false when it would leave them.
inline bool seekWithin(size_t *position, size_t size, int whence, int32_t offset) {
  int64_t base = whence < 0 ? 0 : whence == 0 ? int64_t(*position) : int64_t(size);
  int64_t to = base + offset;
  if (to < 0 || to > int64_t(size)) return false;
  *position = size_t(to);
  return true;
}

// A target that keeps what it is given, taking at most perCall bytes per
// Write. Seek moves within what it holds; failSeeks makes every Seek fail
// and GetError report 1 afterwards.
struct Target {
  Stream ops;
  std::string data;
  size_t position = 0;
  uint32_t perCall = UINT32_MAX;
  bool failSeeks = false;
  int error = 0;
  bool closed = false;
  int seeks = 0;
  std::function<void()> onClose;

  Target() {
    ops = Stream{
        [](Stream *s) { return self(s)->error; },
        [](Stream *, void *, uint32_t) { return uint32_t(0); },
        [](Stream *s, const void *buffer, uint32_t count) {
          Target *t = self(s);
          uint32_t n = std::min(count, t->perCall);
          if (t->position + n > t->data.size()) t->data.resize(t->position + n);
          std::memcpy(&t->data[t->position], buffer, n);
          t->position += n;
          t->error = 0;
          return n;
        },
        [](Stream *) { return 0; },
        [](Stream *s) { return int32_t(self(s)->position); },
        [](Stream *s) { return int32_t(self(s)->data.size()); },
        [](Stream *s, int whence, int32_t offset) {
          Target *t = self(s);
          ++t->seeks;
          bool moved = !t->failSeeks && seekWithin(&t->position, t->data.size(), whence, offset);
          return t->error = moved ? 0 : 1;
        },
        [](Stream *s) {
          self(s)->closed = true;
          if (self(s)->onClose) self(s)->onClose();
          return 0;
        },
    };
  }
  Stream *stream() { return &ops; }
  static Target *self(Stream *s) { return reinterpret_cast<Target *>(s); }
};

// A file stream (closing its file) over the write end of a pipe whose read end stays open, unread,
// for the object's lifetime. A pipe has no position: a seek or tell on it fails.
struct PipeTarget {
  int fds[2] = {-1, -1};
  Stream *stream = nullptr;
  PipeTarget() {
    if (pipe(fds) != 0) return;
    if (FILE *file = fdopen(fds[1], "wb")) stream = fileStreamOpen(file, 1);
  }
  ~PipeTarget() { close(fds[0]); }
  PipeTarget(const PipeTarget &) = delete;
  PipeTarget &operator=(const PipeTarget &) = delete;
};

// A source of data handed out at most perCall bytes per Read; after
// errorAfter bytes GetError reports errorCode and every Read returns 0.
struct Source {
  Stream ops;
  std::string data;
  size_t position = 0;
  uint32_t perCall = UINT32_MAX;
  size_t errorAfter = SIZE_MAX;
  int errorCode = 5;
  int error = 0;
  bool closed = false;
  int reads = 0;
  std::function<void()> onClose;

  explicit Source(std::string bytes = "") : data(std::move(bytes)) {
    ops = Stream{
        [](Stream *s) { return self(s)->error; },
        [](Stream *s, void *buffer, uint32_t count) {
          Source *t = self(s);
          ++t->reads;
          if (t->position >= t->errorAfter) {
            t->error = t->errorCode;
            return uint32_t(0);
          }
          size_t n = std::min<size_t>({count, t->perCall, t->data.size() - t->position, t->errorAfter - t->position});
          std::memcpy(buffer, t->data.data() + t->position, n);
          t->position += n;
          if (t->position >= t->errorAfter) t->error = t->errorCode;
          return uint32_t(n);
        },
        [](Stream *, const void *, uint32_t) { return uint32_t(0); },
        [](Stream *) { return 0; },
        [](Stream *s) { return int32_t(self(s)->position); },
        [](Stream *s) { return int32_t(self(s)->data.size()); },
        [](Stream *s, int whence, int32_t offset) {
          Source *t = self(s);
          return t->error = seekWithin(&t->position, t->data.size(), whence, offset) ? 0 : 1;
        },
        [](Stream *s) {
          self(s)->closed = true;
          if (self(s)->onClose) self(s)->onClose();
          return 0;
        },
    };
  }
  Stream *stream() { return &ops; }
  static Source *self(Stream *s) { return reinterpret_cast<Source *>(s); }
};

}  // namespace doubles
