// CD-ROM area functions of the ZUZ_ interface.
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/ZUZ_API.h"

#include <cstring>

extern "C" {

int ZUZ_Make_CDKey(int bits, unsigned char* modulus, unsigned char* publicExponent, unsigned char* privateExponent) {
  if (int r = zuzmac::api::CheckActiveFunc(nullptr, 0, false)) return r;
  if (bits != 512 || !modulus || !publicExponent || !privateExponent) return 20;
  zuzRSA rsa;
  if (rsa.RSA_MakeKey(512) != 1) return 37;
  if (zuzmac::intMemcpy(rsa.GetModulus(), modulus, 64) || zuzmac::intMemcpy(rsa.GetPublicKey(), publicExponent, 64) ||
      zuzmac::intMemcpy(rsa.GetPrivateKey(), privateExponent, 64))
    return 37;
  // Self test: m = 64 zero bytes with byte 32 = 0xFF.
  unsigned char m[64] = {}, back[64] = {};
  m[32] = 0xFF;
  auto n = zuzIntegerFromLE(modulus, 64);
  auto c = udva_exp_b_mod_c(zuzIntegerFromLE(m, 64), zuzIntegerFromLE(publicExponent, 64), n);
  int r = zuzmac::intMemcpy(udva_exp_b_mod_c(c, zuzIntegerFromLE(privateExponent, 64), n), back, 64);
  return r || std::memcmp(m, back, 64) != 0 ? 37 : 0;
}

}  // extern "C"
