#pragma once
// Installs the device application carried in this program's bundle into the
// user's Application Support folder and relaunches it from there.
#include "appkit/appkit.h"

class QKAppDelegate : public NSApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override;
};
