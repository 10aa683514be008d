// The ZUZ_ calls of the driver under test, in order, and statuses scripted in their place.
#pragma once

#include "sdk/linux/zuz/zuz_api.h"

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zuzrec {

struct Call {
  std::string name;           // without the ZUZ_ prefix
  std::vector<int64_t> args;  // token and numbers, in order
  std::string bytes;          // hex of the password, digest or key argument
  std::string text;           // the hint
  int status = 0;
};

// A scripted entry that lets the call through to the interface.
constexpr int kPass = INT_MIN;

std::vector<Call> &calls();
// Statuses answered in place of the next calls of a function, by name.
std::map<std::string, std::deque<int>> &script();
// Changes every device record read successfully (records the interface cannot give).
std::function<void(ZUZDeviceInfo &)> &infoFilter();

}  // namespace zuzrec
