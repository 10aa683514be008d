// Untrusted UTF-8 through every walk of the case helpers and the text class.
#include <cstdio>
#include <cstring>
#include <vector>

#include "lbtext.h"
#include "lbupper.h"
#include "tracer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CTracer::ms_nLogToStdOut = 2;
  if (!freopen("/dev/null", "w", stdout)) return 0;  // assertion reports are expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Two texts, split at the first 0xFF byte (or in the middle), each exactly sized.
  size_t cut = size / 2;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == 0xFF) {
      cut = i;
      break;
    }
  std::vector<UTF8> a(data, data + cut), b(data + (cut < size ? cut + 1 : size), data + size);
  a.push_back(0);
  b.push_back(0);
  const UTF8* pa = a.data();
  const UTF8* pb = b.data();
  const int na = int(strlen(reinterpret_cast<const char*>(pa)));
  const int nb = int(strlen(reinterpret_cast<const char*>(pb)));

  __memicmp(pa, pb, (na < nb ? na : nb) + 1);
  __stricmp(pa, pb);
  CLBUpper::memicmp(pa, pb, (na < nb ? na : nb) + 1);
  __stristr(pa, pb);
  __strstr(pa, pb);
  __memistr(pa, pa + na, pb, nb + 1);
  if (nb > 0) __memistr(pa, pa + na, pb, nb);
  __memchr(pa, 0xE5, na);
  __WCMatch(pa, pb);
  CLBText::MatchWildcard(pa, pa + na, pb, pb + nb);
  UTF8 up[64];
  CLBUpper::UpperStr(up, pa, int(sizeof(up)));
  char narrow[64];
  __strcpy(false, narrow, int(sizeof(narrow)), pa);

  CLBText t(pa), f(pb);
  t.pos('a', 1);
  t.posReverse('/');
  int index = 0;
  t.DecodeParameter(" \t#", index);
  index = 0;
  t.DecodeLine(index);
  t.substringUTF8(1, 3);
  t.compareIcase(f);
  CLBText r(t);
  r.replace(f, CLBText("x"), 3);
  t.lengthWide();
  t.lengthChar();
  return 0;
}
