// Throughput of file uploads from a sync client to a sync server on
// 127.0.0.1, each in a process of its own: one large file and many small
// ones, next to what plain OpenSSL moves over loopback TLS in the same run.
//
//   trelvo_transfer_benchmark [large MiB] [small count]     (defaults 1024 and 10000)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "loopback_tls.h"
#include "isfastfile.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "issyncthread.h"
#include "serverstore.h"
#include "tcpitem.h"
#include "testpki.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xserverclient.h"
#include "xstorepathstore.h"

namespace {

using namespace loopbacktls;

// Named on both sides: RunServer passes it to Device(), and the client passes G(kDevice, 0xCC) to
// SetPC and NewSyncFile.
constexpr uint8_t kDevice = 0x51;
constexpr int kChunk = CISSyncFile::mc_nChunk;

// Built from fixed arguments in the server process and in the client process, so no key has to be
// passed between them.
CXAESKey ShareKey() {
  CXAESKey k;
  const cryptotest::Bytes b = cryptotest::Pseudo(32, 2);
  k.SetKey_RawDirect(b.data(), 32);
  return k;
}

// Enters the share key into the store's key store and then finds the store path by the hash of
// that key. Both processes run it on their own store, which gives them matching entries. The
// result is an empty pointer when the key could not be added, so callers test it before use.
CXPointer<CXStorepathStoreItem> AddShareKey(CServerStore &store) {
  auto k = store.Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), CServerStore::G(1, 0xAA),
                                                CServerStore::G(2, 0xBB), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
                                                ShareKey(), CXKeyHash(CXKeyHash::eComputeFromKey));
  if (!k) return CXPointer<CXStorepathStoreItem>();
  return store.Root()->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), k->GetKeyHash());
}

std::string FsName(const CLBText &name) {
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, name);
  return reinterpret_cast<const char *>(fs.BufferUTF8Const());
}

// ------------------------------------------------------------------ the server process

int RunServer(int out) {
  // The return values 2, 3 and 4 tell which step failed: adding the key, starting the server or
  // reporting the port.
  CServerStore server(EStorage_Server);
  if (!AddShareKey(server)) return 2;
  server.Active(server.Account(1), server.Share(server.Account(1), 2), server.Device(kDevice));
  if (!server.Root()->StartServer()) return 3;
  // The port goes out as a text line and only after StartServer has succeeded, so a parent that
  // has read it can connect at once.
  const std::string line = std::to_string(server.Port()) + "\n";
  if (write(out, line.data(), line.size()) != ssize_t(line.size())) return 4;
  close(out);
  // Serves until the parent closes standard input.
  char c;
  // read() blocks while the pipe is open and returns 0 at its end; received bytes are dropped. An
  // error (-1) ends the loop as well.
  while (read(0, &c, 1) > 0) {
  }
  server.Root()->StopServer();
  return 0;
}

int ServerBody(int, int out) { return RunServer(out); }

class Client {
 public:
  // The engine is created last because it takes the Common() and Root() of a store that has its
  // host, port and key by then. A missing store path is not reported here; Connect() tests for it.
  Client(int port, const std::string &folder) : m_xStore(EStorage_Client) {
    m_xStore.Common()->SetClientProgram_();
    CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(CServerStore::Text(folder));
    CXSettings *s = m_xStore.Settings();
    s->SetHostAddress(CServerStore::Text("127.0.0.1"));
    s->SetParameterValue(CServerStore::Text("HOSTPORT=" + std::to_string(port)), false);
    m_pPath = AddShareKey(m_xStore);
    m_pKey = new CXAESKeyStoreItem(ShareKey(), EKeyStoreType_Bit_KeyValid);
    m_pEngine.reset(new CXServerClient(m_xStore.Common(), m_xStore.Root()));
  }
  // The engine was built on objects of m_xStore, so it goes first, while the store, the path and
  // the key still exist.
  ~Client() { m_pEngine.reset(); }
  // The sync thread object is reached through the engine, so its run status and device id are set
  // after StartClient. True means that the engine is connected and the thread's icon value is 1;
  // WaitFor polls both.
  bool Connect() {
    if (!m_pPath || !m_pEngine->StartClient(CServerStore::Text("bench"))) return false;
    Thread()->SetRunStatus_(true);
    Thread()->SetPC(CServerStore::G(kDevice, 0xCC));
    return WaitFor([&] { return m_pEngine->IsConnected() && Thread()->GetIcon() == 1; });
  }
  // The encrypted upload copy of plain bytes; its physical size.
  long long Prepare(const std::string &plainFile, CISHashAndSize &hash, CLBText &copy) {
    // The steps depend on each other: the hash of the plain file goes into the archive name, and
    // the name is the target of the encryption. Any failure gives -1. After success the upload
    // needs the copy and the hash, no longer the plain file.
    CLBText name;
    bool shares = false;
    if (!hash.CalculateHashRawFile(CLBText(plainFile.c_str())) ||
        !m_xStore.Common()->CreateArchiveFileNameClient(name, m_pPath.get(), hash, EStoreType_Upload, &shares))
      return -1;
    std::filesystem::create_directories(std::filesystem::path(FsName(name)).parent_path());
    CXEncFile enc;
    enc.SetKey_(m_pKey.get());
    if (!enc.EncryptFile(name, CLBText(plainFile.c_str()))) return -1;
    copy = name;
    // Measured on the encrypted file, so the rates in main count the bytes of the copy and not
    // those of the plain file.
    return (long long)std::filesystem::file_size(FsName(name));
  }
  // Runs one transfer and blocks until it has ended and its slot is free. GetQueueIndex_ picks the
  // slot from the name and the hash; the file is entered there before Process_ starts it. True
  // needs a successful start, completion and result 0.
  bool Upload(const CLBText &copy, const CISHashAndSize &hash) {
    CISSyncFileMaster *master = m_xStore.Root()->GetFileMaster();
    CXPointer<CISSyncFile> f = master->NewSyncFile(copy, CServerStore::G(kDevice, 0xCC), m_pPath.get(), hash);
    const int cls = master->GetQueueIndex_(copy, hash);
    CISSyncClient *client = Thread()->GetSyncClient();
    f->InitSendFile_(client);
    client->SetActiveSend(cls, f.get());
    bool ok = f->Process_(client, &client->GetUploadStatistics());
    // One chunk is in flight at a time; a large file takes a while.
    for (int i = 0; ok && !f->IsProcessingCompleted() && i < 36000000; ++i) usleep(100);
    // The sync thread frees a finished transfer's slot itself; the next one goes in only once it has, or it
    // could clear that one instead.
    client->ActivateUpload();
    // At most 100,000 rounds of 100 µs, about 10 seconds; the thread is woken every 100 rounds,
    // about each 10 ms.
    for (int i = 0; client->GetActiveSend(cls) && i < 100000; ++i) {
      if (i % 100 == 0) client->WakeSyncThread();
      usleep(100);
    }
    // Also covers a wait that ran out: nothing of this transfer stays in the slot when the
    // function returns.
    client->SetActiveSend(cls, nullptr);
    if (!f->IsProcessingCompleted() || f->GetResult() != 0)
      std::fprintf(stderr, "upload ended with state %d, result %u\n", int(f->GetState()), f->GetResult());
    return ok && f->IsProcessingCompleted() && f->GetResult() == 0;
  }

 private:
  CISSyncThread *Thread() { return m_pEngine->GetSyncThread(); }
  CServerStore m_xStore;
  CXPointer<CXStorepathStoreItem> m_pPath;
  CXPointer<CXAESKeyStoreItem> m_pKey;
  std::unique_ptr<CXServerClient> m_pEngine;
};

// Writes the file in blocks of 1 MiB, all taken from one pseudo block, and replaces an existing
// file. The last block may be shorter, but not a single byte, since two bytes are stamped into
// each block.
void WritePlain(const std::string &path, long long size, unsigned seed) {
  std::ofstream f(path, std::ios::binary);
  const cryptotest::Bytes block = cryptotest::Pseudo(1 << 20, seed);
  long long left = size;
  unsigned k = 0;
  while (left > 0) {
    const long long n = std::min<long long>(left, (long long)block.size());
    // Each MiB differs from the others.
    cryptotest::Bytes b(block.begin(), block.begin() + n);
    // The block number, low byte first: block 300 (0x012C) starts with 0x2C 0x01. The stamps are
    // distinct for 65,536 blocks, which is 64 GiB.
    b[0] = uint8_t(k);
    b[1] = uint8_t(k >> 8);
    ++k;
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(n));
    left -= n;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const long long largeMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int smallCount = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process. Child processes inherit the setting, so it comes before they start.
  signal(SIGPIPE, SIG_IGN);
  CTlsTestFolder tls;  // the test PKI as server key and trust anchor, for both processes
  const std::string folder = tls.Dir().Path();

  // The processes start before this one runs any thread.
  Child sink = Start(&SinkBody, 0);
  Child server = Start(&ServerBody, 0);
  if (sink.port == 0 || server.port == 0) {
    std::fprintf(stderr, "a child process did not start\n");
    return 1;
  }
  const long long tlsBytes = largeMiB * 1024 * 1024;
  // The baseline moves as many bytes as the large plain file has, and the sink is finished before
  // the client connects, so the two measurements do not compete.
  const double openssl = OpenSslLoopback(sink.port, tlsBytes);
  Finish(sink);

  Client client(server.port, folder + "/client");
  if (!client.Connect()) {
    std::fprintf(stderr, "the client did not connect\n");
    Finish(server);
    return 1;
  }
  // One large file.
  const std::string plain = folder + "/large.plain";
  WritePlain(plain, largeMiB * 1024 * 1024, 1);
  CISHashAndSize hash;
  CLBText copy;
  const long long largeBytes = client.Prepare(plain, hash, copy);
  // The upload reads the encrypted copy, so the space of the plain file can be given back before
  // the clock starts.
  std::filesystem::remove(plain);
  auto t0 = Clock::now();
  const bool largeOk = largeBytes > 0 && client.Upload(copy, hash);
  auto t1 = Clock::now();
  const double largeRate = largeOk ? MiB(double(largeBytes)) / Seconds(t0, t1) : 0;
  const double largeSeconds = Seconds(t0, t1);

  // Many small files, one transfer after the other.
  std::vector<CISHashAndSize> hashes(static_cast<size_t>(smallCount));
  // Hashes and copies are kept for all files, so that writing and encrypting stay outside the
  // timed loop.
  std::vector<CLBText> copies(static_cast<size_t>(smallCount));
  long long smallBytes = 0;
  bool smallOk = true;
  for (int i = 0; i < smallCount && smallOk; ++i) {
    const std::string p = folder + "/small.plain";
    // A 4 KiB file is a single block with stamp 0, so it is the seed that makes the files differ.
    // Equal contents would have equal hashes.
    WritePlain(p, 4096, unsigned(1000 + i));
    const long long n = client.Prepare(p, hashes[size_t(i)], copies[size_t(i)]);
    smallOk = n > 0;
    smallBytes += n;
  }
  t0 = Clock::now();
  for (int i = 0; i < smallCount && smallOk; ++i) smallOk = client.Upload(copies[size_t(i)], hashes[size_t(i)]);
  t1 = Clock::now();
  const double smallSeconds = Seconds(t0, t1);
  const double smallRate = smallOk ? MiB(double(smallBytes)) / smallSeconds : 0;

  Finish(server);
  std::printf("chunk size                         : %d bytes\n", kChunk);
  std::printf("OpenSSL loopback TLS (%lld MiB)     : %.1f MiB/s\n", largeMiB, openssl);
  std::printf("upload of one %lld MiB file         : %s %.1f MiB/s (%.2f s, %lld bytes on the wire payload)\n",
              largeMiB, largeOk ? "ok" : "FAILED", largeRate, largeSeconds, largeBytes);
  std::printf("upload of %d files of 4 KiB      : %s %.2f MiB/s, %.0f files/s (%.2f s, %lld bytes)\n", smallCount,
              smallOk ? "ok" : "FAILED", smallRate, smallSeconds > 0 ? smallCount / smallSeconds : 0, smallSeconds,
              smallBytes);
  // The exit status is 0 only if both uploads succeeded and the baseline gave a rate above zero.
  return largeOk && smallOk && openssl > 0 ? 0 : 1;
}
