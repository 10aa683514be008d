// Throughput of the zlib deflater and the package writer, each next to the
// command that does the same work on the same data in the same run:
//   streams_bench [MiB]      (default 256)
// Prints MiB/s of each and the ratio ours / command. Not a test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pki.h"
#include "streams/adapters.h"
#include "streams/package.h"

// Times two pieces of in-process work, zlib compression and package encryption, against gzip and
// openssl doing similar work on the same bytes. One generated text is held in memory for the
// in-process streams and also written to a temporary file, which the spawned commands read. Each
// timing is wall-clock time, so a command's figure includes starting its process and reading the
// file. The exit status reflects setup and whether the commands succeeded, not the ratios.
extern char **environ;

namespace {

double seconds(const std::function<void()> &work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a command with its output to /dev/null; false when it failed.
bool run(std::vector<std::string> arguments) {
  // The pointers refer into the by-value arguments, which therefore have to outlive the spawn; the
  // list must end with a null pointer.
  std::vector<char *> argv;
  for (std::string &a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, so a command's error messages still reach the caller's
  // stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: without a successful spawn there is no child to wait for, and the exit code
  // is meaningful only after a normal exit.
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Text-like data: words from a small vocabulary with random separators.
std::string sampleData(size_t size) {
  static const char *const words[] = {"device", "stream", "session", "key",   "cookie", "area",
                                      "public", "hidden", "block",   "count", "zlib",   "package"};
  // The fixed seed yields the same text on every run, which keeps runs of equal size comparable.
  std::mt19937 generator(42);
  std::string out;
  // The last round adds at most 9 bytes (a 7-letter word, a separator, a digit), so 16 spare bytes
  // avoid any reallocation.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[generator() % 12];
    out += " \n\t,."[generator() % 5];
    if (generator() % 16 == 0) out += char('0' + generator() % 10);
  }
  out.resize(size);
  return out;
}

// A target that keeps only its size and position, so that only the
// writer's own work is measured.
struct Sink {
  // Must stay the first member: self() casts the Stream pointer straight back to the Sink.
  Stream ops;
  int64_t position = 0, size = 0;
  int error = 0;
  Sink() {
    ops = Stream{
        [](Stream *s) { return self(s)->error; },
        [](Stream *, void *, uint32_t) { return uint32_t(0); },
        [](Stream *s, const void *, uint32_t count) {
          Sink *t = self(s);
          t->position += count;
          // Overwriting earlier bytes leaves the size alone: 4 bytes written at position 0 of a
          // 1000-byte sink keep it at 1000.
          if (t->position > t->size) t->size = t->position;
          return count;
        },
        [](Stream *) { return 0; },
        [](Stream *s) { return int32_t(self(s)->position); },
        [](Stream *s) { return int32_t(self(s)->size); },
        [](Stream *s, int whence, int32_t offset) {
          Sink *t = self(s);
          int64_t to = (whence < 0 ? 0 : whence == 0 ? t->position : t->size) + offset;
          // A target outside 0..size sets the error and leaves the position. At position 100 of
          // 150, an offset of -40 from there gives 60, while +60 gives 160 and fails.
          t->error = to < 0 || to > t->size;
          if (!t->error) t->position = to;
          return t->error;
        },
        [](Stream *) { return 0; },
    };
  }
  static Sink *self(Stream *s) { return reinterpret_cast<Sink *>(s); }
};

void report(const char *ours, double oursSeconds, const char *theirs, double theirsSeconds, double mib) {
  // A ratio above 1 means ours is faster: 256 MiB in 8 s against 4 s gives 32 and 64 MiB/s, ratio
  // 0.50.
  double a = mib / oursSeconds, b = mib / theirsSeconds;
  std::printf("%-28s %9.1f MiB/s\n%-28s %9.1f MiB/s\nratio %.2f\n\n", ours, a, theirs, b, a / b);
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 256;
  // Text that is not a number also ends here, since atol gives 0 for it.
  if (mib == 0) return 2;
  std::string data = sampleData(mib << 20);
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/streams-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) return 1;
  close(fd);
  std::printf("%zu MiB of text-like data\n\n", mib);

  size_t packed = 0;
  double zlib = seconds([&] {
    // The final 0 leaves the buffer to the string that owns it; closing the deflater closes the
    // memory stream too.
    Stream *z = zstreamDeflaterOpen(memoryStreamOpen(data.data(), uint32_t(data.size()), 0));
    std::vector<char> chunk(65536);
    for (uint32_t n; (n = z->Read(z, chunk.data(), uint32_t(chunk.size()))) > 0;) packed += n;
    z->Close(z);
  });
  bool gzipOk = true;
  double gzip = seconds([&] { gzipOk = run({"gzip", "-c", path}); });
  if (!gzipOk) std::fprintf(stderr, "gzip failed\n");
  std::printf("deflated to %.1f%% of its size\n", 100.0 * double(packed) / double(data.size()));
  report("zlib deflater (level 9)", zlib, "gzip -c", gzip, double(mib));
  // The same compression level as the deflater.
  double gzip9 = seconds([&] { gzipOk = run({"gzip", "-9", "-c", path}) && gzipOk; });
  report("zlib deflater (level 9)", zlib, "gzip -9 -c", gzip9, double(mib));

  tampki::Identity ca = tampki::makeCa("Bench CA");
  tampki::Identity recipient = tampki::issue(ca, "Bench recipient", tampki::Purpose::Recipient);
  Sink sink;
  double package = seconds([&] {
    Stream *w = pstreamWriterOpen(&sink.ops, recipient.certificate.get());
    const uint32_t piece = 1u << 20;
    // The data is a whole number of MiB, so the last full piece ends exactly at its end.
    for (size_t done = 0; done < data.size(); done += piece) w->Write(w, data.data() + done, piece);
    // Close ends the session and also closes the sink, whose Close frees nothing because it lives
    // on the stack.
    w->Close(w);
  });
  bool opensslOk = true;
  double openssl = seconds([&] {
    opensslOk = run({"openssl", "enc", "-aes-128-cbc", "-K", "000102030405060708090a0b0c0d0e0f", "-iv",
                     "0f0e0d0c0b0a09080706050403020100", "-in", path, "-out", "/dev/null"});
  });
  if (!opensslOk) std::fprintf(stderr, "openssl failed\n");
  report("package writer", package, "openssl enc -aes-128-cbc", openssl, double(mib));

  std::remove(path);
  return gzipOk && opensslOk ? 0 : 1;
}
