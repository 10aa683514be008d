// The byte forms of session blocks and answers, apart from the server session
// driver, so that client tests link them without the server side.
#include "sessiondriver.h"

#include <cstring>

#include "isaes.h"

namespace sessiondriver {

Bytes Of(const CISBlob& b) {
  return b.GetWriteLength() ? Bytes(b.GetBuffer(), b.GetBuffer() + b.GetWriteLength()) : Bytes();
}
Bytes Of(const CXParams& p) {
  return p.GetWritePos() ? Bytes(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos()) : Bytes();
}

// The size field counts the payload alone, without the 8 header bytes: a 3-byte payload gives 11
// bytes with size 3. An empty payload gives just the header.
Bytes Raw(int type, const Bytes& payload, uint16_t part) {
  CISBlockHdr h;
  h.SetType(EISBlock(type));
  h.SetSize(int(payload.size()));
  h.SetPart(part);
  Bytes out(8 + payload.size());
  memcpy(out.data(), h.m_aRaw, 8);
  if (!payload.empty()) memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

void ClientAnswer(CISBlob& answer, Bytes& storage, const Bytes& body) {
  CISBlob head;
  head.SetCommandNumber(EBlobTag_ToClient, 7);
  storage.assign(head.GetBuffer(), head.GetBuffer() + head.GetWriteLength());
  storage.insert(storage.end(), body.begin(), body.end());
  answer.SetBuffer(storage.data(), int(storage.size()));
  // Two tags and one number are read here, so the caller's next read starts at body.
  answer.GetNextTag();
  answer.GetNextTag();
  int n = 0;
  answer.GetData(n);
}

// Appends whole end atoms while the stream is shorter than 16 bytes; a stream of 16 or more is
// left as it is, and an empty one becomes end atoms only.
void FillWithEnd(Bytes& stream) {
  CXParams end(16, 16);
  end.AddTag(EParamTag_End);
  while (stream.size() < 16)
    stream.insert(stream.end(), end.GetWriteBuffer(), end.GetWriteBuffer() + end.GetWritePos());
}

Bytes PushedBlock(const Bytes& plain, const uint8_t* key32) {
  Bytes cipher(plain);
  // Filling comes before encryption, so the cipher is given at least 16 bytes; the block's size
  // then counts the filler as well. A failed encryption returns an empty vector instead of a
  // block.
  FillWithEnd(cipher);
  CISAes aes;
  if (aes.Encrypt(cipher.data(), int(cipher.size()), key32, 32, int(cipher.size())) != 0) return Bytes();
  return Raw(EISBlock_PushParam, cipher);
}

CISBlob CommandBlob(int number, const CISBlob& inner) {
  CISBlob b;
  b.AddTag(EBlobTag_ToServer, 0LL);
  b.AddTag(EBlobTag__RequestID, (long long)number);
  b.AddTagBlob(EBlobTagX_Commands, inner);
  b.AddTagOnly(EBlobTag_EOF);
  return b;
}

}  // namespace sessiondriver
