// Installs a configuration while alive and puts back the one it found, also
// when a test ends early.
#pragma once

#include "sdk/common/mvk_config.h"

namespace mvktest {

class ScopedConfig {
 public:
  explicit ScopedConfig(const mvk::Config& c) : saved_(mvk::config()) { mvk::setConfig(c); }
  ~ScopedConfig() { mvk::setConfig(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  // The configuration in force before.
  const mvk::Config& saved() const { return saved_; }

 private:
  const mvk::Config saved_;
};

}  // namespace mvktest
