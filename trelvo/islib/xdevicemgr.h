// Whether a path names an existing folder.
#pragma once

#include "lbtext.h"

class CXDeviceMgr {
 public:
  static bool IsDiskAvailable(const CLBText& path);
  static bool VerifyDiskAvailable(const CLBText& path);
};
