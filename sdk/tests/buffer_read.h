// Checks shared by the commands that read a fixed number of bytes into the caller's buffer.
#pragma once

#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace mvktest {

// `read(buffer, length)` refuses a buffer shorter than `size` before the device is opened, and hands
// a buffer of `size` bytes to the transfer as it is.
template <class Read>
void expectReadIntoBuffer(RecordingBackend& rec, Read read, uint16_t size, const Bytes& cdb) {
  std::vector<unsigned char> buf(size);
  EXPECT_EQ(1u, read(buf.data(), uint16_t(size - 1)));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, read(buf.data(), size));
  EXPECT_EQ(cdb, rec.last().cdb);
  EXPECT_EQ(unsigned(size), rec.last().header.dxfer_len);
  EXPECT_EQ(static_cast<void*>(buf.data()), rec.last().header.dxferp);
}

}  // namespace mvktest
