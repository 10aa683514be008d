// The version history a server keeps beside a node's list file: an append-only
// journal of the versions and filename ids the share handed out, whose header
// also holds the share's filename-id counter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iscrit.h"
#include "isfastfile.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CXAES;
class CXParams;
class CXShareNode;
class CXShareNodeFile;
class CXShareNodeItem;

#pragma pack(push, 1)
struct CXShareNodeVersionsHeader {
  int32_t m_nReserved;
  int32_t m_nLastFilenameId;
  int64_t m_i64EndOffset;
  uint8_t m_aucReserved[16];
  void Clear();
};
#pragma pack(pop)
static_assert(sizeof(CXShareNodeVersionsHeader) == 32, "the header is 32 bytes on disk");

class CXShareNodeVersions : public CXRef {
 public:
  // Encrypted bytes one record may hold (its length field has 16 bits).
  static const int mc_nMaxRecord = 65535;

  explicit CXShareNodeVersions(CXShareNode *node = nullptr);
  ~CXShareNodeVersions() override;
  static CXPointer<CXShareNodeVersions> NewObject(CXShareNode *node);
  const char *GetObjectName() const override;
  void ReleasedByCreator() override {}

  void CreateAndSetTransFileName(const CLBText &listFileName);
  // The list file's name with "_trans" before its last '.'.
  static CLBText CreateTransactionFileName(const CLBText &listFileName);
  void SetKey(CXAES *key) { m_pKey = key; }
  const CLBText &GetFileName() const { return m_sFileName; }

  virtual bool AddVersionInfo(CXShareNodeFile *file, const CXShareNodeItem &item);
  virtual void SetFilenameID(CXShareNodeFile *file);
  // The next filename id: the header's last one plus one, at least candidate; 0 on failure.
  virtual int GetNextAvailableFileNumber(int candidate);
  // Appends what is pending as records; what cannot be written stays for the next flush.
  bool Flush();
  bool Load() { return true; }

  bool __GetBuffer();
  bool __OpenAndLock(bool lock);
  bool __ReadHeader(CXShareNodeVersionsHeader &header);
  // Writes the header; with sync it is on disk before this returns, without it the next flush syncs it.
  bool __WriteHeader(const CXShareNodeVersionsHeader &header, bool sync = true);

 private:
  void __Unlock();
  // Closes the damaged history and keeps it as "<name>.damaged-<time>"; the next open starts a new one.
  bool __SetAsideDamaged();
  // Brings a header written without a sync to disk.
  void __SyncHeader();
  // Starts a new record when the open one would grow past what a record holds.
  void __SealIfFull(int before);

  static CISCritObject &ms_xCrit;

  CLBText m_sFileName;
  std::vector<std::unique_ptr<CXParams>> m_vPending;     // the last one takes new entries
  std::vector<std::vector<unsigned char>> m_vEncrypted;  // records that failed to be written
  CISFastFile m_xFile;
  bool m_bOpen = false;
  // A header written since the file was last synced: a filename id handed out, its change not yet flushed.
  bool m_bHeaderUnsynced = false;
  CXShareNode *m_pNode;
  CXAES *m_pKey = nullptr;
};
