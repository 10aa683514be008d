// File names and whole-file helpers, and the holder that lends a pooled file item.
#pragma once

#include <atomic>
#include <cstdint>

#include "lbtext.h"
#include "wintypes.h"
#include "xbuffer.h"

class CISFastFileItem;
class CXX;

enum EBOM : int { EBOM_None = 0, EBOM_UTF8 = 1, EBOM_UTF16LE = 2, EBOM_UTF16BE = 3 };
enum ESize : int { ESize_Small = 0, ESize_Medium = 1, ESize_Large = 2 };

// Checks a file-system name where it is used, naming the caller's place.
#define IS_VERIFY_FILENAME(text, wildcards) \
  CISFastFile::__VerifyFileName((text).BufferWideConst(), (wildcards), IS_SOURCE_NAME, __LINE__)

class CISFastFile_Calculation;

class CISFastFile {
 public:
  CISFastFile();
  ~CISFastFile();
  CISFastFile(const CISFastFile&) = delete;
  CISFastFile& operator=(const CISFastFile&) = delete;

  CISFastFileItem* operator->() const { return m_pItem; }
  CISFastFileItem& Item() const { return *m_pItem; }

  static void SetPreAllocateOn();
  static void SetPreAllocateOff();

  // Names.
  static void ConvertToFileSystemName(CLBText& result, const CLBText& name);
  static CLBText GetCanonicalName(const CLBText& name);
  // Normalises a name in place for POSIX calls: '\' becomes '/', "/./" and
  // "/<segment>/../" are resolved. A ".." that would climb above the first
  // component or a drive is reported and left as it is.
  static void ReplaceSlashesForFileIO(CLBText& name);
  static void ReplaceSlashesForStorage(CLBText& name);
  // A relative name from a peer or a file: components separated by '\', none
  // empty, "." or "..", no leading separator, no ':', no '/' and no control
  // characters.
  static bool IsSafeRelativeName(const CLBText& relName);
  // The folder joined with a safe relative name, when no existing part of the
  // joined path is a symbolic link leading outside the folder. Every path built
  // from a relative name of a peer or a file is made here; a refused name is
  // reported and gives false with an empty result.
  static bool JoinRelativeName(const CLBText& folder, const CLBText& relName, CLBText& full);
  // Reports the problems of a file-system name; returns their bits (0: none).
  static uint32_t __VerifyFileName(const WCHAR* name, bool wildcards, const char* file, int line);
  static CLBText GetCurrentDirectory_ST();
  static const WCHAR* GetBootDriveES();
  static const WCHAR ms_wszWindowsDrive[4];

  // Byte-order marks.
  static int SetBOM(unsigned char* buffer, EBOM bom);
  static EBOM TestBOM(const unsigned char* data);
  static int GetBOMSize(const char* text);
  static int GetBOMSize(const UTF8* text) { return GetBOMSize(reinterpret_cast<const char*>(text)); }
  static const char* SkipBOM(const char* text) { return text ? text + GetBOMSize(text) : text; }
  static const UTF8* SkipBOM(const UTF8* text) { return text ? text + GetBOMSize(text) : text; }

  // The next line of a text buffer, null at its end.
  static char* GetLineFromBuff(int* position, char* buffer, int length);
  static unsigned char* GetLineFromBuff(int* position, unsigned char* buffer, int length) {
    return reinterpret_cast<unsigned char*>(GetLineFromBuff(position, reinterpret_cast<char*>(buffer), length));
  }

  // Times and space.
  static bool GetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write);
  static bool GetFileTime(const CLBText& name, _FILETIME* creation, _FILETIME* access, _FILETIME* write);
  static bool SetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write);
  static __int64 GetAvailableSpace(const WCHAR* name);

  // Whole files.
  unsigned char* LoadFile(const CLBText& name, int* size);
  CXPointer<CXBuffer> LoadFile(const CLBText& name);
  static unsigned char* LoadFile_ST(const CLBText& name, int* size);
  bool LoadFileContent(CLBText& text, const CLBText& name, const UTF8* defaultText, bool create);
  static bool AppendFileContent(CLBText& text, const CLBText& name);
  static bool SaveFile_ST(const CLBText& name, const void* data, int size);
  // Creates (or empties) the file through the file layer; true when it is written.
  static bool CreateEmptyFile(const CLBText& name);
  bool AttachHandle(HANDLE h);

  // Counts the files and bytes of a folder tree (storage form, "\" separators); -1 when the
  // folder itself cannot be listed. Unreadable subfolders are logged and counted, never removed.
  static int CalculateFiles(const CLBText& folder, CISFastFile_Calculation& result, bool removeEmptyFolders, bool flag);

  static std::atomic<int32_t> ms_lInstanceCounter;
  static bool ms_bPreAllocate;

 private:
  CISFastFileItem* m_pItem;
};

// Files and bytes of a folder tree in three size classes, with backup limits.
class CISFastFile_Calculation {
 public:
  explicit CISFastFile_Calculation(CXX* root);
  void Clear();
  void AddFileSize(__int64 size);
  void SubtractFile(ESize sizeClass, __int64 size);
  bool GetFileInfoInLimits(__int64& classBytes, int& classFiles, bool& allOver, __int64 size);
  bool RestartBackupTest(ESize sizeClass);
  bool RestartBackupTestAnySize() const;
  static ESize ClassOf(__int64 size);

  static __int64 ms_i64SmallFileLimit;
  static __int64 ms_i64MediumFileLimit;
  static const __int64 mc_ai64SizeLimit[3];
  static const int mc_anCountLimit[3];
  static const __int64 mc_ai64LowerSizeLimit[3];
  static const int mc_anLowerCountLimit[3];

  __int64 m_ai64Bytes[3];
  int32_t m_anFiles[3];
  bool m_abOver[3];
  int32_t m_nTotalFiles;
  __int64 m_i64TotalBytes;
  int32_t m_nFolders;
  bool m_bCalculated;
  int32_t m_nEmptyFolders;
  int32_t m_nTemporaryFiles;
  int32_t m_nUnreadableFolders;  // folders that could not be listed; their content is not counted
  bool m_bRemoveEmptyFolders;
};
