// The sharing server: a listening server of the library on a store folder and a port.
// usage: trelvo_server [--key PEM-FILE] [--log-stderr] STORE-FOLDER PORT
// The key and certificate come from --key, else from TRELVO_SERVER_PEM (PEM text or a file's path).
// The server works in its store folder: "Trelvo_AutoCert.pem" there is written from the key when
// missing and is what the server serves; its config.txt, secrets and log ("ISTrc00.txt") are
// there too (the log goes to standard error with --log-stderr). Standard output gets one line,
// "listening on ADDRESS:PORT"; SIGTERM or SIGINT stops the server and closes its store.
// The soft limit of open descriptors is raised to the hard limit, one descriptor a connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "dllhandle.h"
#include "dllserver.h"
#include "misclib/tracer.h"
#include "xtcpitem.h"

namespace {

const char kAutoCert[] = "Trelvo_AutoCert.pem";
const char kPemSetting[] = "TRELVO_SERVER_PEM";

// Exit codes.
enum { kUsage = 2, kBadStore = 3, kBadKey = 4, kNoListener = 5 };

int Fail(int code, const std::string& text) {
  fprintf(stderr, "trelvo_server: %s\n", text.c_str());
  return code;
}

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

// Whether the PEM text holds a private key and a certificate that belongs to it.
bool KeyAndCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  const bool ok = key && cert && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return ok;
}

bool Port(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || n < 1 || n > 65535) return false;
  port = int(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile;
  bool logToStderr = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (strcmp(argv[i], "--key") == 0 && i + 1 < argc)
      keyFile = argv[++i];
    else if (strcmp(argv[i], "--log-stderr") == 0)
      logToStderr = true;
    else
      break;
  }
  if (argc - i != 2) return Fail(kUsage, "usage: trelvo_server [--key PEM-FILE] [--log-stderr] STORE-FOLDER PORT");
  int port = 0;
  if (!Port(argv[i + 1], port)) return Fail(kUsage, std::string("not a port (1 to 65535): ") + argv[i + 1]);

  // The deployment's key and certificate.
  std::string pem;
  if (keyFile.empty()) {
    const char* v = getenv(kPemSetting);
    if (!v || !*v) return Fail(kBadKey, "no key: give --key PEM-FILE or set TRELVO_SERVER_PEM");
    if (strstr(v, "-----BEGIN"))
      pem = v;
    else
      keyFile = v;
  }
  if (!keyFile.empty()) {
    if (!ReadAll(keyFile, pem)) return Fail(kBadKey, "cannot read the key file " + keyFile + ": " + strerror(errno));
    char full[PATH_MAX];
    if (!realpath(keyFile.c_str(), full)) return Fail(kBadKey, "cannot read the key file " + keyFile);
    keyFile = full;
  }
  if (!KeyAndCertificate(pem))
    return Fail(kBadKey, "the key " + (keyFile.empty() ? std::string(kPemSetting) : keyFile) +
                             " holds no private key with its certificate");

  // The store folder is the server's working folder.
  const std::string store = argv[i];
  if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(kBadStore, "cannot make the store folder " + store + ": " + strerror(errno));
  char full[PATH_MAX];
  struct stat st;
  if (!realpath(store.c_str(), full) || stat(full, &st) != 0 || !S_ISDIR(st.st_mode) || chdir(full) != 0)
    return Fail(kBadStore, "not a folder: " + store);
  const std::string home = full;
  setenv("TRELVO_CONFIG_DIR", home.c_str(), 0);
  if (!keyFile.empty()) setenv(kPemSetting, keyFile.c_str(), 1);
  std::string served;
  if (ReadAll(kAutoCert, served) && served != pem)
    fprintf(stderr, "trelvo_server: warning: %s/%s differs from the key given; the server uses %s\n", home.c_str(),
            kAutoCert, kAutoCert);

  // The log goes to standard error or to the store folder; standard output keeps its one line.
  FILE* out = fdopen(dup(1), "w");
  if (!out) out = fopen("/dev/null", "w");  // no standard output to keep
  dup2(2, 1);
  if (logToStderr)
    CTracer::SetDefaultLevelAndPath(CTracer::ms_nLogLevel, nullptr);
  else
    CTracer::SetDefaultLevelAndPath(CTracer::ms_nLogLevel, CLBText(home.c_str()).BufferWideConst());

  // Each connection takes a descriptor: the soft limit is raised to the hard one.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // The signals that stop the server are taken by this thread alone, once the server runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  CXTcpItem::InitializeOpenSSL();
  CDllHandle table;
  TrelvoError error = TVE_OTHER_ERROR;
  TrelvoServer* handle = nullptr;
  CXPointer<CDllServer> server = CDllServer::NewObject_(error, CLBText(""), port, CLBText(home.c_str()), &handle);
  if (error != TVE_OK || !server || !handle) return Fail(kBadStore, "cannot open the store in " + home);
  if (server->trvServerStart() != TVE_OK) {
    server->DeleteThisAsCreator();
    return Fail(kNoListener,
                "cannot listen on port " + std::to_string(port) + " (in use, or the store is used by another server)");
  }
  // The listener takes every IPv4 interface.
  fprintf(out, "listening on 0.0.0.0:%d\n", server->GetPort());
  fflush(out);
  int signal = 0;
  sigwait(&stop, &signal);
  server->DeleteThisAsCreator();
  server = CXPointer<CDllServer>();
  fprintf(stderr, "trelvo_server: stopped (%s)\n", strsignal(signal));
  return 0;
}
