// Reads arbitrary bytes as a package. The first input byte picks a form:
// bit 0 puts the reader's certificate digest into the first session header,
// bit 1 puts a valid session before the bytes; the rest is the package.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "logging/logging.h"
#include "pki.h"
#include "streams/package.h"

namespace {

struct Fixture {
  tampki::Identity ca = tampki::makeCa("Fuzz CA");
  tampki::Identity recipient = tampki::issue(ca, "Fuzz recipient", tampki::Purpose::Recipient);
  std::string digest;
  std::string session;
  Fixture() {
    loggingLogLevel = 0;
    Stream *buffer = bufferStreamOpen();
    Stream *w = pstreamWriterOpen(buffer, recipient.certificate.get());
    w->Write(w, "a valid session", 15);
    w->Flush(w);
    buffer->Seek(buffer, -1, 0);
    session.resize(size_t(buffer->Size(buffer)));
    buffer->Read(buffer, session.data(), uint32_t(session.size()));
    digest = session.substr(4, 32);
    w->Close(w);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  if ((data[0] & 1) && bytes.size() >= 36) bytes.replace(4, 32, fixture.digest);
  if (data[0] & 2) bytes = fixture.session + bytes;
  Stream *source = memoryStreamOpen(bytes.data(), uint32_t(bytes.size()), 0);
  Stream *reader = pstreamReaderOpen(source, fixture.recipient.certificate.get(), fixture.recipient.key.get());
  unsigned char out[97];
  uint32_t piece = 1 + data[0] % 97;
  while (reader->Read(reader, out, piece) == piece) {
  }
  reader->Close(reader);
  source->Close(source);
  return 0;
}
