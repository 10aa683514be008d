/*
 * Checks the zlib streams and the data pipes against zlib itself, memory streams and the test
 * doubles. Deflating and inflating streams are pulled from the outside: a read on the outermost
 * one draws on the stream beneath, and closing it ends the whole chain. The pipe tests join a
 * stream to a FILE through a pump that runs beside the test. They therefore wait for the double's
 * close callback before looking at its counters or data, which the pump may still be changing.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "doubles.h"
#include "streams/adapters.h"

namespace {

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char &c : out) c = char(generator() & 0xFF);
  return out;
}

// The i / 13 term shifts the word order every 13 words: word 13 is (91 + 1) % 4 = 0, "alpha ",
// where the plain cycle would give 3. The last word is cut to reach the exact size.
std::string compressible(size_t size) {
  std::string out;
  static const char *const words[] = {"alpha ", "beta ", "gamma ", "delta\n"};
  for (size_t i = 0; out.size() < size; ++i) out += words[(i * 7 + i / 13) % 4];
  out.resize(size);
  return out;
}

// A memory stream over its own copy of bytes.
Stream *memoryOver(const std::string &bytes) {
  // The extra byte keeps the request above zero, since malloc(0) may return null and a memory
  // stream does not open over a null block.
  void *copy = std::malloc(bytes.size() + 1);
  std::memcpy(copy, bytes.data(), bytes.size());
  return memoryStreamOpen(copy, uint32_t(bytes.size()), 1);
}

// Takes the first short read as the end, so it suits only streams that fill each piece until their
// data runs out. When the total is a multiple of piece, one more read returning 0 ends the loop.
std::string readAll(Stream *s, uint32_t piece) {
  std::string out, chunk(piece, '\0');
  for (;;) {
    uint32_t n = s->Read(s, chunk.data(), piece);
    out.append(chunk, 0, n);
    if (n < piece) return out;
  }
}

std::string zlibUncompress(const std::string &data, size_t size) {
  // One spare byte makes output that is too long visible: a single extra byte changes the length,
  // and more than that makes uncompress fail and gives the marker text.
  std::string out(size + 1, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(data.data()),
                 data.size()) != Z_OK)
    return "<not zlib data>";
  out.resize(length);
  return out;
}

// Level 6 gives a header other than the 78 DA our deflater writes, so the inflater is also tried
// on a form it did not get from its partner.
std::string zlibCompress(const std::string &data) {
  std::string out(compressBound(data.size()), '\0');
  uLongf length = out.size();
  compress2(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(data.data()), data.size(),
            6);
  out.resize(length);
  return out;
}

std::string deflated(const std::string &data) {
  Stream *z = zstreamDeflaterOpen(memoryOver(data));
  std::string out = readAll(z, 65536);
  EXPECT_EQ(z->GetError(z), 0);
  z->Close(z);
  return out;
}

TEST(ZStream, InflatingTheDeflatedFormGivesTheDataBack) {
  for (size_t size : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(1) << 20}) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(testing::Message() << size << (random ? " random" : " compressible"));
      std::string data = random ? randomBytes(size, unsigned(size)) : compressible(size);
      std::string packed = deflated(data);
      // An empty source deflates to nothing, while zlibCompress of no data still gives a complete
      // small zlib stream. The inflater must turn both into empty output.
      if (size == 0) {
        EXPECT_TRUE(packed.empty());  // not even a header
      } else {
        ASSERT_GE(packed.size(), 2u);
        EXPECT_EQ(packed.substr(0, 2), "\x78\xDA");
        EXPECT_EQ(zlibUncompress(packed, size), data);  // zlib itself agrees
      }
      for (const std::string &input : {packed, zlibCompress(data)}) {
        // Seven does not divide 16384, so reads straddle that size, while 65536 goes exactly 16
        // times into the largest one, whose end shows only as a further read of 0.
        for (uint32_t piece : {1u, 7u, 65536u}) {
          if (piece == 1 && size > 16385) continue;  // the smaller sizes cover single bytes
          SCOPED_TRACE(piece);
          Stream *z = zstreamInflaterOpen(memoryOver(input));
          EXPECT_EQ(readAll(z, piece), data);
          EXPECT_EQ(z->GetError(z), 0);
          z->Close(z);
        }
      }
    }
  }
}

TEST(ZStream, SmallPiecesOfALargeStreamComeOutOnceAndInOrder) {
  std::string data = compressible(size_t(1) << 20);
  // Each one-byte read may leave output waiting inside both zlib streams, so a byte lost or
  // repeated between calls would show in the comparison.
  Stream *z = zstreamInflaterOpen(zstreamDeflaterOpen(memoryOver(data)));
  EXPECT_EQ(readAll(z, 1), data);
  EXPECT_EQ(z->GetError(z), 0);
  z->Close(z);
}

TEST(ZStream, DamagedHeadersFailInsteadOfLooping) {
  std::string packed = deflated(compressible(1000));
  struct Case {
    const char *what;
    std::string bytes;
  };
  std::string checkFails = packed;
  // A zlib header read as a big-endian number must be a multiple of 31. 0x78DA is 30938 = 31 *
  // 998, so 0x78DB leaves 1 and the check fails.
  checkFails[1] = '\xDB';
  std::string truncated = packed.substr(0, packed.size() / 2);
  // The explicit length of 10 keeps the zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {"header check", checkFails},
      {"preset dictionary", std::string("\x78\xF9\x00\x00\x00\x01\x4b\x4c\x04\x00", 10)},
      {"truncated", truncated},
      {"not zlib", "plain text that is not compressed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Stream *z = zstreamInflaterOpen(memoryOver(c.bytes));
    char buffer[4096];
    uint32_t n = z->Read(z, buffer, sizeof buffer);
    // Only the truncated case has a good header and may give some bytes before it fails; the
    // others must stop at the header with no output.
    if (c.what != std::string("truncated")) {
      EXPECT_EQ(n, 0u);
    }
    // The buffer exceeds the 1000 bytes of plain data, so this one read must run into the cut.
    // Running out of input there has to count as a data error, not as a normal end.
    EXPECT_EQ(z->GetError(z), Z_DATA_ERROR);
    EXPECT_EQ(z->Read(z, buffer, sizeof buffer), 0u);
    z->Close(z);
  }
}

TEST(ZStream, TableOperations) {
  doubles::Source source(compressible(100));
  Stream *z = zstreamDeflaterOpen(source.stream());
  EXPECT_EQ(z->Write(z, "x", 1), 0u);
  EXPECT_EQ(z->Size(z), 0);
  char buffer[200];
  EXPECT_GT(z->Read(z, buffer, sizeof buffer), 0u);
  // One read drew in the whole source, so this is 100 and not the smaller number of packed bytes
  // handed out.
  EXPECT_EQ(z->Tell(z), 100);  // the source's position
  EXPECT_EQ(z->Close(z), 0);
  EXPECT_TRUE(source.closed);
  EXPECT_EQ(zstreamDeflaterOpen(nullptr), nullptr);
  EXPECT_EQ(zstreamInflaterOpen(nullptr), nullptr);
}

TEST(ZStream, SourceErrorEndsTheReadWithItsCode) {
  // Random bytes hardly shrink but stay well below 65536 here, so readAll ends on its first, short
  // read. The 5 is the double's own code, passed through in place of a zlib one.
  doubles::Source source(randomBytes(40000, 3));
  source.errorAfter = 20000;
  Stream *z = zstreamDeflaterOpen(source.stream());
  std::string out = readAll(z, 65536);
  EXPECT_EQ(z->GetError(z), 5);
  z->Close(z);
}

std::string readFile(FILE *file) {
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.append(chunk, n);
  return out;
}

TEST(DataPipe, ReaderOfExactlyOneChunkReadsOnceMoreAndEnds) {
  std::promise<void> closed;
  doubles::Source source(std::string(1024, 'k'));
  // Set before the reader exists, because the pump may close the source at any moment after that.
  source.onClose = [&] { closed.set_value(); };
  FILE *file = dataStreamCreateReader(source.stream());
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(file), std::string(1024, 'k'));
  EXPECT_TRUE(std::feof(file));
  // End of file can be seen before the pump has finished with the source, which lives on this
  // stack. Waiting also orders the pump's changes to reads before the check below.
  closed.get_future().wait();
  EXPECT_EQ(source.reads, 2);
  std::fclose(file);
}

TEST(DataPipe, ReaderEndsAfterAShortFirstChunk) {
  std::promise<void> closed;
  doubles::Source source(std::string(100, 's'));
  // The first read gives 10 bytes, less than a full chunk, and the pump takes that as the end. The
  // other 90 bytes are never asked for.
  source.perCall = 10;
  source.onClose = [&] { closed.set_value(); };
  FILE *file = dataStreamCreateReader(source.stream());
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(file), std::string(10, 's'));
  closed.get_future().wait();
  EXPECT_EQ(source.reads, 1);
  std::fclose(file);
}

TEST(DataPipe, ReaderDeliversAWholeStream) {
  std::string data = randomBytes(100000, 7);
  FILE *file = dataStreamCreateReader(memoryOver(data));
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(file), data);
  std::fclose(file);
  EXPECT_EQ(dataStreamCreateReader(nullptr), nullptr);
}

TEST(DataPipe, WriterDeliversEverythingWrittenBeforeTheClose) {
  std::promise<void> closed;
  doubles::Target target;
  target.onClose = [&] { closed.set_value(); };
  FILE *file = dataStreamCreateWriter(target.stream());
  ASSERT_TRUE(file);
  std::string data = randomBytes(5000, 9);
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  // Must come before the wait: fclose flushes what stdio still holds and ends the pipe, and only
  // then can the pump finish and close the target.
  std::fclose(file);
  closed.get_future().wait();
  EXPECT_EQ(target.data, data);
  EXPECT_EQ(dataStreamCreateWriter(nullptr), nullptr);
}

TEST(DataPipe, WritesAfterThePumpStoppedFailWithoutASignal) {
  std::promise<void> closed;
  doubles::Target target;
  target.perCall = 10;  // takes part of the first chunk: the pump stops
  target.onClose = [&] { closed.set_value(); };
  FILE *file = dataStreamCreateWriter(target.stream());
  ASSERT_TRUE(file);
  std::string data = randomBytes(4096, 3);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  // The flush pushes the bytes into the pipe; without it they could stay in the stdio buffer and
  // the pump would have nothing to stop on.
  ASSERT_EQ(std::fflush(file), 0);
  closed.get_future().wait();
  // The pump closes its end after the target; writes go on until they see it.
  bool failed = false;
  int error = 0;
  for (int i = 0; i < 100000 && !failed; ++i) {
    // Successful calls do not reset errno, so it is cleared for each attempt to be sure the value
    // comes from the one that failed.
    errno = 0;
    // fwrite alone may only fill the buffer, so the flush forces a real write. By default a write
    // to a pipe without a reader raises SIGPIPE and ends the process, so getting past this loop is
    // itself part of the test.
    failed = std::fwrite(data.data(), 1, data.size(), file) < data.size() || std::fflush(file) != 0;
    error = errno;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(error, EPIPE);
  EXPECT_NE(std::ferror(file), 0);
  std::fclose(file);
  EXPECT_EQ(target.data, data.substr(0, 10));
}

}  // namespace
