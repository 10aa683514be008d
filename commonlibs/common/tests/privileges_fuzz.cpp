// Signed privileges on hostile bytes. Byte 0 chooses: even, the rest is a signature (DER) over
// fixed content; odd, the rest is the privileges text, which a signer of the trusted test CA
// signs as the signed attribute, so that the text reaches the reader behind the signature check.
// Either way the privileges are merged into an object that holds one member already.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/privileges.h"
#include "data/json.h"
#include "logging/logging.h"
#include "pki.h"

namespace {

struct Trust {
  tampki::Identity ca = tampki::makeCa("Fuzz CA");
  tampki::Identity signer = tampki::issue(ca, "Fuzz signer", tampki::Purpose::Signer);
  std::shared_ptr<X509_STORE> store = tampki::storeOf({ca.certificate});
};

const std::string kContent = "signed content\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Trust *trust = (loggingLogLevel = 0, new Trust());
  if (size < 1 || size > 65536) return 0;
  std::vector<unsigned char> signature;
  if (data[0] & 1) {
    signature =
        tampki::signBytes(kContent, std::string(reinterpret_cast<const char *>(data + 1), size - 1), trust->signer);
    if (signature.empty()) return 0;
  } else {
    signature.assign(data + 1, data + size);
  }
  JSONValue *privileges = jsonObjectCreate(nullptr);
  jsonObjectSet(privileges, L"update.allow", jsonBooleanCreate(0));
  ipcGetDataPrivileges(kContent.data(), kContent.size(), signature.data(), signature.size(), trust->store.get(),
                       privileges, 0);
  jsonValueFree(privileges);
  return 0;
}
