/*
 * A process-wide flag and list link wipe() to the WipeRecording guard: its constructor empties the
 * list and turns copying on, and its destructor turns copying off and empties the list again.
 */
#include "sdk/tests/wipe_recorder.h"

#include "sdk/common/api/wipe.h"

#include <cstring>

namespace {
bool g_recording = false;
std::vector<std::vector<uint8_t>> g_wiped;
}  // namespace

namespace mvk {

void wipe(void* data, size_t length) {
  if (!data || length == 0) return;
  if (g_recording) {
    auto p = static_cast<const uint8_t*>(data);
    g_wiped.emplace_back(p, p + length);
  }
  // Writing through volatile keeps the compiler from dropping the zeroing as a dead store.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) bytes[i] = 0;
}

}  // namespace mvk

namespace mvktest {

WipeRecording::WipeRecording() {
  g_wiped.clear();
  g_recording = true;
}

WipeRecording::~WipeRecording() {
  g_recording = false;
  g_wiped.clear();
}

const std::vector<std::vector<uint8_t>>& WipeRecording::wiped() const { return g_wiped; }

}  // namespace mvktest
