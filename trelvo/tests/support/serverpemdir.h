// A server working folder for TLS tests: the current folder becomes a fresh
// temporary one (where the auto-certificate file is written), the server PEM
// setting holds the test PKI's server key and certificate, and both TLS
// contexts are made anew. Everything is restored at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tempdir.h"
#include "testpki.h"
#include "xtcpitem.h"

class CServerPemDir {
 public:
  CServerPemDir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) m_sOldCwd = cwd;
    EXPECT_EQ(chdir(m_xDir.Path().c_str()), 0);
    setenv("TRELVO_SERVER_PEM", GetTestPki().m_sServerPem.c_str(), 1);
    CXTcpItem::ReleaseOpenSSLContexts();
  }
  ~CServerPemDir() {
    CXTcpItem::ReleaseOpenSSLContexts();
    unsetenv("TRELVO_SERVER_PEM");
    EXPECT_EQ(chdir(m_sOldCwd.c_str()), 0);
  }
  CServerPemDir(const CServerPemDir&) = delete;
  CServerPemDir& operator=(const CServerPemDir&) = delete;
  const CTempDir& Dir() const { return m_xDir; }

 private:
  CTempDir m_xDir;
  std::string m_sOldCwd;
};
