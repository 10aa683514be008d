// The stream container of a normal hidden area and its stream objects.
#include "cookie_stream.h"
#include "cookie_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Checks how a stream container divides a hidden area into named streams, using an area in memory
// whose transfers are logged and can be made to fail. Tests load a container, open streams by
// name, work them through their function pointers and compare result codes, logged transfers and
// raw pages. Pages 0 and 1 hold the directory, and streams start at page 2. Written bytes are held
// back until Flush, Close or another read of the directory stores them, so a test that inspects
// pages has to do one of these first.
struct StreamContainerDeleter {
  void operator()(StreamContainer *c) const { streamContainerFree(c); }
};
using StreamContainerPtr = std::unique_ptr<StreamContainer, StreamContainerDeleter>;

// A directory entry as the device stores it.
Bytes entry(const std::string &name, uint32_t first, uint32_t pages, uint32_t size, uint16_t flags = 0) {
  // The entry starts as zeros, so a short name is padded with NULs up to offset 8. A name may have
  // 8 bytes at most, because a ninth would land in the first-page field and be overwritten by the
  // next store.
  Bytes e(32, 0);
  std::copy(name.begin(), name.end(), e.begin());
  storeLE32(e.data() + 8, first);
  storeLE32(e.data() + 12, pages);
  storeLE32(e.data() + 16, size);
  storeLE16(e.data() + 20, flags);
  return e;
}

// The area has 100 pages, of which the directory takes 2, leaving 98 for streams. As members, the
// session and the area outlive the containers that the tests hold in local variables.
class StreamContainerTest : public ::testing::Test {
 protected:
  StreamContainerPtr load() {
    StreamContainerPtr c(streamContainerCreateFromArea(area_.area()));
    EXPECT_EQ(streamContainerRead(c.get(), session_.get()), DE_OK);
    return c;
  }
  // Lays the entries end to end and pads them with zeros to the 1024 bytes of the two directory
  // pages. That is room for 32 entries of 32 bytes; further ones would be cut off. A container
  // sees the change only when it reads the directory afterwards.
  void setDirectory(const std::vector<Bytes> &entries) {
    Bytes pages;
    for (const Bytes &e : entries) pages.insert(pages.end(), e.begin(), e.end());
    pages.resize(1024);
    area_.setPage(0, slice(pages, 0, 512));
    area_.setPage(1, slice(pages, 512, 512));
  }
  // A size above 0 creates the stream if the name is not there yet, while size 0 only opens an
  // existing one. The result stays null unless the container hands a stream out, so callers that
  // expect an error can ignore it.
  Stream *open(StreamContainer *c, const wchar_t *name, uint32_t size, DeviceError expected = DE_OK) {
    Stream *s = nullptr;
    EXPECT_EQ(streamContainerOpenStream(c, session_.get(), &s, name, size), expected) << name;
    return s;
  }
  // The cast needs the Stream to lie at the very start of its CookieStream; it gives the tests
  // access to the directory entry behind the public functions.
  CookieStream *object(Stream *s) { return reinterpret_cast<CookieStream *>(s); }

  LogCapture log_{3};
  TableSession session_;
  RamArea area_{false, 100, 512, 256};
};

TEST_F(StreamContainerTest, NewStreamOnAnEmptyArea) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"a1.b9", 1000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(object(s)->entry.firstPage, 2u);
  EXPECT_EQ(object(s)->entry.pageCount, 2u);
  // Size reports the reserved capacity and not the content: 1000 bytes round up to 2 pages, so
  // 1024. The content length is in entry.size and is still 0, which is why the read below returns
  // nothing and yet reports no error.
  EXPECT_EQ(s->Size(s), 1024);
  char buffer[16];
  EXPECT_EQ(s->Read(s, buffer, sizeof buffer), 0u);
  EXPECT_EQ(s->GetError(s), DE_OK);

  Bytes data(1100, 0x42);
  // A write past the capacity is cut short, not refused: 1024 of the 1100 bytes are taken and the
  // error tells of the rest.
  EXPECT_EQ(s->Write(s, data.data(), 1100), 1024u);
  EXPECT_EQ(s->GetError(s), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(object(s)->entry.size, 1024u);
  area_.clearLog();
  EXPECT_EQ(s->Close(s), DE_OK);
  // The data pages go out before the directory, so the directory does not describe content that
  // has yet to be stored.
  EXPECT_EQ(area_.writes(), (std::vector<RamArea::Transfer>{{true, 2, 2}, {true, 0, 2}}));
  // The name padded to 8 bytes, then first page 2, page count 2, size 0x400 = 1024 and flags 0,
  // all little-endian. The zeros added by the resize also check that the second entry is unused.
  Bytes expected = hex("61 31 2E 62 39 00 00 00 02 00 00 00 02 00 00 00 00 04 00 00 00 00 00 00");
  expected.resize(64, 0);
  EXPECT_EQ(slice(area_.page(0), 0, 64), expected);
  EXPECT_EQ(area_.page(2), Bytes(512, 0x42));
}

TEST_F(StreamContainerTest, SeekBounds) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"a1.b9", 1000);
  Bytes data(600, 1);
  ASSERT_EQ(s->Write(s, data.data(), 600), 600u);
  // The second argument picks the origin: -1 is the start, 0 the current position and 1 the end of
  // the content.
  s->Seek(s, -1, 10);
  EXPECT_EQ(s->Tell(s), 10);
  // Valid positions run from 0 to capacity - 1, here 1023. A refused seek leaves the position at
  // 10, and the relative seek by -11 below would give -1 and is refused likewise.
  s->Seek(s, -1, 1024);
  EXPECT_EQ(s->GetError(s), DE_INVALID_ARGUMENT);
  EXPECT_EQ(s->Tell(s), 10);
  s->Seek(s, 0, -11);
  EXPECT_EQ(s->GetError(s), DE_INVALID_ARGUMENT);
  s->Seek(s, 1, 0);
  EXPECT_EQ(s->GetError(s), DE_OK);
  EXPECT_EQ(s->Tell(s), 600);

  // With the length at the capacity there is no position at the end.
  s->Seek(s, -1, 0);
  Bytes full(1024, 2);
  ASSERT_EQ(s->Write(s, full.data(), 1024), 1024u);
  // Moves away from where the write ended, so that the refused seek can be seen to leave the
  // position at 5.
  s->Seek(s, -1, 5);
  s->Seek(s, 1, 0);
  EXPECT_EQ(s->GetError(s), DE_INVALID_ARGUMENT);
  EXPECT_EQ(s->Tell(s), 5);
  s->Close(s);
}

TEST_F(StreamContainerTest, OneOpenAtATime) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"Z0", 10);
  ASSERT_NE(s, nullptr);
  // The open stream blocks both a second open and a delete of the same name until it is closed.
  open(c.get(), L"Z0", 10, DE_ACCESS_DENIED);
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L"Z0"), DE_ACCESS_DENIED);
  EXPECT_EQ(s->Close(s), DE_OK);
  Stream *again = open(c.get(), L"Z0", 0);
  // Close keeps the object in the container's list, so opening the name again gives the same
  // pointer.
  ASSERT_EQ(again, s);
  again->Close(again);
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L"Z0"), DE_OK);
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L"Z0"), DE_NOT_FOUND);
}

TEST_F(StreamContainerTest, Names) {
  StreamContainerPtr c = load();
  // A name of 9 characters cannot fit the 8-byte field, so it is reported as not found, whereas a
  // name with a forbidden character is an invalid argument.
  open(c.get(), L"abcdefghi", 10, DE_NOT_FOUND);
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L"abcdefghi"), DE_NOT_FOUND);
  EXPECT_TRUE(log_.has("Stream name is too long: abcdefghi"));
  // Size 0 cannot create a stream, so an unknown name is an invalid argument here.
  open(c.get(), L"missing", 0, DE_INVALID_ARGUMENT);
  for (const wchar_t *bad : {L"a-b", L"a b", L"", L"\u00e9"}) open(c.get(), bad, 10, DE_INVALID_ARGUMENT);
  for (const wchar_t *good : {L"Z0", L"abcdefgh", L"a.1"}) {
    Stream *s = open(c.get(), good, 10);
    ASSERT_NE(s, nullptr);
    s->Close(s);
  }
}

TEST_F(StreamContainerTest, ThirtyTwoStreamsAtMost) {
  StreamContainerPtr c = load();
  // The 32 one-page streams fill every directory entry and take pages 2 to 33. Pages 34 to 99 stay
  // free, so the next open fails for want of an entry and not of space.
  for (int i = 0; i < 32; ++i) {
    Stream *s = open(c.get(), (L"s" + std::to_wstring(i)).c_str(), 512);
    ASSERT_NE(s, nullptr);
    s->Close(s);
  }
  open(c.get(), L"s32", 512, DE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(log_.has("Cannot create a new stream when 32 have already been created"));
  // Frees one entry; otherwise the limit of 32 would hide the two size checks that follow.
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L"s5"), DE_OK);
  open(c.get(), L"big", 512 * 99, DE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(log_.has("Cannot create a stream of 50688 bytes on a hidden area of 50176 bytes"));
  // 80 pages are fewer than the 98 of the area, but the longest free run is the 66 pages from 34
  // to 99.
  open(c.get(), L"gap", 512 * 80, DE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(log_.has("Could not find a gap for a stream of 40960 bytes"));
}

TEST_F(StreamContainerTest, PlacementAndLargestGap) {
  StreamContainerPtr c = load();
  uint32_t max = 0;
  ASSERT_EQ(streamContainerSizeGetMax(c.get(), &max), DE_OK);
  EXPECT_EQ(max, 512u * 98);
  Stream *a = open(c.get(), L"A", 1024);
  Stream *b = open(c.get(), L"B", 3072);
  EXPECT_EQ(object(a)->entry.firstPage, 2u);
  EXPECT_EQ(object(b)->entry.firstPage, 4u);
  EXPECT_EQ(object(b)->entry.pageCount, 6u);
  a->Close(a);
  b->Close(b);
  ASSERT_EQ(streamContainerDeleteStream(c.get(), L"A"), DE_OK);
  Stream *n = open(c.get(), L"N", 1);
  // The new stream goes to the start of the largest gap, not the first that fits: deleting A freed
  // pages 2 and 3, but the gap from 10 to 99 is longer. Afterwards 89 pages, 11 to 99, remain as
  // the largest gap.
  EXPECT_EQ(object(n)->entry.firstPage, 10u);
  n->Close(n);
  ASSERT_EQ(streamContainerSizeGetMax(c.get(), &max), DE_OK);
  EXPECT_EQ(max, 512u * 89);
}

TEST_F(StreamContainerTest, FlushWritesTheChangedPageAndTheDirectory) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"a1.b9", 1000);
  s->Close(s);
  area_.clearLog();
  s = open(c.get(), L"a1.b9", 0);
  EXPECT_EQ(s->Close(s), DE_OK);
  // Opening and closing without a change costs no write, not even of the directory.
  EXPECT_TRUE(area_.writes().empty());

  s = open(c.get(), L"a1.b9", 0);
  // The content is still empty, yet a seek beyond it is accepted because 600 is below the
  // capacity. Writing one byte there makes the length 601.
  s->Seek(s, -1, 600);
  ASSERT_EQ(s->Write(s, "x", 1), 1u);
  area_.clearLog();
  EXPECT_EQ(s->Flush(s), DE_OK);
  // Byte 600 lies in the stream's second page, area page 3, so only that page is stored. The
  // directory follows because the length changed.
  EXPECT_EQ(area_.writes(), (std::vector<RamArea::Transfer>{{true, 3, 1}, {true, 0, 2}}));
  EXPECT_EQ(area_.page(3)[600 - 512], 'x');
  s->Close(s);

  // A fresh container finds the stream and its content.
  StreamContainerPtr fresh = load();
  Stream *again = open(fresh.get(), L"a1.b9", 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(object(again)->entry.size, 601u);
  Bytes data(601);
  // Asks for more than the buffer holds and relies on the read stopping at the content length of
  // 601.
  EXPECT_EQ(again->Read(again, data.data(), 1000), 601u);
  EXPECT_EQ(data[600], 'x');
  again->Close(again);
}

TEST_F(StreamContainerTest, TransfersAcrossWindows) {
  // At most 2 pages go in one transfer, while bytes 100 to 2399 touch all 5 pages of the stream,
  // so the write and the read must be split.
  RamArea area(false, 20, 512, 2);
  StreamContainerPtr c(streamContainerCreateFromArea(area.area()));
  ASSERT_EQ(streamContainerRead(c.get(), session_.get()), DE_OK);
  Stream *s = nullptr;
  ASSERT_EQ(streamContainerOpenStream(c.get(), session_.get(), &s, L"w", 5 * 512), DE_OK);
  Bytes data(2300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  s->Seek(s, -1, 100);
  EXPECT_EQ(s->Write(s, data.data(), 2300), 2300u);
  EXPECT_EQ(s->GetError(s), DE_OK);
  s->Seek(s, -1, 100);
  Bytes back(2300);
  EXPECT_EQ(s->Read(s, back.data(), 5000), 2300u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(s->Close(s), DE_OK);
  // The stream starts at area page 2, so its byte 100 is at 2 * 512 + 100 = 1124 of the image.
  Bytes stored = slice(area.image(), 2 * 512 + 100, 2300);
  EXPECT_EQ(stored, data);
}

TEST_F(StreamContainerTest, DirectoryReader) {
  setDirectory({entry("one", 2, 1, 10), entry("", 3, 4, 0, 3), entry("three", 7, 1, 0, 4), entry("four", 8, 1, 0)});
  StreamContainerPtr c = load();
  // All four entries are kept, including the unnamed one with flags 3 and the one with flags 4,
  // which is refused only when it is opened.
  ASSERT_EQ(listCount(c->streams), 4u);
  open(c.get(), L"three", 0, DE_ERROR);
  EXPECT_TRUE(log_.has("Incompatible cookie stream found: three"));
  ListNode *cookieStreams = streamContainerCookieStreams(c.get());
  EXPECT_EQ(listCount(cookieStreams), 1u);
  // Releases the list nodes alone, since the streams in them still belong to the container.
  listRelease(cookieStreams, nullptr);

  struct Case {
    const char *what;
    Bytes bad;
  };
  const Case cases[] = {
      {"first page 0", entry("x", 0, 1, 0)},
      {"size beyond the area", entry("x", 99, 1, 1024)},
      {"pages beyond the area", entry("x", 90, 11, 0)},
      {"bad character", entry("a-b", 9, 1, 0)},
      {"byte after the NUL", entry(std::string("a\0b", 3), 9, 1, 0)},
      {"empty name without flag", entry("", 9, 1, 0)},
  };
  for (const Case &k : cases) {
    // The reader stops at the first bad entry: "one" before it is kept, and "last" is dropped
    // although it is valid by itself.
    setDirectory({entry("one", 2, 1, 10), k.bad, entry("last", 20, 1, 0)});
    StreamContainerPtr d = load();
    EXPECT_EQ(listCount(d->streams), 1u) << k.what;
  }
}

TEST_F(StreamContainerTest, UnnamedStreamsCannotBeOpenedByName) {
  setDirectory({entry("", 2, 4, 0, 3)});
  StreamContainerPtr c = load();
  // The empty name does not match an unnamed stream. Open rejects it as an argument, delete finds
  // nothing, and the entry stays in the list.
  open(c.get(), L"", 0, DE_INVALID_ARGUMENT);
  EXPECT_EQ(streamContainerDeleteStream(c.get(), L""), DE_NOT_FOUND);
  EXPECT_EQ(listCount(c->streams), 1u);
}

TEST_F(StreamContainerTest, ReadingAgainLeavesHandedOutStreamsStale) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"keep", 1000);
  ASSERT_EQ(s->Write(s, "abc", 3), 3u);
  ASSERT_EQ(streamContainerRead(c.get(), session_.get()), DE_OK);
  // The pending bytes reached the device before the directory was read again.
  EXPECT_EQ(slice(area_.page(2), 0, 3), hex("61 62 63"));
  char buffer[4];
  // The second directory read detached the old object, so its reads and writes move no bytes and
  // set an error. It must still be closed.
  EXPECT_EQ(s->Read(s, buffer, 3), 0u);
  EXPECT_EQ(s->GetError(s), DE_READ_ERROR);
  EXPECT_EQ(s->Write(s, "d", 1), 0u);
  EXPECT_EQ(s->GetError(s), DE_WRITE_ERROR);
  EXPECT_EQ(s->Close(s), DE_OK);

  Stream *fresh = open(c.get(), L"keep", 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Read(fresh, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Freeing the container leaves the open one stale too; its Close frees it.
  c.reset();
  EXPECT_EQ(fresh->Read(fresh, buffer, 3), 0u);
  EXPECT_EQ(fresh->Close(fresh), DE_OK);
}

TEST_F(StreamContainerTest, FailedFlushKeepsThePendingBytes) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"f", 1000);
  ASSERT_EQ(s->Write(s, "abc", 3), 3u);
  // Calls are counted from 0, so the number made so far is the index of the next one. Only that
  // call fails, and the second Flush can store the bytes that were kept.
  area_.failWrite(area_.writeCalls());
  EXPECT_EQ(s->Flush(s), DE_WRITE_ERROR);
  EXPECT_EQ(s->Flush(s), DE_OK);
  EXPECT_EQ(slice(area_.page(2), 0, 3), hex("61 62 63"));
  s->Close(s);
}

// One thread works a stream (its flushes take the container's lock) while another changes the
// container's list; neither may wait for the other for ever.
TEST_F(StreamContainerTest, StreamAndContainerLocksDoNotDeadlock) {
  StreamContainerPtr c = load();
  Stream *s = open(c.get(), L"busy", 4096);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Bytes data(700, 9);
    for (int i = 0; i < 300; ++i) {
      // The start cycles through 0, 512 and so on up to 3072, so a 500-byte write ends at 3572 at
      // most, within the 4096-byte capacity.
      s->Seek(s, -1, (i * 512) % 3584);
      s->Write(s, data.data(), 500);
      s->Flush(s);
    }
    done = true;
  });
  // Runs until the writer is done and for at least 50 rounds, so that the two threads overlap.
  // Deleting "other" each time makes the next open create it anew and change the list.
  for (int i = 0; !done || i < 50; ++i) {
    Stream *other = nullptr;
    if (streamContainerOpenStream(c.get(), session_.get(), &other, L"other", 600) == DE_OK) other->Close(other);
    streamContainerDeleteStream(c.get(), L"other");
    uint32_t max;
    streamContainerSizeGetMax(c.get(), &max);
    streamContainerWrite(c.get());
  }
  // The writer uses the stream until it ends, so the join has to come before the Close.
  writer.join();
  EXPECT_EQ(s->Close(s), DE_OK);
}

}  // namespace
