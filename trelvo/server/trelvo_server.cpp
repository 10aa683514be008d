// The sharing server: a listening server of the library on a store folder and a port.
// usage: trelvo_server [--key PEM-FILE] [--listen ADDRESS] [--log-stderr] STORE-FOLDER PORT
// The key and certificate come from --key, else from TRELVO_SERVER_PEM (PEM text or a file's path).
// The server works in its store folder: "Trelvo_AutoCert.pem" there is written from the key when
// missing and is what the server serves; its config.txt, secrets and log ("ISTrc00.txt") are
// there too (the log goes to standard error with --log-stderr). It listens on the addresses that
// --listen, else the setting SERVERINTERFACEADRESS, resolves to. Standard output gets one line,
// "listening on ADDRESS:PORT[, ADDRESS:PORT...]"; SIGTERM or SIGINT stops the server and closes its store.
// The soft limit of open descriptors is raised to the hard limit, one descriptor a connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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
#include "tcpconnect.h"
#include "xtcpitem.h"
#include "xtcplistener.h"
#include "xx.h"

namespace {

const char kAutoCert[] = "Trelvo_AutoCert.pem";
const char kPemSetting[] = "TRELVO_SERVER_PEM";

// Exit codes.
enum { kUsage = 2, kBadStore = 3, kBadKey = 4, kNoListener = 5 };

const char kUsageText[] = "usage: trelvo_server [--key PEM-FILE] [--listen ADDRESS] [--log-stderr] STORE-FOLDER PORT";

const char kHelpText[] =
    "The sharing server: serves the computers of shared folders over TLS from its store folder,\n"
    "until SIGTERM or SIGINT (Ctrl-C) stops it.\n"
    "\n"
    "  STORE-FOLDER      its working folder, made when missing: the store (SERV), config.txt,\n"
    "                    the installation's secrets, the log ISTrc00.txt and Trelvo_AutoCert.pem\n"
    "  PORT              the TCP port, 1 to 65535\n"
    "  --key PEM-FILE    the RSA private key (at least 2048 bits) and then its certificate\n"
    "  --listen ADDRESS  the address or host name to listen on, in place of SERVERINTERFACEADRESS;\n"
    "                    a name listens on every address it resolves to, 0.0.0.0 on every IPv4 interface\n"
    "  --log-stderr      the log goes to standard error instead of ISTrc00.txt\n"
    "  --help            this text\n"
    "\n"
    "Standard output gets one line, \"listening on ADDRESS:PORT\", with each address bound\n"
    "(IPv6 ones as [ADDRESS]:PORT).\n"
    "\n"
    "Environment:\n"
    "  TRELVO_SERVER_PEM         the key and certificate (PEM text or a file's path) when --key is not given\n"
    "  TRELVO_CONFIG_DIR         the folder of config.txt and the secrets files (default STORE-FOLDER)\n"
    "  TRELVO_STORE_PASSPHRASE   the key text of the store's record files (default: made once, kept in\n"
    "                            Trelvo_StorePassphrase.txt)\n"
    "  TRELVO_INVITE_KEY_TEXT, TRELVO_INVITE_GUID_TEXT   the key of the invitation files (default: made\n"
    "                            once, kept in Trelvo_InviteTexts.txt)\n"
    "  TRELVO_CONTENT_HASH_KEY, TRELVO_RANDOM_SEED_PHRASE, TRELVO_MAX_PART_SERIES, TMPDIR\n"
    "                            as the README's Settings say\n"
    "\n"
    "config.txt (written as a commented template when missing):\n"
    "  SERVERINTERFACEADRESS     the address or host name to listen on (default localhost)\n"
    "  SERVERDEFAULTTHREADS, SERVERMAXTHREADS, INVITE..., DENYBROWSERMESSAGE, CREATELISTVERSIONFILES\n"
    "  SERVERPATH and SERVERINTERFACEPORT are replaced by STORE-FOLDER and PORT.\n"
    "\n"
    "Exit codes: 0 stopped, 2 usage, 3 a store folder that cannot be made or used, 4 no key, or a key\n"
    "that cannot be read, holds no private key with its certificate or is refused by TLS, 5 no listener\n"
    "(an address that cannot be resolved or bound, or another server uses the store).\n";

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

// OpenSSL's message of its last error, and its queue emptied.
std::string OpenSslMessage() {
  char text[256] = "no message";
  if (const unsigned long e = ERR_peek_last_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Why the TLS layer would not serve the PEM text (a private key and its certificate), as the
// server loads it at OpenSSL's default security level; empty when it would.
std::string RefusedKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  std::string why;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!key || !cert || X509_check_private_key(cert, key) != 1)
    why = "holds no private key with its certificate";
  else if (!ctx)
    why = "cannot be tried: " + OpenSslMessage();
  else if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
           SSL_CTX_check_private_key(ctx) != 1)
    why = "is refused by TLS: " + OpenSslMessage();
  else if (EVP_PKEY_get_bits(key) < CXTcpItem::mc_nMinKeyBits)
    why = "is refused by TLS: a key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits, at least " +
          std::to_string(CXTcpItem::mc_nMinKeyBits) + " are needed";
  SSL_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return why;
}

// A warning when others than its owner may read the key file.
void WarnWhenShared(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    fprintf(stderr, "trelvo_server: warning: the key file %s can be read by others (mode %04o): chmod 600 it\n",
            file.c_str(), unsigned(st.st_mode & 07777));
}

bool Port(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || n < 1 || n > 65535) return false;
  port = int(n);
  return true;
}

// The lines of a text, each given to the callback.
template <class Each>
void ForEachLine(const std::string& text, Each each) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) each(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, listenAddress;
  bool logToStderr = false, listenGiven = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsageText, stdout);
      fputs("\n\n", stdout);
      fputs(kHelpText, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--key") == 0 && i + 1 < argc)
      keyFile = argv[++i];
    else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc && argv[i + 1][0] != 0)
      listenAddress = argv[++i], listenGiven = true;
    else if (strcmp(argv[i], "--log-stderr") == 0)
      logToStderr = true;
    else
      break;
  }
  if (argc - i != 2) return Fail(kUsage, kUsageText);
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
    WarnWhenShared(keyFile);
  }
  const std::string keyName = keyFile.empty() ? std::string(kPemSetting) : keyFile;
  std::string refused = RefusedKey(pem);
  if (!refused.empty()) return Fail(kBadKey, "the key " + keyName + " " + refused);

  // The store folder is the server's working folder.
  const std::string store = argv[i];
  if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(kBadStore, "cannot make the store folder " + store + ": " + strerror(errno));
  char full[PATH_MAX];
  struct stat st;
  if (!realpath(store.c_str(), full) || stat(full, &st) != 0)
    return Fail(kBadStore, "cannot resolve the store folder " + store + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return Fail(kBadStore, "the store folder " + store + " is not a folder: " + strerror(ENOTDIR));
  if (chdir(full) != 0) return Fail(kBadStore, "cannot enter the store folder " + store + ": " + strerror(errno));
  const std::string home = full;
  setenv("TRELVO_CONFIG_DIR", home.c_str(), 0);
  if (!keyFile.empty()) setenv(kPemSetting, keyFile.c_str(), 1);
  std::string served;
  if (ReadAll(kAutoCert, served) && served != pem) {
    fprintf(stderr, "trelvo_server: warning: %s/%s differs from the key given; the server uses %s\n", home.c_str(),
            kAutoCert, kAutoCert);
    refused = RefusedKey(served);
    if (!refused.empty()) return Fail(kBadKey, "the key " + home + "/" + kAutoCert + " " + refused);
  }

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
  CXPointer<CDllServer> server =
      CDllServer::NewObject_(error, CLBText(listenAddress.c_str()), port, CLBText(home.c_str()), &handle);
  if (error != TVE_OK || !server || !handle) return Fail(kBadStore, "cannot open the store in " + home);
  const std::string where = listenGiven ? "--listen " + listenAddress : "SERVERINTERFACEADRESS";
  if (server->trvServerStart() != TVE_OK) {
    const std::string failures = server->GetRoot() ? server->GetRoot()->GetListenFailures() : std::string();
    server->DeleteThisAsCreator();
    if (failures.empty())
      return Fail(kNoListener, "cannot listen: the store in " + home + " is used by another server");
    ForEachLine(failures, [&](const std::string& line) { Fail(kNoListener, line + " (" + where + ")"); });
    return kNoListener;
  }
  ForEachLine(server->GetRoot()->GetListenFailures(),
              [&](const std::string& line) { Fail(0, "warning: " + line + " (" + where + ")"); });
  std::string bound;
  for (const CXTcpListener* l = server->GetRoot()->GetListenerThread_()->GetListener(); l; l = l->GetNextListener())
    bound += (bound.empty() ? "" : ", ") + l->GetAddress();
  fprintf(out, "listening on %s\n", bound.c_str());
  fflush(out);
  int signal = 0;
  sigwait(&stop, &signal);
  server->DeleteThisAsCreator();
  server = CXPointer<CDllServer>();
  fprintf(stderr, "trelvo_server: stopped (%s)\n", strsignal(signal));
  return 0;
}
