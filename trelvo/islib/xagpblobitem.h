// One working-set entry in transportable form: lock bits, sequence and the
// three GUIDs that name its object.
#pragma once

#include <cstdint>

#include "isguid.h"
#include "xpointer.h"
#include "xref.h"

class CXAGPItem;

class CXAGPBlobItem : public CXRef {
 public:
  CXAGPBlobItem() = default;
  // From a working-set item by its kind; an item without its object gives an
  // empty blob item and an assertion.
  explicit CXAGPBlobItem(const CXAGPItem &item);
  ~CXAGPBlobItem() override;
  const char *GetObjectName() const override;
  CXAGPBlobItem *GetCopy() const;

  uint32_t m_dwLockType = 0;
  int32_t m_nSequence = 0;
  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  CISGuidBase m_xPC;
};
