// A test whose runs share one file in a fresh directory under /tmp, both removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>

namespace unlocker_test {

class ScratchFileTest : public ::testing::Test {
 protected:
  ScratchFileTest(std::string pattern, std::string name) : pattern_(std::move(pattern)), name_(std::move(name)) {}

  void SetUp() override {
    std::string dir = pattern_;
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    file_ = dir_ + "/" + name_;
  }
  void TearDown() override {
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string file_;

 private:
  std::string pattern_;
  std::string name_;
};

}  // namespace unlocker_test
