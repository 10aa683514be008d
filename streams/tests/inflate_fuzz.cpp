// The zlib streams on hostile bytes. Byte 0: bit 0 set, the rest is plain data that is compressed
// by the deflating stream and must come back unchanged from the inflating one; clear, the rest is
// zlib data read by the inflating stream. Bits 1-7 choose the size of each read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streams/adapters.h"
#include "streams/stream.h"

namespace {

// Everything the stream gives, read count bytes at a time, at most limit bytes.
std::vector<uint8_t> readAll(Stream *s, uint32_t count, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(count);
  while (out.size() < limit) {
    uint32_t n = s->Read(s, buffer.data(), count);
    if (n == 0) break;
    if (n > count) abort();
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  s->GetError(s);
  s->Tell(s);
  return out;
}

Stream *memoryOf(const uint8_t *data, size_t size) {
  void *copy = std::malloc(size ? size : 1);
  if (!copy) return nullptr;
  if (size) std::memcpy(copy, data, size);
  Stream *s = memoryStreamOpen(copy, uint32_t(size), 1);
  if (!s) std::free(copy);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint32_t count = uint32_t(data[0] >> 1) * 37 + 1;
  Stream *source = memoryOf(data + 1, size - 1);
  if (!source) return 0;
  if (!(data[0] & 1)) {
    Stream *inflater = zstreamInflaterOpen(source);
    if (!inflater) {
      source->Close(source);
      return 0;
    }
    readAll(inflater, count, 8u << 20);
    inflater->Close(inflater);
    return 0;
  }
  Stream *deflater = zstreamDeflaterOpen(source);
  if (!deflater) {
    source->Close(source);
    return 0;
  }
  std::vector<uint8_t> packed = readAll(deflater, count, 1u << 20);
  const bool complete = deflater->GetError(deflater) == 0;
  deflater->Close(deflater);
  Stream *again = memoryOf(packed.data(), packed.size());
  if (!again) return 0;
  Stream *inflater = zstreamInflaterOpen(again);
  if (!inflater) {
    again->Close(again);
    return 0;
  }
  std::vector<uint8_t> back = readAll(inflater, count, size);
  const bool clean = inflater->GetError(inflater) == 0;
  inflater->Close(inflater);
  // The round trip must give the data back.
  if (complete && clean && (back.size() != size - 1 || (size > 1 && std::memcmp(back.data(), data + 1, size - 1))))
    abort();
  return 0;
}
