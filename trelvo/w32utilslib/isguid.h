// 16-byte GUID values of the sharing library.
#pragma once
#include <atomic>
#include <cstdint>

#include "wintypes.h"

// The constructor turns these into fixed byte patterns; the numbers themselves are not stored in
// the GUID.
enum EObjectType : int {
  EObjectType_Empty = 0,
  EObjectType_Invalid = 1,
  EObjectType_Wildcard = 2,
  EObjectType_NoValue = 3,
  EObjectType_Summarypath = 4,
};

class CLBText;

class CISGuidBase {
 public:
  // Text lengths without the terminator are 38, 36 and 32 characters.
  enum EGuidFormat { EGuidFormat_Braces = 0, EGuidFormat_Dashes = 1, EGuidFormat_Digits = 2 };

  CISGuidBase() : m_aData{} {}
  explicit CISGuidBase(EObjectType type);

  void Clear();
  CISGuidBase &SecuredClear();
  CISGuidBase &CreateGuid();
  CISGuidBase &CreateGuidFromHashedString(const UTF8 *text);
  // Reads the bytes as UTF-8, so text in another encoding would hash to a different GUID.
  CISGuidBase &CreateGuidFromHashedString(const char *text) {
    return CreateGuidFromHashedString(reinterpret_cast<const UTF8 *>(text));
  }
  CISGuidBase &CreateGuidFromHashedString(const CLBText &text);
  CISGuidBase &CreateGuidFromHashedString_IgnoreCase(CLBText text);

  bool IsEmpty() const;
  bool IsInvalidGuid() const;
  bool IsWildcardGuid() const;
  bool IsNoValueGuid() const;
  bool IsSummarypathGuid() const;
  bool IsValidGuid() const;
  bool IsSpecial() const;
  bool operator==(const CISGuidBase &o) const;
  bool operator!=(const CISGuidBase &o) const { return !(*this == o); }

  bool MatchGuid(CISGuidBase pattern) const;
  static int GetGuidInListIndex(int count, const CISGuidBase *list, const CISGuidBase &wanted);
  CISGuidBase AddGuid(CISGuidBase other);
  int GetAsIntegerSummary() const;
  static int GetHexIndex(int c);

  const char *GuidToString(char *buffer, int length, int format = EGuidFormat_Braces) const;
  const UTF8 *GuidToString(UTF8 *buffer, int length, int format = EGuidFormat_Braces) const;
  const WCHAR *GuidToString(WCHAR *buffer, int length, int format = EGuidFormat_Braces) const;
  bool StringToGuid(const char *text);
  bool StringToGuid(const WCHAR *text);
  const char *GuidToPathname(char *buffer, int length) const;

  // Words and halves, little-endian.
  uint32_t GetWord(int i) const;
  // The index must be 0 to 3 and is not checked; word i covers bytes 4*i to 4*i+3.
  void SetWord(int i, uint32_t v);
  // Word 0 is the less significant one: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
  uint64_t GetLow() const { return uint64_t(GetWord(0)) | uint64_t(GetWord(1)) << 32; }
  uint64_t GetHigh() const { return uint64_t(GetWord(2)) | uint64_t(GetWord(3)) << 32; }
  void SetLow(uint64_t v) {
    SetWord(0, uint32_t(v));
    SetWord(1, uint32_t(v >> 32));
  }
  void SetHigh(uint64_t v) {
    SetWord(2, uint32_t(v));
    SetWord(3, uint32_t(v >> 32));
  }
  unsigned char *GetBytes() { return m_aData; }
  const unsigned char *GetBytes() const { return m_aData; }

  static const char ms_szGuidFormat[];
  static const char ms_szHexStr[];
  static std::atomic<int32_t> ms_lSequenceCounter;

 protected:
  // Defined in the source file, where both StringToGuid overloads instantiate it, so other source
  // files can reach it through those two alone.
  template <typename Ch>
  bool __StringToGuid(const Ch *text);
  unsigned char m_aData[16];
};

// Adds text buffers so that callers need none of their own. The texts are written when a string
// method runs and do not follow later changes of the bytes. Both string methods write to the
// object, so they are not const, and threads sharing one object must take turns.
class CISGuid : public CISGuidBase {
 public:
  CISGuid() : m_szText{}, m_wszText{} {}
  // Converts implicitly and takes over the bytes alone; both texts start empty.
  CISGuid(const CISGuidBase &g) : CISGuidBase(g), m_szText{}, m_wszText{} {}
  void Clear();
  // Hides the base overloads, so formatting a CISGuid into a caller's buffer needs the
  // CISGuidBase:: qualifier.
  const char *GuidToString(int format = EGuidFormat_Braces);
  const WCHAR *GuidToStringWide(int format = EGuidFormat_Braces);

 private:
  char m_szText[39];
  WCHAR m_wszText[39];
};
