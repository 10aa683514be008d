// An encrypted file of fixed-size record blocks behind a plain header block,
// shared between processes through byte-range locks on the blocks.
#pragma once
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "lbtext.h"
#include "wintypes.h"

class CXX;
class CXAES;
class CXAESKey;

// The 64-byte header: sixteen 32-bit words, key check in words 8..15.
class CXRandomFileHeader {
 public:
  enum : int { mc_nSize = 64 };
  enum : int { eId = 0, eBlockSize, eRecords, eInstances, eKind, eReserved1, eReserved2, eReserved3, eKeyCheck };
  CXRandomFileHeader() : m_adw{} {}
  ~CXRandomFileHeader();
  uint32_t m_adw[16];
};

class CXRandomFile {
 public:
  enum : int { mc_nMaxLocks = 100, mc_nOpenRetries = 100, mc_nRetryWaitMs = 200 };

  CXRandomFile(CXX *root, bool writable);
  ~CXRandomFile();
  CXRandomFile(const CXRandomFile &) = delete;
  CXRandomFile &operator=(const CXRandomFile &) = delete;

  bool SetName(const CLBText &name, int blockSize, int id);
  bool SetParentFileForLocking(CXRandomFile *parent);
  bool Open();
  bool Close();
  bool IsOpen() const;
  int Size() const;
  bool Read_(int n, void *buffer, int length, int &counter, bool mustExist, bool newRecord);
  int ReadNext_(void *buffer, int length, int &counter);
  bool Write_(int n, const void *payload, int length);
  int AddLast(const void *payload, int length);
  int GetNextAvailRecNo();

  bool __RawLock_(LARGE_INTEGER offset);
  bool __RawUnlock_(LARGE_INTEGER offset);
  bool __RawIsLocked_(LARGE_INTEGER offset);
  LARGE_INTEGER __RawOffset(int n) const;
  int __RawRead_(LARGE_INTEGER offset, void *buffer, int length, bool mustBeFull);
  int __RawWrite_(LARGE_INTEGER offset, const void *buffer, int length);
  bool __ReadHeader(CXRandomFileHeader &header);
  bool __ValidateHeader(CXRandomFileHeader &header);
  bool __WriteHeader(const CXRandomFileHeader &header);
  bool __UnlockAll();
  void __LogIOError(const char *what);

  bool IsWritable() const { return m_bWritable; }
  const CLBText &GetName() const { return m_sName; }
  DWORD GetLastOSError() const { return m_dwLastError; }
  CISCritObject &GetCrit() { return m_xCrit; }

  // Test seam: called before each system call of the file's record work.
  enum EStep : int { eStepLock = 1, eStepUnlock, eStepSeek, eStepRead, eStepWrite, eStepFlush, eStepSize };
  static void (*ms_pfnStep)(int step);
  // Test seam: given the size of a read, the bytes it may read at most (a
  // short read), or null.
  static int (*ms_pfnReadLimit)(int size);

 private:
  struct Lock {
    __int64 offset;
    int32_t count;
  };
  static void __Step(int step) {
    if (ms_pfnStep) ms_pfnStep(step);
  }
  bool __FirstInstance();
  void __RemoveLock(int i);  // under m_xCrit
  void __Reset();
  void __CloseHandle();
  bool __KeyCheckMatches(const CXRandomFileHeader &header);
  void __FillHeader(CXRandomFileHeader &header);

  CXAES *m_pAes = nullptr;
  int m_nLocks = 0;
  Lock m_aLocks[mc_nMaxLocks] = {};
  CXX *m_pRoot;
  bool m_bWritable;
  CLBText m_sName;
  CISCritObject m_xCrit;
  HANDLE m_hFile = NULL_HANDLE;
  CXRandomFile *m_pParent = nullptr;
  CXRandomFile *m_pChild = nullptr;
  DWORD m_dwLastError = 0;
  std::vector<unsigned char> m_vBlock;
  int32_t m_nNext = 0;
  __int64 m_i64Current = -1;
  unsigned char m_aPrefix[8] = {};
  bool m_bDirty = false;
  int32_t m_nBlockSize = 0;
  int32_t m_nKind = 0;
  int32_t m_nReserved1 = 0;
  int32_t m_nReserved2 = 0;
  uint32_t m_dwId = 0;
};
