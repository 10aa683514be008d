// One working-set entry in transportable form: lock bits, sequence and the
// three GUIDs that name its object.
#pragma once

#include <cstdint>
#include <vector>

#include "isguid.h"
#include "xpointer.h"
#include "xref.h"

class CXAGPItem;
class CISBlob;
class CXX;

class CXAGPBlobItem : public CXRef {
 public:
  CXAGPBlobItem() = default;
  // From a working-set item by its kind; an item without its object gives an
  // empty blob item and an assertion.
  explicit CXAGPBlobItem(const CXAGPItem &item);
  ~CXAGPBlobItem() override;
  const char *GetObjectName() const override;
  CXAGPBlobItem *GetCopy() const;

  // Summary (full false) or the object's whole record (full true), written by root's side.
  bool BlobFromStruct(CISBlob &blob, bool full, CXX *root) const;
  bool StructFromBlob(CISBlob &blob, bool server);
  // Item list; server: the writer or reader is the server.
  static bool BlobFromStruct(CISBlob &blob, const std::vector<CXPointer<CXAGPBlobItem>> &items, bool server);
  static bool StructFromBlob(CISBlob &blob, std::vector<CXPointer<CXAGPBlobItem>> &items, bool server);
  static bool BlobFromStruct_Sequences(CISBlob &blob, const std::vector<CXPointer<CXAGPBlobItem>> &items);
  static bool StructFromBlob_Sequences(CISBlob &blob, std::vector<CXPointer<CXAGPBlobItem>> &items);
  bool IsSameObject(const CXAGPBlobItem &o) const {
    return m_xAccount == o.m_xAccount && m_xGroup == o.m_xGroup && m_xPC == o.m_xPC;
  }

  uint32_t m_dwLockType = 0;
  int32_t m_nSequence = 0;
  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  CISGuidBase m_xPC;
};
