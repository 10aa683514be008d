// A shared folder between two computers, each a process of its own (the README's example program),
// through a sharing server on 127.0.0.1 over TLS: many files written into the first computer's folder,
// timed until every one is in the second's with its bytes, and the latency of one edited file. Next to
// them, in the same run: what plain OpenSSL moves over loopback TLS, and `rsync -a --fsync` of the same
// files between two local folders.
//
//   trelvo_sync_benchmark [large count] [small count] [edits] [bound s]   (defaults 1000, 10000, 20, 3600)
//
// Each batch and each edit gives up after the bound; what arrived by then is reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "freeport.h"
#include "loopback_tls.h"
#include "testprocess.h"

namespace {

using namespace loopbacktls;
namespace fs = std::filesystem;

constexpr long long kLarge = 1 << 20;
constexpr long long kSmall = 4 << 10;
double g_dBoundSeconds = 3600;

std::string Bytes(long long size, std::mt19937_64 &random) {
  std::string s(size_t(size), '\0');
  for (size_t i = 0; i < s.size(); i += 8) {
    const uint64_t v = random();
    for (size_t k = 0; k < 8 && i + k < s.size(); ++k) s[i + k] = char(v >> (8 * k));
  }
  return s;
}

std::string Read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Write(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

long long SizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Writes count files of size into from/prefix*, waits until each has its size in to/, then compares
// the bytes; the seconds it took, or a negative value when the bound passed or a file differed.
double Batch(const std::string &from, const std::string &to, const std::string &prefix, int count, long long size,
             std::mt19937_64 &random) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".bin");
  const auto t0 = Clock::now();
  for (const std::string &n : names) Write(from + "/" + n, Bytes(size, random));
  std::vector<bool> there(names.size(), false);
  size_t arrived = 0;
  auto last = Clock::now();
  while (arrived < names.size()) {
    for (size_t i = 0; i < names.size(); ++i)
      if (!there[i] && SizeOf(to + "/" + names[i]) == size) {
        there[i] = true;
        ++arrived;
      }
    if (arrived == names.size()) break;
    if (Seconds(t0, Clock::now()) > g_dBoundSeconds) {
      printf("  bound passed: %zu of %zu files arrived\n", arrived, names.size());
      return -1;
    }
    if (Seconds(last, Clock::now()) > 30) {
      last = Clock::now();
      printf("  ... %zu of %zu after %.0f s\n", arrived, names.size(), Seconds(t0, last));
      fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = Seconds(t0, Clock::now());
  for (const std::string &n : names)
    if (Read(from + "/" + n) != Read(to + "/" + n)) {
      printf("  %s differs\n", n.c_str());
      return -1;
    }
  return seconds;
}

// Edits one 4 KiB file edits times; each edit is timed until the other folder holds its bytes.
std::vector<double> Edits(const std::string &from, const std::string &to, int edits, std::mt19937_64 &random) {
  std::vector<double> out;
  const std::string name = "edited.bin";
  for (int i = 0; edits > 0 && i <= edits; ++i) {
    const std::string bytes = Bytes(kSmall, random);
    const auto t0 = Clock::now();
    Write(from + "/" + name, bytes);
    while (Read(to + "/" + name) != bytes) {
      if (Seconds(t0, Clock::now()) > g_dBoundSeconds) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first write makes the file; the edits after it are measured.
    if (i > 0) out.push_back(Seconds(t0, Clock::now()));
  }
  return out;
}

double Rsync(const std::string &from, const std::string &to) {
  const auto t0 = Clock::now();
  const std::string cmd = "rsync -a --fsync '" + from + "/' '" + to + "/' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  return Seconds(t0, Clock::now());
}

// rsync of the batch's files, copied out of the first folder, into a new local folder.
double RsyncOf(const std::string &folder, const std::string &prefix, int count, const std::string &work) {
  const std::string src = work + "/rsync-src-" + prefix, to = work + "/rsync-" + prefix;
  fs::create_directories(src);
  for (int i = 0; i < count; ++i)
    fs::copy_file(folder + "/" + prefix + std::to_string(i) + ".bin", src + "/" + std::to_string(i));
  const double seconds = Rsync(src, to);
  fs::remove_all(src);
  fs::remove_all(to);
  return seconds;
}

void Report(const char *what, int count, long long size, double seconds, double rsync) {
  const double mib = MiB(double(count) * double(size));
  if (seconds < 0) {
    printf("%-28s did not complete\n", what);
  } else {
    printf("%-28s %8.1f s  %8.2f MiB/s  %9.1f files/s\n", what, seconds, mib / seconds, count / seconds);
  }
  if (rsync < 0)
    printf("%-28s (rsync not available)\n", "  rsync -a --fsync");
  else
    printf("%-28s %8.1f s  %8.2f MiB/s  %9.1f files/s\n", "  rsync -a --fsync", rsync, mib / rsync, count / rsync);
  fflush(stdout);
}

int FreePort() { return freeport::FreePort(); }

// One computer of the share: the example program, its notifications on its output.
bool StartComputer(testprocess::CProcess &p, const std::string &address, const std::string &name,
                   const std::string &folder, const std::string &invitation, const std::vector<std::string> &env) {
  if (!p.Start("trelvo_sync_example",
               {address, "computer-" + name, name + "@example.com", "pw-" + name, folder, invitation}, env))
    return false;
  return p.WaitForLine("synchronising " + folder, 120000);
}

// Reads what the processes print while the run goes on, so that none of them blocks on a full pipe.
class CDrain {
 public:
  explicit CDrain(std::vector<testprocess::CProcess *> processes) {
    for (testprocess::CProcess *p : processes)
      m_vThreads.emplace_back([this, p] {
        std::string line;
        while (!m_bStop.load())
          if (!p->ReadLine(line, 200) && !p->IsRunning()) break;
      });
  }
  ~CDrain() {
    m_bStop = true;
    for (std::thread &t : m_vThreads) t.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_vThreads;
};

}  // namespace

int main(int argc, char **argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int edits = argc > 3 ? std::atoi(argv[3]) : 20;
  if (argc > 4) g_dBoundSeconds = std::atof(argv[4]);
  char pattern[] = "/tmp/trelvo-syncbench-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const std::string work = pattern, a = work + "/a", b = work + "/b", pki = work + "/pki";
  for (const std::string &d : {a, b, pki}) fs::create_directories(d);
  std::mt19937_64 random(20261218);

  // The floor: plain OpenSSL over loopback TLS.
  Child sink = Start(&SinkBody, 0);
  const double openssl = OpenSslLoopback(sink.port, 1LL << 30);
  Finish(sink);

  const std::string passphrase(69, 'k');
  const std::vector<std::string> env = {"TRELVO_STORE_PASSPHRASE=" + passphrase,
                                        "TRELVO_TRUST_ANCHOR=" + pki + "/anchor.pem"};
  const int port = FreePort();
  testprocess::CProcess server, first, second;
  if (!server.Start("trelvo_sync_server_peer", {work + "/store", std::to_string(port), pki}, env) ||
      !server.WaitForLine("ready", 120000)) {
    printf("the server did not start\n");
    return 3;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (!StartComputer(first, address, "a", a, work + "/invitation.txt", env) ||
      !StartComputer(second, address, "b", b, work + "/invitation.txt", env)) {
    printf("a computer did not start its share\n");
    return 4;
  }
  std::unique_ptr<CDrain> drain(new CDrain({&server, &first, &second}));
  // Both shares run; the first empty scans are done.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  printf("OpenSSL loopback TLS          %8.2f MiB/s\n", openssl);
  const double bigSeconds = Batch(a, b, "large-", large, kLarge, random);
  Report("1 MiB files", large, kLarge, bigSeconds, RsyncOf(a, "large-", large, work));
  const double smallSeconds = Batch(a, b, "small-", small, kSmall, random);
  Report("4 KiB files", small, kSmall, smallSeconds, RsyncOf(a, "small-", small, work));

  std::vector<double> latency = Edits(a, b, edits, random);
  std::sort(latency.begin(), latency.end());
  if (latency.size() < size_t(edits)) {
    printf("edit latency: %zu of %d edits arrived\n", latency.size(), edits);
  } else if (!latency.empty()) {
    const double median = latency[latency.size() / 2];
    const double p95 = latency[std::min(latency.size() - 1, size_t(0.95 * double(latency.size())))];
    printf("edit latency (4 KiB, %d edits)  median %.2f s  95th percentile %.2f s\n", edits, median, p95);
  }
  drain.reset();
  first.Stop(120000);
  second.Stop(120000);
  server.Stop(120000);
  if (bigSeconds < 0 || smallSeconds < 0 || latency.size() < size_t(edits)) {
    // What the three processes printed stays with the folders, for a look.
    Write(work + "/a.out", first.Output());
    Write(work + "/b.out", second.Output());
    Write(work + "/server.out", server.Output());
    printf("kept %s\n", work.c_str());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
