// A temporary folder of one test, made TMPDIR while the object lives, so that the library's
// temporary folder (client stores, transfer files) and every process the test starts are the
// test's own. At its end TMPDIR is what it was, and the folder is removed when the test passed
// (kept, and named, when it failed).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

class CTestTempFolder {
 public:
  CTestTempFolder() {
    const char* was = getenv("TMPDIR");
    if (was) m_sWas = was;
    std::string pattern = std::string(was && *was ? was : "/tmp") + "/trelvo-tmpdir-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    m_sPath = pattern;
    setenv("TMPDIR", m_sPath.c_str(), 1);
  }
  ~CTestTempFolder() {
    if (m_sPath.empty()) return;
    if (m_sWas)
      setenv("TMPDIR", m_sWas->c_str(), 1);
    else
      unsetenv("TMPDIR");
    if (::testing::Test::HasFailure()) {
      std::cout << "the test's temporary folder is kept: " << m_sPath << "\n";
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_sPath, ignored);
  }
  CTestTempFolder(const CTestTempFolder&) = delete;
  CTestTempFolder& operator=(const CTestTempFolder&) = delete;
  // Empty when it could not be made (TMPDIR is then left as it was).
  const std::string& Path() const { return m_sPath; }

 private:
  std::optional<std::string> m_sWas;
  std::string m_sPath;
};
