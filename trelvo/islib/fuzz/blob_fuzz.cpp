// Record reader on hostile bytes: every element walk and typed reader.
#include <cstdio>
#include <string>
#include <vector>

#include "isblob.h"
#include "xparams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Assertion reports go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

// Tries the typed readers on each element whatever its tag says, so they also meet data of the
// wrong type.
static void Walk(CISBlob& b) {
  int guard = 0;
  // The guard ends the walk after 100,000 elements, even if hostile input keeps the reader from
  // reaching the end.
  while (!b.IsEndOfBlob() && guard++ < 100000) {
    const EBlobTag t = b.GetNextTag();
    long long v;
    int i;
    unsigned long u;
    b.GetData(v);
    b.GetData(i);
    b.GetData(u);
    int n = 0;
    const unsigned char* p = b.GetDataPointer(n);
    if (p && n) {
      // Touches both ends of the reported range, so that a sanitizer notices one that leaves the
      // buffer; volatile keeps the reads from being optimised away.
      volatile unsigned char sink = p[0] ^ p[n - 1];
      (void)sink;
    }
    unsigned char out[64];
    b.GetDataBlock(out, sizeof(out));
    CISGuidBase g;
    b.GetData(g);
    CLBText text;
    b.GetData(text);
    CISPwd pwd;
    b.GetData(pwd);
    CISHashAndSize h;
    b.GetData(h);
    bool f;
    b.GetData(f);
    CXParams params;
    if (b.GetData_UseBlobBuff(params)) params.ValidateContent();
    CISBlob nested;
    if (t == EBlobTag_SubBlob && b.GetData(nested)) nested.GetNextTag();
    (void)CISBlob::GetTagText(t);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limit of 1 MiB also keeps the casts of the size to int in range.
  if (size > (1 << 20)) return 0;
  // The input is const, so the readers get a copy of their own; it outlives the blobs in the
  // blocks below.
  std::vector<uint8_t> copy(data, data + size);
  {
    CISBlob b;
    b.SetBuffer(copy.data(), int(copy.size()));
    Walk(b);
  }
  {
    CISBlob b;
    b.SetBuffer(copy.data(), int(copy.size()));
    std::vector<int> iv;
    std::vector<CISGuidBase> gv;
    std::vector<__int64> lv;
    b.GetVector(iv);
    // Each reader starts again at the first element and so sees the same bytes as the one before.
    b.Restart();
    b.GetVector(gv);
    b.Restart();
    b.GetData(lv);
    b.Restart();
    int value;
    const wchar_t *t1, *t2, *t3, *t4;
    b.GetMulti(value, t1, t2, t3, t4);
    b.Restart();
    EAGPCommand c;
    CLBText a1, a2, a3, a4;
    CISGuidBase g1, g2;
    int n;
    __int64 x;
    CXKeyHash k;
    EKeyInfo ki;
    b.GetMulti(EBlobtagX_AGPCommand, c, a1, a2, a3, a4, g1, g2, n, x, k, ki);
    b.Restart();
    CISHashAndSize h;
    b.GetMulti(EBlobTag(20), g1, k, h);
    b.Restart();
    unsigned char buf[32];
    int count;
    b.GetMulti(EBlobTagF_FileData, x, buf, sizeof(buf), count);
    b.Restart();
    if (b.GetNextConditionalTag(EBlobTag_File)) b.SkipFileFromBlob();
    b.Decompress();
    b.IsSplittedBlob();
  }
  {
    // Reassembly of the input as a split part, twice in a row.
    CISBlob part, whole;
    part.SetBuffer(copy.data(), int(copy.size()));
    bool complete = false;
    whole.AddSplittedBlob(part, &complete);
    // The second call meets the state the first one has left in whole.
    whole.AddSplittedBlob(part, &complete);
  }
  {
    // The string supplies the terminator that data lacks; Encode gets a C string, which ends at
    // the first zero byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    CISBlob b;
    if (b.Encode(text.c_str())) {
      std::vector<char> out(size_t(b.GetWriteLength()) * 2 + 8);
      b.Decode(out.data(), int(out.size()));
    }
  }
  return 0;
}
