// Network block receive buffer and split-blob reassembly on hostile bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "xparams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  // The input is a stream of raw blocks as a connection delivers them.
  static CISBlock rx;
  // The buffer is static and outlives a call, so leftovers of the previous input must go for a
  // crash to reproduce from its input alone.
  rx.Clear();
  CISBlob whole;
  std::vector<uint8_t> assembly;
  size_t pos = 0;
  int guard = 0;
  while (pos < size && guard++ < 10000) {
    // Room is what is left of one header and one full payload: with 100 bytes held, mc_nPayload -
    // 92.
    const int room = 8 + CISBlock::mc_nPayload - rx.GetUsedSize();
    int n = int(size - pos);
    if (n > room) n = room;
    if (n <= 0) break;
    rx.AppendRaw(data + pos, n);
    pos += size_t(n);
    while (rx.IsDataValid()) {
      const CISBlockHdr& h = rx.Header();
      const int type = h.GetType_();
      const int payload = h.GetSize();
      const uint16_t part = h.GetPart();
      // Checked before the payload is read; the break leaves only the inner loop, so the next
      // bytes start on an empty buffer.
      if (payload > CISBlock::mc_nPayload) {
        rx.Clear();
        break;
      }
      const uint8_t* p = rx.GetPayload();
      if (part != 0) {
        // The top bit is masked off, so 0x8001 restarts the assembly just as 1 does.
        if ((part & 0x7FFF) == 1) assembly.clear();
        if (assembly.size() + size_t(payload) <= (1u << 21)) assembly.insert(assembly.end(), p, p + payload);
      }
      if (type == 14) {
        CISBlob blob;
        blob.SetBuffer(p, payload);
        bool complete = false;
        if (blob.IsSplittedBlob()) {
          if (!whole.AddSplittedBlob(blob, &complete)) whole.Clear();
          if (complete)
            while (!whole.IsEndOfBlob()) whole.GetNextTag();
        }
      } else if (type == 13 || type == 12) {
        CXParams params;
        params.SetBuffGet_Borrow(p, payload);
        params.ValidateContent();
      }
      // Comes last because p points into rx.
      rx.RemoveFirstMessage();
    }
    // A full buffer without a valid block would leave no room and end the outer loop with input
    // unread.
    if (!rx.IsDataValid() && rx.GetUsedSize() >= 8 + CISBlock::mc_nPayload) rx.Clear();
  }
  return 0;
}
