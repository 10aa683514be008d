// What the end-to-end tests and their probe agree on: the data of public-area writes and the
// names of the probe's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zirodrive {

constexpr uint32_t kBlockSize = 2048;

// The bytes a public-area write of count blocks from block first carries.
inline std::vector<uint8_t> publicImage(uint32_t first, uint32_t count) {
  std::vector<uint8_t> image(size_t(count) * kBlockSize);
  for (size_t i = 0; i < image.size(); ++i) {
    size_t block = first + i / kBlockSize;
    image[i] = uint8_t(block * 131 + (i % kBlockSize) * 7 + (i >> 13));
  }
  return image;
}

}  // namespace zirodrive
