// Fixed-width base-36 text of 64-bit values.
#pragma once

class CXPack {
 public:
  CXPack();
  const char *ToString(long long const &value);
  const char *ToString(long long const &first, long long const &second);
  const char *GetString() const { return m_szText; }

  static int __ToString(char *out, long long const &value, int n);
  static int __ToInt(long long &value, char const *text);
  static bool ToInt(long long &value, char const *text, int &pos);
  static bool ToInt(long long &first, long long &second, char const *text, int &pos);
  static void __InitStatic();
  // Value of one alphabet letter (a-z read as A-Z), -1 for any other character.
  static int __DigitIndex(int c);

  static const char ms_szLetterArrayFN[37];
  static int ms_nLetterArrayFNSize;
  static int ms_nLoopCount_FN64;
  static long long ms_i64MulArrayFN[13];

 private:
  char m_szText[27];
};
