/*
 * Fills the caller's text with fixed placeholder names, asserting on each call, and returns that
 * same text.
 */
#include "ismisc.h"

#include "tracer.h"

CLBText& CISMisc::GetCurrentUserName(CLBText& text) {
  IS_ASSERT();  // not determined on this platform
  text = "Unknown CurrentUser";
  text.ValidateUTF8AndWide();
  return text;
}

CLBText& CISMisc::GetMyAddressName(CLBText& text) {
  IS_ASSERT();
  text = "Unknown IP Address Name";
  text.ValidateUTF8AndWide();
  return text;
}
