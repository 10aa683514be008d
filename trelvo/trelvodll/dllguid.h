// The GUID values of the API layer: the plain 16-byte value its objects pass
// between them, and a GUID with text buffers of its own.
#pragma once

#include "isguid.h"
#include "wintypes.h"

// A 16-byte GUID value of an account, a share or a device; its text forms are
// those of the engine's GUID.
class CXGuidBase : public CISGuidBase {
 public:
  CXGuidBase() = default;
  CXGuidBase(const CISGuidBase &g) : CISGuidBase(g) {}

  // Narrow, unsigned narrow and wide buffers, as the engine's GUID writes them.
  template <typename Ch>
  const Ch *GuidToString(Ch *buffer, int length, EGuidFormat format = EGuidFormat_Braces) const {
    return __GuidToString(buffer, length, format);
  }
  template <typename Ch>
  const Ch *__GuidToString(Ch *buffer, int length, EGuidFormat format = EGuidFormat_Braces) const {
    return CISGuidBase::GuidToString(buffer, length, format);
  }
};
static_assert(sizeof(CXGuidBase) == 16, "a GUID value is its 16 bytes");

// A GUID with text buffers of its own (the texts of a GUID handle live here).
class CXGuid : public CISGuid {
 public:
  CXGuid() = default;
  explicit CXGuid(const CISGuidBase &g) : CISGuid(g) {}
};
