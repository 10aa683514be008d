/*
 * Decides whether a server may use its store folder. The test creates the folder, opens and locks
 * the version file and compares its four bytes with kVersion. On a match it locks a second file,
 * whose handle stays open until the destructor closes it and so marks the store as in use.
 */
#include "xservercompatibility.h"

#include <cstdint>

#include "defines.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "os_implementation.h"
#include "xx.h"

namespace {
constexpr uint32_t kVersion = 2;
}

CXServerCompatibility::CXServerCompatibility() = default;

CXServerCompatibility::~CXServerCompatibility() {
  if (__IsHandleValid(m_hSharing)) CloseHandle(m_hSharing);
}

bool CXServerCompatibility::InitializeCompatibilityTest(CXX *root, bool report) {
  m_pRoot = root;
  // Ends each failed step with false; only with report does it log and assert first.
  auto fail = [report](const char *format, int status, const char *second = nullptr) {
    if (!report) return false;
    CISSyncCommon::LoggerStatic(0, format, status);
    if (second != nullptr) CISSyncCommon::LoggerStatic(0, "%s", second);
    IS_ASSERT();
    return false;
  };
  const CLBText folder = root->GetSettings()->GetServerPath();
  if (CISFastFileItem::MKDir_ST(folder, true) != 0) return fail("Could not create or change to server share\n", 0);

  CLBText name(folder);
  name.AppendPath(L"ServerCompatibility.bin", false);
  bool created = false;
  if (!m_xCompatibility->CreateOpenAndLock(name, &created, true, 0, 4))
    return fail("Cannot create ServerCompatibility file on server share, status = %d\n",
                int(m_xCompatibility->GetLastError()));
  // A new file gets kVersion and so passes the comparison below; an existing file replaces this
  // value with its own.
  uint32_t version = kVersion;
  if (created) {
    if (m_xCompatibility->Write(&version, 4) != 4)
      return fail("Cannot write ServerCompatibility file, status = %d\n", int(m_xCompatibility->GetLastError()));
  } else if (m_xCompatibility->Read(&version, 4) != 4) {
    return fail("Cannot read ServerCompatibility file, status = %d\n", int(m_xCompatibility->GetLastError()));
  }

  if (version == kVersion) {
    CLBText sharing(folder);
    sharing.AppendPath(L"ServerSharing.bin", false);
    // The share modes let a second server open the file too, so a conflict shows up at the lock
    // below and not here.
    m_hSharing = CreateFileW(sharing, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
    if (!__IsHandleValid(m_hSharing)) {
      m_hSharing = NULL_HANDLE;
      return fail("Error when locking this server store, status %d\n", int(GetLastError()));
    }
    // POSIX has no share modes: an exclusive lock of the open file is the mark.
    if (!__TryLockWholeFile_OS(m_hSharing)) {
      // Read before CloseHandle, which may change the last error.
      const DWORD e = GetLastError();
      CloseHandle(m_hSharing);
      m_hSharing = NULL_HANDLE;
      if (e == ERROR_SHARING_VIOLATION)
        return fail("Another server instance is already running using the same store, status %d\n", int(e));
      return fail("Error when locking this server store, status %d\n", int(e));
    }
    if (!m_xCompatibility->Close(false)) return fail("Undefined error when locking this server store\n", 0);
    return true;
  }
  if (version > kVersion)
    return fail("This version of the server is not compatible with other server versions using this store\n", 0);
  if (!report) return false;
  // Reading moved the position to 4; without the seek the old number would stay in front and the
  // new one land behind it.
  if (m_xCompatibility->Seek(0, 0) != 0) return fail("Seek error when detecting server compatibility.\n", 0);
  version = kVersion;
  if (m_xCompatibility->Write(&version, 4) != 4)
    return fail("Cannot write ServerCompatibility file, status = %d\n", int(m_xCompatibility->GetLastError()));
  // This start fails even after a good reset: a stored 1 becomes 2, and the next start reads 2 and
  // passes.
  return fail(
      "This version of the server is not compatible with previously used versions using this store. Version "
      "reset.\n",
      0, "Verify that no other server instance is running and restart the server.\n");
}
