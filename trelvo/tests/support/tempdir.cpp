/*
 * Makes uniquely named folders with mkdtemp and deletes them recursively in the destructor, with
 * plain binary read and write helpers beside them.
 */
#include "tempdir.h"

#include "folderlisting.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

CTempDir::CTempDir(const std::string& base) {
  std::string tmpl = base + "/trelvo-test-XXXXXX";
  const char* p = mkdtemp(tmpl.data());
  if (p == nullptr && base != "/tmp") {
    tmpl = "/tmp/trelvo-test-XXXXXX";
    p = mkdtemp(tmpl.data());
  }
  m_sPath = p ? p : "/tmp";
}

CTempDir::~CTempDir() {
  std::error_code ec;
  // When no folder could be made the path is the shared /tmp itself, which must stay out of
  // remove_all.
  if (m_sPath != "/tmp") std::filesystem::remove_all(m_sPath, ec);
}

const std::string& TestHomeFolder() {
  static const CTempDir home;
  static const bool set = setenv("HOME", home.Path().c_str(), 1) == 0;
  (void)set;
  return home.Path();
}

void CTempDir::Write(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string CTempDir::Read(const std::string& path) { return folderlisting::ReadBytes(path); }
