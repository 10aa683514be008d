/*
 * Both checks fetch the file attributes of the path and pass only when these are valid and carry
 * the directory bit.
 */
#include "xdevicemgr.h"

#include "defines.h"
#include "tracer.h"

namespace {
bool IsFolder(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & __FILE_ATTRIBUTE_DIRECTORY) != 0; }
}  // namespace

bool CXDeviceMgr::IsDiskAvailable(const CLBText& path) { return IsFolder(GetFileAttributes(path)); }

bool CXDeviceMgr::VerifyDiskAvailable(const CLBText& path) {
  if (path.isEmpty()) {
    IS_ASSERT();
    return false;
  }
  return IsFolder(GetFileAttributesW(path));
}
