// File names for the OS layer.
#pragma once

#include "lbtext.h"

class CISFastFile {
 public:
  // Normalises a name in place for POSIX calls: '\' becomes '/', "/./" and
  // "/<segment>/../" are resolved. A ".." that would climb above the first
  // component or a drive is reported and left as it is.
  static void ReplaceSlashesForFileIO(CLBText& name);
};
