// A shared folder between two computers, each a process of its own (the README's example program),
// through a sharing server on 127.0.0.1 over TLS, measured in one run next to two Syncthing
// instances on 127.0.0.1 (installed from the Debian package when missing; no discovery, relays,
// NAT, usage or crash reporting, no upgrades) and `rsync -a --fsync` of the same trees:
// many 1 MiB files, many 4 KiB files, one large file, one edited file and the idle CPU. For each:
// the time until every file is in the second folder with its bytes, the CPU seconds of each
// process, its peak memory, and the time per file against the files synced so far (a plot).
//
//   trelvo_sync_benchmark [large count] [small count] [edits] [bound s] [large file MiB] [idle s] [out]
//   (defaults 1000, 10000, 20, 3600, 1024, 30, sync-benchmark)
//
// Writes out.md (the table), out.dat and out.png (time per file). Each batch and each edit gives
// up after the bound; what arrived by then is reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "freeport.h"
#include "listenline.h"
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

// ---- processes: CPU seconds and peak memory from /proc

struct CProcStat {
  pid_t ppid = 0;
  double cpu = 0;  // own user + system seconds
  double children = 0;
};

bool ReadStat(pid_t pid, CProcStat &s) {
  const std::string text = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // Fields from the state on: state ppid ... utime(12) stime(13) cutime(14) cstime(15).
  if (f.size() < 16) return false;
  const double tick = double(sysconf(_SC_CLK_TCK));
  s.ppid = pid_t(std::atol(f[1].c_str()));
  s.cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  s.children = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
  return true;
}

// The process and its living descendants.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    CProcStat s;
    if (ReadStat(pid_t(std::atol(n.c_str())), s)) parent[pid_t(std::atol(n.c_str()))] = s.ppid;
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto &p : parent)
      if (p.second == out[i]) out.push_back(p.first);
  return out;
}

// CPU seconds of the process, its living descendants and those it reaped.
double CpuOf(pid_t pid) {
  double total = 0;
  const std::vector<pid_t> tree = Tree(pid);
  for (pid_t p : tree) {
    CProcStat s;
    if (ReadStat(p, s)) total += s.cpu + (p == pid ? s.children : 0);
  }
  return total;
}

// The largest peak resident size (MiB) in the process's tree.
double PeakMiBOf(pid_t pid) {
  double peak = 0;
  for (pid_t p : Tree(pid)) {
    std::istringstream in(Read("/proc/" + std::to_string(p) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "VmHWM:") == 0) peak = std::max(peak, std::atof(line.c_str() + 6) / 1024.0);
  }
  return peak;
}

// ---- one tool's run

struct CProcess {
  std::string name;
  pid_t pid;
};

struct CFigures {
  double seconds = -1;
  std::vector<double> cpu;       // per process
  std::vector<double> arrivals;  // seconds after the start, in order
};

class CTool {
 public:
  virtual ~CTool() = default;
  virtual std::string Name() const = 0;
  virtual std::string From() const = 0;
  virtual std::string To() const = 0;
  virtual std::vector<CProcess> Processes() const = 0;
  // After files were written into the first folder.
  virtual void Written(const std::vector<std::string> &) {}
};

std::vector<double> CpuNow(const CTool &t) {
  std::vector<double> out;
  for (const CProcess &p : t.Processes()) out.push_back(CpuOf(p.pid));
  return out;
}

std::vector<double> Minus(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] - (i < b.size() ? b[i] : 0);
  return out;
}

// The names written or moved into a folder, from its inotify events, so that a batch waits without
// looking at every missing file all the time. Lost: the events overflowed (or none can be had), and every
// missing file must be looked at.
class CArrivals {
 public:
  explicit CArrivals(const std::string &folder) {
    m_nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_nFd >= 0 && inotify_add_watch(m_nFd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      close(m_nFd);
      m_nFd = -1;
    }
  }
  ~CArrivals() {
    if (m_nFd >= 0) close(m_nFd);
  }
  CArrivals(const CArrivals &) = delete;
  CArrivals &operator=(const CArrivals &) = delete;
  bool Lost() {
    const bool lost = m_bLost || m_nFd < 0;
    m_bLost = false;
    return lost;
  }
  // The names reported within ms (or sooner).
  std::vector<std::string> Wait(int ms) {
    std::vector<std::string> names;
    if (m_nFd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return names;
    }
    pollfd p{m_nFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = read(m_nFd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
        if ((e->mask & IN_Q_OVERFLOW) != 0) m_bLost = true;
        if (e->len > 0) names.emplace_back(e->name);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  int m_nFd = -1;
  bool m_bLost = false;
};

// Writes count files of size into the first folder, waits until each has its size in the second,
// then compares the bytes. The seed makes the same tree for every tool.
CFigures Batch(CTool &tool, const std::string &prefix, int count, long long size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".bin");
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
  CFigures f;
  CArrivals watch(tool.To());
  const std::vector<double> cpu0 = CpuNow(tool);
  const auto t0 = Clock::now();
  for (const std::string &n : names) Write(tool.From() + "/" + n, Bytes(size, random));
  tool.Written(names);
  std::vector<bool> there(names.size(), false);
  const auto arrived = [&](size_t i) {
    if (there[i] || SizeOf(tool.To() + "/" + names[i]) != size) return;
    there[i] = true;
    f.arrivals.push_back(Seconds(t0, Clock::now()));
  };
  auto last = Clock::now(), lastFull = Clock::now() - std::chrono::seconds(10);
  while (f.arrivals.size() < names.size()) {
    // Every missing file is looked at once a second (and when events were lost); in between only the files
    // the second folder reported as written or moved in.
    if (watch.Lost() || Seconds(lastFull, Clock::now()) >= 1) {
      lastFull = Clock::now();
      for (size_t i = 0; i < names.size(); ++i) arrived(i);
    }
    for (const std::string &n : watch.Wait(100)) {
      const auto it = index.find(n);
      if (it != index.end()) arrived(it->second);
    }
    if (f.arrivals.size() == names.size()) break;
    if (Seconds(t0, Clock::now()) > g_dBoundSeconds) {
      printf("  %s: bound passed, %zu of %zu files arrived\n", tool.Name().c_str(), f.arrivals.size(), names.size());
      f.cpu = Minus(CpuNow(tool), cpu0);
      return f;
    }
    if (Seconds(last, Clock::now()) > 30) {
      last = Clock::now();
      printf("  %s ... %zu of %zu after %.0f s\n", tool.Name().c_str(), f.arrivals.size(), names.size(),
             Seconds(t0, last));
      fflush(stdout);
    }
  }
  const double seconds = Seconds(t0, Clock::now());
  f.cpu = Minus(CpuNow(tool), cpu0);
  for (const std::string &n : names)
    if (Read(tool.From() + "/" + n) != Read(tool.To() + "/" + n)) {
      printf("  %s: %s differs\n", tool.Name().c_str(), n.c_str());
      return f;
    }
  f.seconds = seconds;
  return f;
}

// Edits one 4 KiB file edits times; each edit is timed until the other folder holds its bytes. An
// edit starts in a second of its own: a file rewritten with its size in the second of the version
// synced before is not seen by this library's scan, whose file times are whole seconds.
CFigures Edits(CTool &tool, int edits, uint64_t seed) {
  std::mt19937_64 random(seed);
  CFigures f;
  std::vector<double> out;
  const std::string name = "edited.bin";
  const std::vector<double> cpu0 = CpuNow(tool);
  for (int i = 0; edits > 0 && i <= edits; ++i) {
    const std::string bytes = Bytes(kSmall, random);
    const time_t second = time(nullptr);
    while (time(nullptr) == second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    Write(tool.From() + "/" + name, bytes);
    tool.Written({name});
    while (Read(tool.To() + "/" + name) != bytes) {
      if (Seconds(t0, Clock::now()) > g_dBoundSeconds) {
        f.cpu = Minus(CpuNow(tool), cpu0);
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The first write makes the file; the edits after it are measured.
    if (i > 0) out.push_back(Seconds(t0, Clock::now()));
  }
  f.cpu = Minus(CpuNow(tool), cpu0);
  std::sort(out.begin(), out.end());
  if (!out.empty()) f.seconds = out[out.size() / 2];
  return f;
}

CFigures Idle(CTool &tool, double seconds) {
  CFigures f;
  const std::vector<double> cpu0 = CpuNow(tool);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  f.cpu = Minus(CpuNow(tool), cpu0);
  f.seconds = seconds;
  return f;
}

// ---- this library

// One computer of the share: the example program, its notifications on its output.
bool StartComputer(testprocess::CProcess &p, const std::string &address, const std::string &name,
                   const std::string &folder, const std::string &invitation, const std::vector<std::string> &env) {
  // The first computer makes the share and its invitation, the second joins it.
  const std::string command = fs::exists(invitation) ? "join" : "create";
  if (!p.Start("trelvo_sync_example",
               {"--state", folder + ".state", command, address, "computer-" + name, name + "@example.com", "pw-" + name,
                folder, invitation},
               env))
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
          if (!p->ReadLine(line, 200)) {
            if (!p->IsRunning()) break;
            // Its output closed: nothing more comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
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

class CLibrary : public CTool {
 public:
  bool Start(const std::string &work) {
    m_sA = work + "/a";
    m_sB = work + "/b";
    const std::string pki = work + "/pki";
    for (const std::string &d : {m_sA, m_sB, pki}) fs::create_directories(d);
    const std::vector<std::string> env = {"TRELVO_STORE_PASSPHRASE=" + std::string(69, 'k'),
                                          "TRELVO_TRUST_ANCHOR=" + pki + "/anchor.pem"};
    // The server's key and certificate, made here; the certificate is the computers' trust anchor.
    const std::string key = "'" + pki + "/server.key'", anchor = "'" + pki + "/anchor.pem'";
    if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + anchor +
                     " -days 1 -subj /CN=127.0.0.1 2>/dev/null && cat " + key + " " + anchor + " > '" + pki +
                     "/server.pem'")
                        .c_str()) != 0) {
      printf("openssl did not make the server's key\n");
      return false;
    }
    const int port = freeport::FreePort();
    if (!m_xServer.Start("trelvo_server", {"--key", pki + "/server.pem", work + "/store", std::to_string(port)}, env) ||
        !m_xServer.WaitForLine(ListeningLine("localhost", port), 120000)) {
      printf("the server did not start\n");
      return false;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (!StartComputer(m_xFirst, address, "a", m_sA, work + "/invitation.txt", env) ||
        !StartComputer(m_xSecond, address, "b", m_sB, work + "/invitation.txt", env)) {
      printf("a computer did not start its share\n");
      return false;
    }
    m_pDrain = std::make_unique<CDrain>(std::vector<testprocess::CProcess *>{&m_xServer, &m_xFirst, &m_xSecond});
    // Both shares run; the first empty scans are done.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
  }
  void Stop() {
    m_pDrain.reset();
    m_xFirst.Stop(120000);
    m_xSecond.Stop(120000);
    // The computers end when their input closes; the server ends on SIGTERM.
    if (m_xServer.Pid() > 0) kill(m_xServer.Pid(), SIGTERM);
    m_xServer.Stop(120000);
  }
  std::string Name() const override { return "this library"; }
  std::string From() const override { return m_sA; }
  std::string To() const override { return m_sB; }
  std::vector<CProcess> Processes() const override {
    return {{"server", m_xServer.Pid()}, {"first", m_xFirst.Pid()}, {"second", m_xSecond.Pid()}};
  }

 private:
  std::string m_sA, m_sB;
  testprocess::CProcess m_xServer, m_xFirst, m_xSecond;
  std::unique_ptr<CDrain> m_pDrain;
};

// ---- Syncthing

std::string Run(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void Replace(std::string &text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// True once command runs here, installing its Debian package first when it is missing.
bool EnsureCommand(const std::string &command, const std::string &package) {
  const std::string present = "command -v " + command + " >/dev/null 2>&1";
  if (std::system(present.c_str()) == 0) return true;
  printf("installing the Debian package %s ...\n", package.c_str());
  fflush(stdout);
  const std::string install = std::string(geteuid() == 0 ? "" : "sudo -n env ") +
                              "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends " + package +
                              " >/dev/null";
  return std::system(install.c_str()) == 0 && std::system(present.c_str()) == 0;
}

class CSyncthing : public CTool {
 public:
  ~CSyncthing() override { Stop(); }
  bool Start(const std::string &work) {
    if (!EnsureCommand("syncthing", "syncthing")) {
      printf("syncthing is not available\n");
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      m_aNode[i].home = work + "/st-home-" + std::to_string(i);
      m_aNode[i].folder = work + (i == 0 ? "/st-a" : "/st-b");
      fs::create_directories(m_aNode[i].folder + "/.stfolder");
      const std::string gen = Run("syncthing generate --no-default-folder --home='" + m_aNode[i].home + "' 2>&1");
      const size_t at = gen.find("Device ID: ");
      if (at == std::string::npos) {
        printf("syncthing generate failed: %s\n", gen.c_str());
        return false;
      }
      m_aNode[i].id = gen.substr(at + 11, 63);
      m_aNode[i].listen = freeport::FreePort();
      m_aNode[i].gui = freeport::FreePort();
    }
    for (int i = 0; i < 2; ++i) {
      Node &me = m_aNode[i], &peer = m_aNode[1 - i];
      std::string config = Read(me.home + "/config.xml");
      const size_t key = config.find("<apikey>"), keyEnd = config.find("</apikey>");
      if (key == std::string::npos || keyEnd == std::string::npos) return false;
      me.key = config.substr(key + 8, keyEnd - key - 8);
      Replace(config, "<address>127.0.0.1:8384</address>",
              "<address>127.0.0.1:" + std::to_string(me.gui) + "</address>");
      Replace(config, "<listenAddress>default</listenAddress>",
              "<listenAddress>tcp://127.0.0.1:" + std::to_string(me.listen) + "</listenAddress>");
      for (const char *off : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled", "natEnabled",
                              "startBrowser", "crashReportingEnabled"})
        Replace(config, std::string("<") + off + ">true<", std::string("<") + off + ">false<");
      Replace(config, "<urAccepted>0</urAccepted>", "<urAccepted>-1</urAccepted>");
      Replace(config, "<autoUpgradeIntervalH>12</autoUpgradeIntervalH>",
              "<autoUpgradeIntervalH>0</autoUpgradeIntervalH>");
      Replace(config, "    <gui ",
              "    <folder id=\"bench\" label=\"bench\" path=\"" + me.folder +
                  "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"10\">\n"
                  "        <device id=\"" +
                  me.id + "\"></device>\n        <device id=\"" + peer.id +
                  "\"></device>\n    </folder>\n    <device id=\"" + peer.id +
                  "\" name=\"peer\" compression=\"metadata\" introducer=\"false\">\n        <address>tcp://127.0.0.1:" +
                  std::to_string(peer.listen) + "</address>\n    </device>\n    <gui ");
      Write(me.home + "/config.xml", config);
    }
    for (Node &n : m_aNode) {
      n.pid = fork();
      if (n.pid == 0) {
        const int log = open((n.home + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
          dup2(log, 1);
          dup2(log, 2);
        }
        setenv("STNOUPGRADE", "1", 1);
        setenv("STNORESTART", "1", 1);
        execlp("syncthing", "syncthing", "serve", ("--home=" + n.home).c_str(), "--no-browser", "--no-restart",
               "--no-upgrade", "--no-default-folder", static_cast<char *>(nullptr));
        _exit(127);
      }
    }
    // Both up, connected to each other.
    const auto t0 = Clock::now();
    while (Seconds(t0, Clock::now()) < 120) {
      if (Api(0, "GET", "/rest/system/connections").find("\"connected\": true") != std::string::npos &&
          Api(1, "GET", "/rest/system/connections").find("\"connected\": true") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("the two syncthing instances did not connect\n");
    return false;
  }
  void Stop() {
    for (Node &n : m_aNode) {
      if (n.pid <= 0) continue;
      kill(n.pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(n.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waitpid(n.pid, &status, WNOHANG) == 0) {
        kill(n.pid, SIGKILL);
        waitpid(n.pid, &status, 0);
      }
      n.pid = -1;
    }
  }
  std::string Name() const override { return "Syncthing"; }
  std::string From() const override { return m_aNode[0].folder; }
  std::string To() const override { return m_aNode[1].folder; }
  std::vector<CProcess> Processes() const override { return {{"first", m_aNode[0].pid}, {"second", m_aNode[1].pid}}; }
  // A scan request, as a watcher with no delay would make.
  void Written(const std::vector<std::string> &names) override {
    Api(0, "POST", names.size() == 1 ? "/rest/db/scan?folder=bench&sub=" + names[0] : "/rest/db/scan?folder=bench");
  }

 private:
  std::string Api(int i, const std::string &method, const std::string &path) const {
    return Run("curl -s -m 600 -X " + method + " -H 'X-API-Key: " + m_aNode[i].key +
               "' 'http://127.0.0.1:" + std::to_string(m_aNode[i].gui) + path + "' 2>/dev/null");
  }
  struct Node {
    std::string home, folder, id, key;
    int listen = 0, gui = 0;
    pid_t pid = -1;
  } m_aNode[2];
};

// ---- rsync

struct CRsync {
  double seconds = -1, cpu = 0, peakMiB = 0;
};

// rsync -a --fsync of the batch's files, copied out of folder, into a new local folder.
CRsync RsyncOf(const std::string &folder, const std::string &prefix, int count, const std::string &work) {
  CRsync r;
  const std::string src = work + "/rsync-src-" + prefix, to = work + "/rsync-" + prefix;
  fs::create_directories(src);
  for (int i = 0; i < count; ++i) {
    const std::string n = prefix + std::to_string(i) + ".bin";
    fs::copy_file(folder + "/" + n, src + "/" + n);
  }
  std::system("sync");
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("rsync", "rsync", "-a", "--fsync", (src + "/").c_str(), (to + "/").c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage use = {};
  if (pid > 0 && wait4(pid, &status, 0, &use) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.seconds = Seconds(t0, Clock::now());
    r.cpu =
        double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.peakMiB = double(use.ru_maxrss) / 1024.0;
  }
  fs::remove_all(src);
  fs::remove_all(to);
  return r;
}

// ---- the report

std::string Fixed(double v, int digits) {
  if (v < 0) return "did not complete";
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string CpuText(const std::vector<CProcess> &procs, const std::vector<double> &cpu) {
  std::string out;
  double total = 0;
  for (size_t i = 0; i < procs.size() && i < cpu.size(); ++i) {
    out += (out.empty() ? "" : ", ") + procs[i].name + " " + Fixed(cpu[i], 1);
    total += cpu[i];
  }
  return Fixed(total, 1) + " (" + out + ")";
}

struct CRow {
  std::string work;
  CFigures lib, st;
  CRsync rsync;
  bool hasRsync = false;
};

std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "–";
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

// Seconds per file over windows of 100 files, against the files synced so far.
std::vector<std::pair<size_t, double>> PerFile(const std::vector<double> &arrivals) {
  std::vector<std::pair<size_t, double>> out;
  for (size_t k = 100; k < arrivals.size(); k += 100) out.emplace_back(k, (arrivals[k] - arrivals[k - 100]) / 100.0);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int edits = argc > 3 ? std::atoi(argv[3]) : 20;
  if (argc > 4) g_dBoundSeconds = std::atof(argv[4]);
  const long long hugeMiB = argc > 5 ? std::atoll(argv[5]) : 1024;
  const double idle = argc > 6 ? std::atof(argv[6]) : 30;
  const std::string out = argc > 7 ? argv[7] : "sync-benchmark";
  char pattern[] = "/tmp/trelvo-syncbench-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const std::string work = pattern;

  // The floor: plain OpenSSL over loopback TLS.
  Child sink = Start(&SinkBody, 0);
  const double openssl = OpenSslLoopback(sink.port, 1LL << 30);
  Finish(sink);
  printf("OpenSSL loopback TLS          %8.2f MiB/s\n", openssl);
  fflush(stdout);

  std::vector<CRow> rows(5);
  rows[0].work = std::to_string(large) + " × 1 MiB";
  rows[1].work = std::to_string(small) + " × 4 KiB";
  rows[2].work = "one " + std::to_string(hugeMiB) + " MiB file";
  rows[3].work = "one edited 4 KiB file, median of " + std::to_string(edits);
  rows[4].work = "idle CPU over " + Fixed(idle, 0) + " s, % of a core";
  const uint64_t seeds[] = {20261218, 20261219, 20261220, 20261221};
  std::vector<CProcess> libProcs, stProcs;
  double libPeak = 0, stPeak = 0;
  std::vector<double> libPeaks, stPeaks;
  bool complete = true;

  const auto runAll = [&](CTool &tool, bool library) {
    CFigures CRow::*slot = library ? &CRow::lib : &CRow::st;
    printf("%s ...\n", tool.Name().c_str());
    fflush(stdout);
    rows[0].*slot = Batch(tool, "large-", large, kLarge, seeds[0]);
    rows[1].*slot = Batch(tool, "small-", small, kSmall, seeds[1]);
    rows[2].*slot = Batch(tool, "huge-", 1, hugeMiB << 20, seeds[2]);
    rows[3].*slot = Edits(tool, edits, seeds[3]);
    rows[4].*slot = Idle(tool, idle);
    for (int i = 0; i < 4; ++i) complete = complete && (rows[i].*slot).seconds >= 0;
    std::vector<double> peaks;
    for (const CProcess &p : tool.Processes()) peaks.push_back(PeakMiBOf(p.pid));
    (library ? libPeaks : stPeaks) = peaks;
    (library ? libProcs : stProcs) = tool.Processes();
    for (double p : peaks) (library ? libPeak : stPeak) = std::max(library ? libPeak : stPeak, p);
    for (int i = 0; i < 5; ++i)
      printf("  %-40s %s s  CPU %s\n", rows[size_t(i)].work.c_str(), Fixed((rows[size_t(i)].*slot).seconds, 2).c_str(),
             CpuText(tool.Processes(), (rows[size_t(i)].*slot).cpu).c_str());
    fflush(stdout);
  };

  {
    CLibrary lib;
    if (!lib.Start(work)) return 3;
    runAll(lib, true);
    // rsync of the same trees, copied out of the library's first folder.
    rows[0].rsync = RsyncOf(lib.From(), "large-", large, work);
    rows[1].rsync = RsyncOf(lib.From(), "small-", small, work);
    rows[2].rsync = RsyncOf(lib.From(), "huge-", 1, work);
    for (int i = 0; i < 3; ++i) rows[size_t(i)].hasRsync = true;
    lib.Stop();
  }
  bool syncthing = false;
  {
    CSyncthing st;
    if (st.Start(work)) {
      syncthing = true;
      runAll(st, false);
    }
    st.Stop();
  }

  // The table.
  std::ostringstream md;
  md << "| work | this library s | Syncthing s | rsync -a --fsync s | library / Syncthing | library / rsync | "
        "CPU s, this library | CPU s, Syncthing | CPU s, rsync |\n|---|---|---|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const CRow &r = rows[i];
    const bool idleRow = i == 4;
    std::string libCpu = CpuText(libProcs, r.lib.cpu), stCpu = syncthing ? CpuText(stProcs, r.st.cpu) : "–";
    if (idleRow) {
      const auto percent = [&](const std::vector<CProcess> &procs, const std::vector<double> &cpu) {
        std::string s;
        for (size_t k = 0; k < procs.size() && k < cpu.size(); ++k)
          s += (s.empty() ? "" : ", ") + procs[k].name + " " + Fixed(100.0 * cpu[k] / idle, 2) + " %";
        return s;
      };
      libCpu = percent(libProcs, r.lib.cpu);
      stCpu = syncthing ? percent(stProcs, r.st.cpu) : "–";
    }
    md << "| " << r.work << " | " << (idleRow ? "–" : Fixed(r.lib.seconds, 2)) << " | "
       << (idleRow || !syncthing ? "–" : Fixed(r.st.seconds, 2)) << " | "
       << (r.hasRsync ? Fixed(r.rsync.seconds, 2) : "–") << " | "
       << (idleRow ? "–" : Ratio(r.lib.seconds, r.st.seconds)) << " | "
       << (r.hasRsync ? Ratio(r.lib.seconds, r.rsync.seconds) : "–") << " | " << libCpu << " | " << stCpu << " | "
       << (r.hasRsync ? Fixed(r.rsync.cpu, 2) : "–") << " |\n";
  }
  std::string peaks;
  for (size_t k = 0; k < libProcs.size() && k < libPeaks.size(); ++k)
    peaks += (peaks.empty() ? "" : ", ") + libProcs[k].name + " " + Fixed(libPeaks[k], 1);
  md << "\nPeak memory (MiB): this library " << peaks;
  peaks.clear();
  for (size_t k = 0; k < stProcs.size() && k < stPeaks.size(); ++k)
    peaks += (peaks.empty() ? "" : ", ") + stProcs[k].name + " " + Fixed(stPeaks[k], 1);
  md << "; Syncthing " << (syncthing ? peaks : "–");
  double rsyncPeak = 0;
  for (const CRow &r : rows) rsyncPeak = std::max(rsyncPeak, r.rsync.peakMiB);
  md << "; rsync " << Fixed(rsyncPeak, 1) << ".\n";
  const auto firstLast = [](const std::vector<double> &a) {
    if (a.size() < 200) return std::string("–");
    const double first = (a[100] - a[0]) / 100.0, last = (a[a.size() - 1] - a[a.size() - 101]) / 100.0;
    return Fixed(first * 1000, 2) + " ms then " + Fixed(last * 1000, 2) + " ms (" + Ratio(last, first) + "×)";
  };
  md << "Time per 4 KiB file, first 100 and last 100: this library " << firstLast(rows[1].lib.arrivals)
     << "; Syncthing " << (syncthing ? firstLast(rows[1].st.arrivals) : "–") << ".\n";
  md << "OpenSSL loopback TLS: " << Fixed(openssl, 0) << " MiB/s. Syncthing is told to scan after each write.\n";
  Write(out + ".md", md.str());
  printf("\n%s", md.str().c_str());

  // The time per file against the files synced so far.
  {
    std::ofstream dat(out + ".dat");
    dat << "# files synced, s per file over the last 100: this library, Syncthing (4 KiB files)\n";
    const auto a = PerFile(rows[1].lib.arrivals), b = PerFile(rows[1].st.arrivals);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      const size_t k = i < a.size() ? a[i].first : b[i].first;
      dat << k << " " << (i < a.size() ? Fixed(a[i].second * 1000, 4) : "NaN") << " "
          << (i < b.size() ? Fixed(b[i].second * 1000, 4) : "NaN") << "\n";
    }
  }
  const std::string plot = "gnuplot -e \"set terminal png size 900,500; set output '" + out +
                           ".png'; set xlabel 'files synced so far'; set ylabel 'ms per file (last 100)'; "
                           "set title '4 KiB files'; plot '" +
                           out + ".dat' using 1:2 with lines title 'this library', '" + out +
                           ".dat' using 1:3 with lines title 'Syncthing'\" 2>/dev/null";
  if (!EnsureCommand("gnuplot", "gnuplot-nox")) {
    printf("no plot: gnuplot (Debian package gnuplot-nox) could not be installed\n");
    printf("wrote %s.md and %s.dat\n", out.c_str(), out.c_str());
  } else if (std::system(plot.c_str()) != 0) {
    printf("no plot: gnuplot failed\n");
    printf("wrote %s.md and %s.dat\n", out.c_str(), out.c_str());
  } else {
    printf("wrote %s.md, %s.dat and %s.png\n", out.c_str(), out.c_str(), out.c_str());
  }
  if (!complete) {
    printf("kept %s\n", work.c_str());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
