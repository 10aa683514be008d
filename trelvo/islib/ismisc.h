// Host names the library reports.
#pragma once

#include "lbtext.h"

class CISMisc {
 public:
  static CLBText& GetCurrentUserName(CLBText& text);
  static CLBText& GetMyAddressName(CLBText& text);
};
