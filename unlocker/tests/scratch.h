// A test whose runs share one file in a fresh folder under /tmp, both removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "commonlibs_test/temp_folder.h"

namespace unlocker_test {

class ScratchFileTest : public ::testing::Test {
 protected:
  ScratchFileTest(std::string prefix, std::string name) : prefix_(std::move(prefix)), name_(std::move(name)) {}

  void SetUp() override {
    folder_ = std::make_unique<commonlibs_test::TempFolder>(prefix_);
    ASSERT_FALSE(folder_->path().empty());
    dir_ = folder_->path();
    file_ = folder_->file(name_);
  }
  void TearDown() override { folder_.reset(); }

  std::string dir_;
  std::string file_;

 private:
  std::string prefix_;
  std::string name_;
  std::unique_ptr<commonlibs_test::TempFolder> folder_;
};

}  // namespace unlocker_test
