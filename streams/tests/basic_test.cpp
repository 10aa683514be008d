/*
 * Checks the memory, buffer and file streams, then the copy and consume helpers built on them. All
 * are driven through the same operation table, so the tests pin down where the kinds differ: error
 * codes, logging, growth and what Size reports. One table of seeks serves both the memory and the
 * buffer stream. Read, Write and Seek share a single position, so a test that wants back what it
 * wrote must seek first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commonlibs_test/log_capture.h"
#include "doubles.h"
#include "streams/stream.h"

using commonlibs_test::LogCapture;

namespace {

std::string text(Stream *s, uint32_t count) {
  std::string out(count, '\0');
  out.resize(s->Read(s, out.data(), count));
  return out;
}

TEST(MemoryStream, ShortWriteReportsBufferTooSmallUntilFlushed) {
  char block[10] = {};
  Stream *s = memoryStreamOpen(block, sizeof block, 0);
  ASSERT_TRUE(s);
  // Position 8 of 10 leaves room for two bytes, so the write of five is cut to "ab" and sets the
  // error, which lasts until Flush clears it.
  s->Seek(s, -1, 8);
  EXPECT_EQ(s->Write(s, "abcde", 5), 2u);
  EXPECT_EQ(s->GetError(s), 3);
  EXPECT_EQ(std::string(block + 8, 2), "ab");
  EXPECT_EQ(s->Flush(s), 0);
  EXPECT_EQ(s->GetError(s), 0);
  EXPECT_EQ(s->Tell(s), 10);
  EXPECT_EQ(s->Size(s), 10);
  EXPECT_EQ(s->Close(s), 0);
  EXPECT_EQ(memoryStreamOpen(nullptr, 1, 0), nullptr);
}

TEST(MemoryStream, ReadsAndFreesItsBlockWhenAsked) {
  char *block = static_cast<char *>(std::malloc(6));
  // Six bytes without a closing zero, so only the size given at opening stops the reads. Reaching
  // the end is not an error.
  std::memcpy(block, "stream", 6);
  Stream *s = memoryStreamOpen(block, 6, 1);
  EXPECT_EQ(text(s, 4), "stre");
  EXPECT_EQ(text(s, 4), "am");
  EXPECT_EQ(text(s, 4), "");
  EXPECT_EQ(s->GetError(s), 0);
  EXPECT_EQ(s->Close(s), 0);  // the sanitizer reports the block if it leaked
}

struct SeekCase {
  // Only the sign counts: negative is from the start, 0 from the current position, positive from
  // the end. So -5 with offset 3 lands on 3, and 7 with offset -2 lands on 10 - 2 = 8.
  int whence;
  int32_t offset;
  int64_t expected;  // -1: fails
};

// From position 4 of 10 bytes.
const SeekCase kSeeks[] = {
    {-1, 0, 0},  {-1, 10, 10}, {-1, 11, -1}, {-1, -1, -1}, {0, 6, 10}, {0, 7, -1}, {0, -4, 0},
    {0, -5, -1}, {1, 0, 10},   {1, -10, 0},  {1, -11, -1}, {1, 1, -1}, {-5, 3, 3}, {7, -2, 8},
};

TEST(MemoryStream, SeekFromStartCurrentAndEnd) {
  char block[10] = {};
  for (const SeekCase &c : kSeeks) {
    SCOPED_TRACE(testing::Message() << c.whence << "," << c.offset);
    // A new stream for each case keeps the error and position of one seek from reaching the next.
    Stream *s = memoryStreamOpen(block, sizeof block, 0);
    s->Seek(s, -1, 4);
    s->Seek(s, c.whence, c.offset);
    EXPECT_EQ(s->GetError(s), c.expected < 0 ? 2 : 0);
    // A failed seek leaves the position at 4. Both ends of the range are valid targets: 0 and 10
    // succeed, -1 and 11 fail.
    EXPECT_EQ(s->Tell(s), c.expected < 0 ? 4 : c.expected);
    s->Close(s);
  }
}

TEST(BufferStream, SeekFromStartCurrentAndEnd) {
  for (const SeekCase &c : kSeeks) {
    SCOPED_TRACE(testing::Message() << c.whence << "," << c.offset);
    LogCapture log;
    Stream *s = bufferStreamOpen();
    // Ten bytes put the end at 10, as in the memory test. Seeks are bounded by the data, not by
    // the larger capacity, so 11 must fail although the buffer has room.
    s->Write(s, "0123456789", 10);
    s->Seek(s, -1, 4);
    s->Seek(s, c.whence, c.offset);
    EXPECT_EQ(s->GetError(s), c.expected < 0 ? 1 : 0);
    EXPECT_EQ(s->Tell(s), c.expected < 0 ? 4 : c.expected);
    EXPECT_EQ(log.lines().size(), c.expected < 0 ? 1u : 0u);
    s->Close(s);
  }
}

TEST(BufferStream, BadSeeksAreLoggedWithTheirTarget) {
  LogCapture log;
  Stream *s = bufferStreamOpen();
  s->Write(s, "0123456789", 10);
  s->Seek(s, -1, 11);
  EXPECT_EQ(s->GetError(s), 1);
  EXPECT_TRUE(log.has("ERROR Seek past end of buffer: 11"));
  s->Seek(s, -1, -1);
  EXPECT_EQ(s->GetError(s), 1);
  // The log gives the computed target, and the bad seeks leave the position at 10, where the write
  // ended.
  EXPECT_TRUE(log.has("ERROR Seek to before start of buffer: -1"));
  EXPECT_EQ(s->Tell(s), 10);
  s->Close(s);
}

// The buffer stream's capacity is not visible from outside: look behind the
// table at its private data (error, buffer, capacity, data size, position).
uint32_t capacityOf(Stream *s) {
  // Must match the start of the buffer stream's real layout, field by field in order and type; a
  // change there makes this read the wrong bytes. Fields after capacity are left out because they
  // do not affect its offset.
  struct View {
    Stream ops;
    int error;
    unsigned char *buffer;
    uint32_t capacity;
  };
  return reinterpret_cast<View *>(s)->capacity;
}

TEST(BufferStream, GrowsByDoublingAboveTheEndOfItsData) {
  Stream *s = bufferStreamOpen();
  EXPECT_EQ(capacityOf(s), 128u);
  std::string block(129, 'x');
  EXPECT_EQ(s->Write(s, block.data(), 128), 128u);
  // Exactly full is not enough: capacity stays above the end of the data, so 128 bytes in 128
  // already double it. The next write ends at 128 + 129 = 257, past 256, and gives 512.
  EXPECT_EQ(capacityOf(s), 256u);
  EXPECT_EQ(s->Write(s, block.data(), 129), 129u);
  EXPECT_EQ(capacityOf(s), 512u);
  EXPECT_EQ(s->Size(s), 257);

  // Writing after a backward seek overwrites.
  s->Seek(s, -1, 1);
  s->Write(s, "AB", 2);
  s->Seek(s, -1, 0);
  EXPECT_EQ(text(s, 4), "xABx");
  EXPECT_EQ(s->Size(s), 257);
  s->Close(s);
}

TEST(BufferStream, CapacityOverflowWritesNothing) {
  Stream *s = bufferStreamOpen();
  s->Write(s, "abc", 3);
  char one = 'z';
  // A count whose end lies beyond 2^31 cannot be held; the bytes are never read.
  EXPECT_EQ(s->Write(s, &one, 0x80000000u), 0u);
  EXPECT_EQ(s->GetError(s), 1);
  // Ending exactly at 2^31 is one byte too far.
  EXPECT_EQ(s->Write(s, &one, 0x80000000u - 3), 0u);
  EXPECT_EQ(s->GetError(s), 1);
  // In 32 bits 3 + 0xFFFFFFFF wraps round to 2, which would look like a small write that fits. The
  // end has to be worked out without that wrap.
  EXPECT_EQ(s->Write(s, &one, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(s->GetError(s), 1);
  // Refused writes change neither size nor position, so the three bytes stay as they were.
  EXPECT_EQ(s->Size(s), 3);
  EXPECT_EQ(s->Tell(s), 3);
  s->Close(s);
}

TEST(FileStream, SizeIsAlwaysZero) {
  FILE *file = tmpfile();
  ASSERT_TRUE(file);
  Stream *s = fileStreamOpen(file, 1);
  EXPECT_EQ(s->Write(s, "file data", 9), 9u);
  EXPECT_EQ(s->Size(s), 0);
  EXPECT_EQ(s->Tell(s), 9);
  // Four back from the end at 9 is 5, the start of "data". C also wants a seek or flush between
  // writing and reading the same FILE, so this step cannot simply be dropped.
  s->Seek(s, 1, -4);
  EXPECT_EQ(text(s, 10), "data");
  s->Seek(s, -1, 0);
  EXPECT_EQ(text(s, 4), "file");
  // Reading "file" left the position at 4, and one further skips the space.
  s->Seek(s, 0, 1);
  EXPECT_EQ(text(s, 3), "dat");
  EXPECT_EQ(s->GetError(s), 0);
  EXPECT_EQ(s->Close(s), 0);
  EXPECT_EQ(fileStreamOpen(nullptr, 0), nullptr);
}

TEST(FileStream, ASeekOnAPipeIsReportedByGetError) {
  doubles::PipeTarget pipe;
  Stream *s = pipe.stream;
  ASSERT_TRUE(s);
  // The double keeps the read end open, so the four bytes have somewhere to go and the stream can
  // be flushed and closed without a broken pipe.
  EXPECT_EQ(s->Write(s, "data", 4), 4u);
  EXPECT_NE(s->Seek(s, 0, -4), 0);
  EXPECT_NE(s->GetError(s), 0);
  EXPECT_EQ(s->Tell(s), -1);
  EXPECT_NE(s->GetError(s), 0);
  EXPECT_EQ(s->Close(s), 0);
}

TEST(StreamCopy, TargetTakingPartOfAChunkLeavesTheSourceAfterIt) {
  char block[20];
  for (int i = 0; i < 20; ++i) block[i] = char('a' + i);
  Stream *source = memoryStreamOpen(block, sizeof block, 0);
  doubles::Target target;
  target.perCall = 5;
  EXPECT_EQ(streamCopy(source, target.stream()), 5u);
  EXPECT_EQ(target.data, "abcde");
  // However far the copy read ahead, the source must end at 5, just after the last byte the target
  // took, so that a caller can go on from there.
  EXPECT_EQ(source->Tell(source), 5);
  source->Close(source);
}

TEST(StreamCopy, CopiesEverythingThroughASmallBuffer) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Stream *source = memoryStreamOpen(data.data(), uint32_t(data.size()), 0);
  Stream *target = bufferStreamOpen();
  // 1000 bytes need 15 full buffers of 64 and a last one of 40, so both full and partial chunks
  // are covered.
  char buffer[64];
  EXPECT_EQ(streamCopyBuffered(source, target, buffer, sizeof buffer), 1000u);
  void *out = nullptr;
  uint32_t length = 0;
  // The copy leaves the target positioned after its last byte, where there would be nothing left
  // to consume.
  target->Seek(target, -1, 0);
  ASSERT_EQ(streamConsume(target, &out, &length, 7), 0);
  EXPECT_EQ(std::string(static_cast<char *>(out), length), data);
  std::free(out);
  EXPECT_EQ(streamCopyBuffered(nullptr, target, buffer, sizeof buffer), 0u);
  source->Close(source);
  target->Close(target);
}

TEST(StreamCopy, ShortReadsDoNotEndTheCopy) {
  struct Case {
    uint32_t perCall;
    size_t errorAfter;
    uint64_t copied;
  };
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
  // A read shorter than the buffer is no sign of the end; only the cases' full counts show that
  // the copy went on. In the last case the source sets its error together with byte 120, so that
  // byte must still be delivered although the error is already up.
  for (const Case &c : {Case{1, SIZE_MAX, 300}, Case{3, SIZE_MAX, 300}, Case{5, SIZE_MAX, 300}, Case{1, 120, 120}}) {
    SCOPED_TRACE(std::to_string(c.perCall) + " per read, error after " + std::to_string(c.errorAfter));
    doubles::Source source(data);
    source.perCall = c.perCall;
    source.errorAfter = c.errorAfter;
    doubles::Target target;
    char buffer[64];
    EXPECT_EQ(streamCopyBuffered(source.stream(), target.stream(), buffer, sizeof buffer), c.copied);
    EXPECT_EQ(target.data, data.substr(0, c.copied));
  }
}

TEST(StreamConsume, EmptyStreamGivesAnEmptyBlock) {
  Stream *s = bufferStreamOpen();
  void *out = nullptr;
  // Starts at 99 so that the 0 below must have been stored by the call.
  uint32_t length = 99;
  EXPECT_EQ(streamConsume(s, &out, &length, 0), 0);
  EXPECT_EQ(length, 0u);
  // Empty still gives a block, which the caller must free like any other.
  EXPECT_NE(out, nullptr);
  std::free(out);
  EXPECT_EQ(streamConsume(nullptr, &out, &length, 0), -1);
  EXPECT_EQ(streamConsume(s, nullptr, &length, 0), -1);
  s->Close(s);
}

TEST(StreamConsume, SourceErrorIsReturnedAndNothingKept) {
  doubles::Source source(std::string(100, 'q'));
  source.errorAfter = 30;
  void *out = nullptr;
  uint32_t length = 0;
  // The source's own code comes back as the result. The 30 bytes read before the error are not
  // handed over, so the caller has nothing to free.
  EXPECT_EQ(streamConsume(source.stream(), &out, &length, 16), 5);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
