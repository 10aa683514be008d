/*
 * Stores encrypted records in blocks of one fixed size, in a file that several processes may have
 * open. Block 0 holds the header and record n lies in block n + 1. Open derives the cipher,
 * creates or checks the header in a first-instance step and then opens the file in shared mode.
 * For a record the caller locks its block, calls Read_, then Write_ if needed, and unlocks. Read_
 * leaves the block's offset and its 8-byte prefix in the object, and Write_ depends on both. Locks
 * are counted per object, and written data is flushed when a block is finally released.
 */
#include "xrandomfile.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "defines.h"
#include "iscryptoconfig.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "os_implementation.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xx.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file layout is written as host words");

void (*CXRandomFile::ms_pfnStep)(int step) = nullptr;
// When set, it receives the wanted length of a read and its result caps that length, which allows
// short reads to be produced on purpose.
int (*CXRandomFile::ms_pfnReadLimit)(int size) = nullptr;

namespace {

const char kOpenSig[] = "bool CXRandomFile::Open()";

LARGE_INTEGER Offset(__int64 v) {
  LARGE_INTEGER o;
  o.QuadPart = v;
  return o;
}

uint32_t Word(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

CXRandomFileHeader::~CXRandomFileHeader() { OPENSSL_cleanse(&m_adw[eKeyCheck], 32); }

CXRandomFile::CXRandomFile(CXX *root, bool writable) : m_pRoot(root), m_bWritable(writable) {}

// Close comes first because it still needs the link to close an open child. Then both ends of the
// link are cleared, so neither file keeps a pointer to a destroyed one.
CXRandomFile::~CXRandomFile() {
  Close();
  if (m_pParent != nullptr) m_pParent->m_pChild = nullptr;
  if (m_pChild != nullptr) m_pChild->m_pParent = nullptr;
  OPENSSL_cleanse(m_vBlock.data(), m_vBlock.size());
}

// To be called once, before Open. The block size must exceed the header size, and m_vBlock becomes
// the scratch buffer of one block through which records are encrypted and decrypted.
bool CXRandomFile::SetName(const CLBText &name, int blockSize, int id) {
  if (blockSize <= CXRandomFileHeader::mc_nSize || IsOpen() || !m_sName.isEmpty()) IS_ASSERT();
  m_sName = name;
  m_nBlockSize = blockSize;
  m_dwId = uint32_t(id);
  m_vBlock.assign(size_t(blockSize > 0 ? blockSize : 0), 0);
  return true;
}

// Links two files one to one. The parent has to be open before this file is opened, and closing
// the parent closes this file first.
bool CXRandomFile::SetParentFileForLocking(CXRandomFile *parent) {
  if (parent == nullptr || IsOpen() || m_pParent != nullptr || parent->m_pChild != nullptr) {
    IS_ASSERT();
    return false;
  }
  m_pParent = parent;
  parent->m_pChild = this;
  return true;
}

bool CXRandomFile::IsOpen() const { return __IsHandleValid(m_hFile); }

// The extra block is the header's: with blocks of 512 bytes, record 0 starts at 512 and record 3
// at 2048.
LARGE_INTEGER CXRandomFile::__RawOffset(int n) const {
  if (n < 0) IS_ASSERT();
  return Offset(__int64(n + 1) * m_nBlockSize);
}

// Counts records from the file length, not from the header: 2048 bytes in blocks of 512 give 4 - 1
// = 3. A file of length zero gives -1.
int CXRandomFile::Size() const {
  __Step(eStepSize);
  const __int64 size = __FileSize_Handle_OS(m_hFile);
  if (size < 0 || m_nBlockSize <= 0) {
    IS_ASSERT();
    return 0;
  }
  if (size % m_nBlockSize != 0) IS_ASSERT();
  return int(size / m_nBlockSize - 1);
}

// ---- logging -------------------------------------------------------------------

void CXRandomFile::__LogIOError(const char *what) {
  CISSyncCommon::LoggerStatic(0, "IO Error %d in %s - %S\n", int(m_dwLastError), what, m_sName.BufferWideConst());
  IS_ASSERT();
}

// ---- locks ---------------------------------------------------------------------

bool CXRandomFile::__RawLock_(LARGE_INTEGER offset) {
  if (!IsOpen()) {
    IS_ASSERT();
    return false;
  }
  const __int64 off = offset.QuadPart;
  bool isNew = false;
  {
    CISCrit lock(m_xCrit);
    int i = 0;
    // Ascending order keeps two processes from each waiting for a block that the other holds. With
    // 1024 in the table, a first lock of 512 breaks the rule, while locking 1024 again only raises
    // its count.
    bool higher = false;
    for (; i < m_nLocks && m_aLocks[i].offset != off; ++i)
      if (m_aLocks[i].offset > off) higher = true;
    if (higher) IS_ASSERT();  // blocks are locked in ascending order
    if (i < m_nLocks) {
      ++m_aLocks[i].count;
    } else if (m_nLocks >= mc_nMaxLocks) {
      IS_ASSERT();
      return false;
    } else {
      m_aLocks[m_nLocks++] = Lock{off, 1};
      isNew = true;
    }
  }
  CISSyncCommon::LoggerStatic(5, "Lock    %5d, %3d - %S\n", int(off), m_nBlockSize, m_sName.BufferWideConst());
  if (!isNew) return true;
  __Step(eStepLock);
  if (__LockFileOFD_OS(m_hFile, off, m_nBlockSize)) return true;
  m_dwLastError = GetLastError();
  {
    // The entry is looked up again by its offset: the critical section was left during the wait
    // for the file lock, so other threads may have shifted the table.
    CISCrit lock(m_xCrit);
    for (int i = 0; i < m_nLocks; ++i)
      if (m_aLocks[i].offset == off) {
        __RemoveLock(i);
        break;
      }
  }
  __LogIOError(__PRETTY_FUNCTION__);
  return false;
}

// Call with m_xCrit held. The later entries move down by one instead of the last filling the gap,
// which keeps the table in the order of locking.
void CXRandomFile::__RemoveLock(int i) {
  for (int j = i + 1; j < m_nLocks; ++j) m_aLocks[j - 1] = m_aLocks[j];
  --m_nLocks;
}

// Undoes one __RawLock_; only the last of nested unlocks releases the file lock. False means that
// the offset was not locked, or that the flush or the file unlock failed.
bool CXRandomFile::__RawUnlock_(LARGE_INTEGER offset) {
  if (!IsOpen()) {
    IS_ASSERT();
    return false;
  }
  const __int64 off = offset.QuadPart;
  // Even a nested unlock ends the pairing of Read_ and Write_, so the block has to be read again
  // before it is written.
  if (off == m_i64Current) m_i64Current = -1;
  bool released = false;
  bool flush = false;
  {
    CISCrit lock(m_xCrit);
    int i = 0;
    while (i < m_nLocks && m_aLocks[i].offset != off) ++i;
    if (i == m_nLocks) return false;
    if (m_aLocks[i].count < 1) IS_ASSERT();
    if (--m_aLocks[i].count <= 0) {
      __RemoveLock(i);
      released = true;
      // The dirty flag belongs to the whole file, so the first block to be fully released flushes
      // the writes to other blocks too. The flush runs before the file unlock below, while other
      // processes are still kept out of this block.
      flush = m_bDirty;
      m_bDirty = false;
    }
  }
  bool flushed = true;
  if (flush) {
    __Step(eStepFlush);
    flushed = FlushFileBuffers(m_hFile);
    if (!flushed) {
      m_dwLastError = GetLastError();
      __LogIOError(__PRETTY_FUNCTION__);
    }
  }
  CISSyncCommon::LoggerStatic(5, "UnLock  %5d, %3d - %S\n", int(off), m_nBlockSize, m_sName.BufferWideConst());
  if (!released) return flushed;
  __Step(eStepUnlock);
  if (__UnlockFileOFD_OS(m_hFile, off, m_nBlockSize)) return flushed;
  m_dwLastError = GetLastError();
  __LogIOError(__PRETTY_FUNCTION__);
  return false;
}

// Knows only the locks taken through this object; a block locked by another process gives false.
bool CXRandomFile::__RawIsLocked_(LARGE_INTEGER offset) {
  if (!IsOpen()) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xCrit);
  for (int i = 0; i < m_nLocks; ++i)
    if (m_aLocks[i].offset == offset.QuadPart) return true;
  return false;
}

bool CXRandomFile::__UnlockAll() {
  bool any = false;
  for (;;) {
    __int64 off;
    {
      CISCrit lock(m_xCrit);
      if (m_nLocks == 0) break;
      Lock &last = m_aLocks[m_nLocks - 1];
      if (last.count < 1) {
        IS_ASSERT();
        --m_nLocks;
        continue;
      }
      // However deeply the block was locked, one __RawUnlock_ now releases it. Working from the
      // end of the table means no entries have to be shifted. __RawUnlock_ needs an open file,
      // which is why Close calls this before it closes the handle.
      last.count = 1;
      off = last.offset;
    }
    if (__RawUnlock_(Offset(off))) any = true;
  }
  return any;
}

// ---- raw I/O -------------------------------------------------------------------

int CXRandomFile::__RawRead_(LARGE_INTEGER offset, void *buffer, int length, bool mustBeFull) {
  if (!__RawIsLocked_(offset)) IS_ASSERT();
  // An access is limited to one block because a lock covers just one. The result 0 stands for an
  // error as well as for a read at the end of the file.
  if (length > m_nBlockSize || length < 0) {
    IS_ASSERT();
    return 0;
  }
  __Step(eStepSeek);
  SetFilePointerEx(m_hFile, offset, nullptr, FILE_BEGIN);
  DWORD got = 0;
  __Step(eStepRead);
  if (ms_pfnReadLimit) length = std::max(0, std::min(length, ms_pfnReadLimit(length)));
  if (!ReadFile(m_hFile, buffer, length, &got, nullptr)) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return 0;
  }
  if (mustBeFull && int(got) != length) IS_ASSERT();
  return int(got);
}

// Returns the bytes written, 0 when the write failed and -1 when the length is out of range.
int CXRandomFile::__RawWrite_(LARGE_INTEGER offset, const void *buffer, int length) {
  if (!__RawIsLocked_(offset)) IS_ASSERT();
  if (length > m_nBlockSize || length < 0) {
    IS_ASSERT();
    return -1;
  }
  __Step(eStepSeek);
  SetFilePointerEx(m_hFile, offset, nullptr, FILE_BEGIN);
  DWORD put = 0;
  __Step(eStepWrite);
  const bool ok = WriteFile(m_hFile, buffer, length, &put, nullptr);
  {
    CISCrit lock(m_xCrit);
    // Set after a failed write too, since part of the data may have reached the file.
    m_bDirty = true;
  }
  if (!ok) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return 0;
  }
  if (int(put) != length) IS_ASSERT();
  return int(put);
}

bool CXRandomFile::__ReadHeader(CXRandomFileHeader &header) {
  const int got = __RawRead_(Offset(0), header.m_adw, CXRandomFileHeader::mc_nSize, true);
  return got == CXRandomFileHeader::mc_nSize;
}

bool CXRandomFile::__WriteHeader(const CXRandomFileHeader &header) {
  // A read-only file reports success without writing, so Open and Close can run the same steps for
  // it.
  if (!m_bWritable) return true;
  return __RawWrite_(Offset(0), header.m_adw, CXRandomFileHeader::mc_nSize) == CXRandomFileHeader::mc_nSize;
}

// Compares the header with this object's own settings first, then with the file length. A length
// that isn't a whole number of blocks is refused, whereas a wrong record count is corrected in the
// caller's copy.
bool CXRandomFile::__ValidateHeader(CXRandomFileHeader &header) {
  const uint32_t *w = header.m_adw;
  if (w[CXRandomFileHeader::eBlockSize] != uint32_t(m_nBlockSize) ||
      w[CXRandomFileHeader::eKind] != uint32_t(m_nKind) || w[CXRandomFileHeader::eReserved1] != 0 ||
      w[CXRandomFileHeader::eReserved2] != uint32_t(m_nReserved2) || w[CXRandomFileHeader::eId] != m_dwId ||
      w[CXRandomFileHeader::eKind] > 5 || uint32_t(m_nReserved1) != w[CXRandomFileHeader::eReserved1])
    return false;
  __Step(eStepSize);
  const __int64 size = __FileSize_Handle_OS(m_hFile);
  if (size < 0) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return false;
  }
  if (size % m_nBlockSize != 0) {
    CISSyncCommon::LoggerStatic(0, "Bad file size (%lld) in %s - %S\n", (long long)size, __PRETTY_FUNCTION__,
                                m_sName.BufferWideConst());
    IS_ASSERT();
    return false;
  }
  const int blocks = int(size / m_nBlockSize - 1);
  if (uint32_t(blocks) != w[CXRandomFileHeader::eRecords]) {
    CISSyncCommon::LoggerStatic(0, "Bad free block in file (size = %lld, calcblocks=%d, hdrblocks=%d) in %s - %S\n",
                                (long long)size, blocks, int(w[CXRandomFileHeader::eRecords]), __PRETTY_FUNCTION__,
                                m_sName.BufferWideConst());
    // The file length wins over the stored count. If an addition stopped after the header was
    // raised to 4 but before the record was written, 2048 bytes in blocks of 512 still give 3.
    // Only memory changes here; the caller writes the header back.
    header.m_adw[CXRandomFileHeader::eRecords] = uint32_t(blocks);
  }
  return true;
}

// ---- open and close --------------------------------------------------------------

void CXRandomFile::__FillHeader(CXRandomFileHeader &header) {
  header = CXRandomFileHeader();
  header.m_adw[CXRandomFileHeader::eId] = m_dwId;
  header.m_adw[CXRandomFileHeader::eBlockSize] = uint32_t(m_nBlockSize);
  header.m_adw[CXRandomFileHeader::eKind] = uint32_t(m_nKind);
  header.m_adw[CXRandomFileHeader::eReserved2] = uint32_t(m_nReserved2);
  // The key check is derived from the cipher's key, so m_pAes must be set. At a later open
  // __KeyCheckMatches verifies it, and a key that doesn't fit is refused before a record is
  // decrypted.
  CXAESKey check;
  m_pAes->GetEncryptedKeyAndHash(&check);
  std::memcpy(&header.m_adw[CXRandomFileHeader::eKeyCheck], check.GetKeyBuf(), 32);
}

bool CXRandomFile::__KeyCheckMatches(const CXRandomFileHeader &header) {
  CXAESKey check;
  check.SetKey_RawDirect(&header.m_adw[CXRandomFileHeader::eKeyCheck], 32);
  return m_pAes->VerifyEncryptedKey(check);
}

void CXRandomFile::__CloseHandle() {
  if (__IsHandleValid(m_hFile)) CloseHandle(m_hFile);
  m_hFile = NULL_HANDLE;
}

// Forgets the locks without releasing them in the file, so the handle must be closed beforehand.
// ReadNext_ starts again at record 0 after the next open.
void CXRandomFile::__Reset() {
  {
    CISCrit lock(m_xCrit);
    m_nLocks = 0;
    m_bDirty = false;
  }
  m_nNext = 0;
  m_i64Current = -1;
  std::memset(m_aPrefix, 0, sizeof m_aPrefix);
  delete m_pAes;
  m_pAes = nullptr;
}

// The first-instance step, run on POSIX by every opener under the lock of
// block 0 so that it never meets a half-made or half-updated header.
bool CXRandomFile::__FirstInstance() {
  const DWORD access = m_bWritable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD flags = m_bWritable ? FILE_FLAG_WRITE_THROUGH : 0;
  m_hFile = CreateFileW(m_sName, access, 0, nullptr, OPEN_ALWAYS, flags, nullptr);
  // Fetched straight after the call, before another one can replace it: on success it tells an
  // existing file from a created one.
  const DWORD err = GetLastError();
  if (!IsOpen()) {
    m_hFile = NULL_HANDLE;
    return true;  // the shared open reports it
  }
  CISSyncCommon::LoggerStatic(5, "First instance %s - %S\n", err == ERROR_ALREADY_EXISTS ? "open" : "** CREATED**",
                              m_sName.BufferWideConst());
  bool ok = __RawLock_(Offset(0));
  if (ok) {
    CXRandomFileHeader header;
    __Step(eStepSize);
    const __int64 size = __FileSize_Handle_OS(m_hFile);
    bool fresh = size == 0;
    if (size == m_nBlockSize) {
      // A creation stopped between the zero block and the header: make it again.
      std::vector<unsigned char> block(static_cast<size_t>(m_nBlockSize));
      if (__RawRead_(Offset(0), block.data(), m_nBlockSize, true) == m_nBlockSize &&
          std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; })) {
        CISSyncCommon::LoggerStatic(0, "Empty file header repaired - %S\n", m_sName.BufferWideConst());
        fresh = true;
      }
    }
    if (fresh) {
      __FillHeader(header);
      // The zero block goes first and the header over it. A stop between the two leaves a file of
      // one all-zero block, which is the state recognised and repaired above.
      std::fill(m_vBlock.begin(), m_vBlock.end(), 0);
      if (__RawWrite_(Offset(0), m_vBlock.data(), m_nBlockSize) == m_nBlockSize) __WriteHeader(header);
    } else {
      ok = __ReadHeader(header) && __ValidateHeader(header) && __KeyCheckMatches(header);
      if (ok) {
        header.m_adw[CXRandomFileHeader::eInstances] = 0;
        ok = __WriteHeader(header);
      }
    }
    __RawUnlock_(Offset(0));
  }
  if (!ok) {
    m_dwLastError = GetLastError();
    __LogIOError(kOpenSig);
  }
  {
    CISCrit lock(m_xCrit);
    m_nLocks = 0;
  }
  // This handle was opened without sharing, so it is closed before Open opens the file again in
  // shared mode.
  __CloseHandle();
  return ok;
}

// Any earlier opening is closed first. The shared open is repeated only after a sharing violation,
// mc_nOpenRetries times at most with a pause in between; other errors end it at once. Failures
// past the creation of the cipher go through Close, which deletes it again.
bool CXRandomFile::Open() {
  if (IsOpen() || m_sName.isEmpty() || (m_pParent != nullptr && !m_pParent->IsOpen())) IS_ASSERT();
  Close();
  if (m_pRoot == nullptr || m_nBlockSize <= CXRandomFileHeader::mc_nSize) {
    IS_ASSERT();
    return false;
  }
  // Checked before the file is touched, so without a passphrase this call neither creates nor
  // reads it.
  const char *passphrase = IS_GetStorePassphrase();
  if (passphrase == nullptr) {
    m_dwLastError = ERROR_ACCESS_DENIED;
    __LogIOError(kOpenSig);
    return false;
  }
  if (m_pAes != nullptr) IS_ASSERT();
  delete m_pAes;
  m_pAes = new CXAES(m_pRoot->GetKeyStore()->GetKey_String(passphrase, true).get());

  if (!__FirstInstance()) {
    Close();
    return false;
  }
  const DWORD access = m_bWritable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD flags = m_bWritable ? FILE_FLAG_WRITE_THROUGH : 0;
  for (int attempt = 0; attempt < mc_nOpenRetries; ++attempt) {
    m_hFile = CreateFileW(m_sName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (IsOpen()) {
      CXRandomFileHeader header;
      // The header is read and checked again because another process may have changed it since the
      // first-instance step closed its handle.
      const bool locked = __RawLock_(Offset(0));
      if (!locked || !__ReadHeader(header) || !__ValidateHeader(header)) {
        if (locked) __RawUnlock_(Offset(0));
        CISSyncCommon::LoggerStatic(0, "Bad file header in %s - %S\n", kOpenSig, m_sName.BufferWideConst());
        IS_ASSERT();
        Close();
        return false;
      }
      // Raised under the lock of block 0, so two openers can't both start from the same count.
      const int count = int(++header.m_adw[CXRandomFileHeader::eInstances]);
      __WriteHeader(header);
      __RawUnlock_(Offset(0));
      CISSyncCommon::LoggerStatic(5, "Instance %d opened completed - %S\n", count, m_sName.BufferWideConst());
      return true;
    }
    m_dwLastError = GetLastError();
    m_hFile = NULL_HANDLE;
    if (m_dwLastError != ERROR_SHARING_VIOLATION) {
      __LogIOError(kOpenSig);
      Close();
      return false;
    }
    Sleep(mc_nRetryWaitMs);
    CISSyncCommon::LoggerStatic(0, "Retrying open - %S\n", m_sName.BufferWideConst());
  }
  CISSyncCommon::LoggerStatic(0, "Open retry timeout in %s - %S\n", kOpenSig, m_sName.BufferWideConst());
  IS_ASSERT();
  Close();
  return false;
}

// Can be called on a file that isn't open; __Reset still runs then, and that is how a failed Open
// gets rid of its cipher.
bool CXRandomFile::Close() {
  if (IsOpen()) {
    // A child may only be open while its parent is, so it closes before the parent's handle goes.
    if (m_pChild != nullptr && m_pChild->IsOpen()) {
      IS_ASSERT();
      m_pChild->Close();
    }
    // Record blocks should be unlocked by now, since taking block 0 while a higher one is held
    // breaks the ascending order.
    if (__RawLock_(Offset(0))) {
      CXRandomFileHeader header;
      __ReadHeader(header);
      int left = int(header.m_adw[CXRandomFileHeader::eInstances]);
      if (left < 1) {
        IS_ASSERT();
      } else {
        header.m_adw[CXRandomFileHeader::eInstances] = uint32_t(--left);
        __WriteHeader(header);
      }
      CISSyncCommon::LoggerStatic(0, "Instance closed, left = %d - %S\n", left, m_sName.BufferWideConst());
    }
    // Releases block 0 and whatever else is still locked, which also flushes the header written
    // above; the handle has to stay open until then.
    __UnlockAll();
    __CloseHandle();
  }
  __Reset();
  return true;
}

// ---- records --------------------------------------------------------------------

bool CXRandomFile::Read_(int n, void *buffer, int length, int &counter, bool mustExist, bool newRecord) {
  // A block is an 8-byte prefix, made of a zero word and a write counter, followed by the payload,
  // all encrypted together. The caller must hold the block's lock. The counter is cleared first,
  // so a failed read reports 0.
  counter = 0;
  if (n < 0) {
    IS_ASSERT();
    return false;
  }
  const LARGE_INTEGER off = __RawOffset(n);
  if (!__RawIsLocked_(off)) IS_ASSERT();
  const int want = length + 8;
  const int got = length < 0 ? 0 : __RawRead_(off, m_vBlock.data(), want, mustExist);
  // Noted even when nothing could be read, because Write_ expects it for a new record as well.
  m_i64Current = off.QuadPart;
  if (got == want && !newRecord) {
    if (m_pAes == nullptr || !m_pAes->Decrypt_(m_vBlock.data(), want)) {
      IS_ASSERT();
      std::memset(m_aPrefix, 0, sizeof m_aPrefix);
      return false;
    }
    // Write_ puts back a prefix that was accepted or zeroed here, so the first word of an intact
    // block decrypts to zero.
    if (Word(m_vBlock.data()) != 0) {
      // A damaged block: nothing of it reaches the caller.
      IS_ASSERT();
      std::memset(m_aPrefix, 0, sizeof m_aPrefix);
      OPENSSL_cleanse(m_vBlock.data(), size_t(want));
      return false;
    }
    std::memcpy(buffer, m_vBlock.data() + 8, size_t(length));
    counter = int(Word(m_vBlock.data() + 4));
    // The prefix is kept for Write_, which raises the counter in it; the decrypted copy in the
    // scratch buffer is wiped right after.
    std::memcpy(m_aPrefix, m_vBlock.data(), 8);
    OPENSSL_cleanse(m_vBlock.data(), size_t(want));
    m_nNext = n + 1;
    return true;
  }
  // For a new record, false is the normal result, whatever the file holds at that place. The
  // zeroed prefix makes the following Write_ store counter 1.
  if (!newRecord) IS_ASSERT();
  if (got != want && mustExist) IS_ASSERT();
  std::memset(m_aPrefix, 0, sizeof m_aPrefix);
  return false;
}

// Continues after the last successful Read_, whoever called it: after record 4 comes 5, and the
// caller must have locked that block. A failure returns -1 and leaves the position as it was.
int CXRandomFile::ReadNext_(void *buffer, int length, int &counter) {
  const int n = m_nNext;
  if (Read_(n, buffer, length, counter, true, false)) return n;
  IS_ASSERT();
  return -1;
}

// Needs the block's lock and a preceding Read_ of the same record, whose prefix it reuses: a block
// read with counter 6 is stored with 7. The payload may take up the block size less 8 bytes.
bool CXRandomFile::Write_(int n, const void *payload, int length) {
  if (n < 0) {
    IS_ASSERT();
    return false;
  }
  if (length < 0 || length > m_nBlockSize - 8) {
    IS_ASSERT();
    return false;
  }
  const LARGE_INTEGER off = __RawOffset(n);
  if (!__RawIsLocked_(off)) IS_ASSERT();
  if (off.QuadPart != m_i64Current) IS_ASSERT();
  unsigned char *b = m_vBlock.data();
  std::memcpy(b, m_aPrefix, 8);
  std::memcpy(b + 8, payload, size_t(length));
  if (Word(b) != 0) IS_ASSERT();
  const uint32_t counter = Word(b + 4) + 1;
  std::memcpy(b + 4, &counter, 4);
  // Each write uses up its Read_. A second write without a new one would build on the old prefix
  // and store counter 7 twice.
  m_i64Current = -1;
  const int total = length + 8;
  // Encryption works in place, so on success the scratch buffer no longer holds the plain payload;
  // on failure it is wiped.
  if (m_pAes == nullptr || !m_pAes->Encrypt_(b, total)) {
    IS_ASSERT();
    OPENSSL_cleanse(b, size_t(total));
    return false;
  }
  const bool ok = __RawWrite_(off, b, total) == total;
  if (!ok) IS_ASSERT();
  return ok;
}

// The caller holds the lock of block 0. The number comes from the file length, so the record must
// be written before the next call: with 3 records it returns 3 and sets the header to 4, and a
// second call before the write would return 3 again. If the header can't be read, nothing is
// reserved.
int CXRandomFile::GetNextAvailRecNo() {
  if (!IsOpen() || !__RawIsLocked_(Offset(0))) IS_ASSERT();
  const int n = Size();
  CXRandomFileHeader header;
  if (!__ReadHeader(header)) return n;
  if (int(header.m_adw[CXRandomFileHeader::eRecords]) != n) {
    CISSyncCommon::LoggerStatic(0, "Header free recnr error - %d instead of %d - %S\n",
                                int(header.m_adw[CXRandomFileHeader::eRecords]), n, m_sName.BufferWideConst());
    IS_ASSERT();
  }
  header.m_adw[CXRandomFileHeader::eRecords] = uint32_t(n + 1);
  __WriteHeader(header);
  return n;
}

// Returns 1 or 0 for success, not the record number. Block 0 is locked ahead of the record's
// block, as the ascending order demands. The payload has to fill the block, all but the 8 prefix
// bytes, for the file length to remain a multiple of the block size, which __ValidateHeader
// insists on.
int CXRandomFile::AddLast(const void *payload, int length) {
  if (!__RawLock_(Offset(0))) return 0;
  const int n = Size();
  CXRandomFileHeader header;
  if (!__ReadHeader(header) || !__ValidateHeader(header)) IS_ASSERT();
  const int N = int(header.m_adw[CXRandomFileHeader::eRecords]);
  header.m_adw[CXRandomFileHeader::eRecords] = uint32_t(N + 1);
  __WriteHeader(header);
  const LARGE_INTEGER off = __RawOffset(N);
  const bool locked = __RawLock_(off);
  __RawUnlock_(Offset(0));
  if (!locked) return 0;
  // There is nothing to read for a new record, so these two lines set up what Read_ would have
  // left behind: a zero prefix and the block's offset.
  std::memset(m_aPrefix, 0, sizeof m_aPrefix);
  m_i64Current = off.QuadPart;
  const bool ok = Write_(N, payload, length);
  __RawUnlock_(off);
  if (n != N || !ok) IS_ASSERT();
  return ok ? 1 : 0;
}
