// The test PKI's command line.
//   tampki_tool make DIR              writes ca.pem, ca.key, signer.pem and signer.key into DIR
//   tampki_tool sign DIR PATH JSON    signs the file or "*.app" bundle at PATH into PATH.sig with
//                                     the privileges JSON, by the signer in DIR
#include <cstdio>
#include <string>

#include "pki.h"

int main(int argc, char **argv) {
  std::string command = argc > 2 ? argv[1] : "";
  if (command == "make" && argc == 3) {
    std::string dir = argv[2];
    tampki::Identity ca = tampki::makeCa("Tamrik test CA");
    tampki::Identity signer = tampki::issue(ca, "Tamrik test signer", tampki::Purpose::Signer);
    bool ok = tampki::writeFile(dir + "/ca.pem", tampki::pem(ca.certificate)) &&
              tampki::writeFile(dir + "/ca.key", tampki::pem(ca.key)) &&
              tampki::writeFile(dir + "/signer.pem", tampki::pem(signer.certificate)) &&
              tampki::writeFile(dir + "/signer.key", tampki::pem(signer.key));
    return ok ? 0 : 1;
  }
  if (command == "sign" && argc == 5) {
    std::string dir = argv[2];
    tampki::Identity signer{tampki::keyFromPem(tampki::readFile(dir + "/signer.key")),
                            tampki::certificateFromPem(tampki::readFile(dir + "/signer.pem"))};
    if (!signer.key || !signer.certificate) return std::fprintf(stderr, "no signer in %s\n", dir.c_str()), 1;
    return tampki::signPath(argv[3], argv[4], signer) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: tampki_tool make DIR | sign DIR PATH JSON\n");
  return 2;
}
