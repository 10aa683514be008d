// The built TrelvoDLL itself: its symbols, and unloading it in a child process, which
// finalises the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include "commonlibs_test/build_paths.h"

namespace {
int g_nReport = -1;

void Report(const char* text) {
  const std::string line = std::string(text) + "\n";
  if (write(g_nReport, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
}
}  // namespace

// The library's shut-down as this program provides it: the library's reference to it resolves
// here, so the child can tell when the unload reaches it.
extern "C" int trvAPIFinalize() {
  Report("finalised");
  return 0;
}

namespace {
// Runs in the child: load, ask the version test, unload.
[[noreturn]] void LoadAndUnload() {
  void* library = dlopen(TRELVODLL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    Report(dlerror());
    _exit(1);
  }
  auto* testVersion = reinterpret_cast<int (*)(int)>(dlsym(library, "__trvTestVersion"));
  Report(testVersion && testVersion(2) == 0 && testVersion(3) == 8 ? "loaded" : "no version test");
  const int closed = dlclose(library);
  Report(closed == 0 ? "unloaded" : "not unloaded");
  _exit(0);
}

TEST(Library, UnloadingTheLibraryFinalisesItBeforeTheUnloadReturns) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    g_nReport = fds[1];
    LoadAndUnload();
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  // Exactly once, and while the library is being unloaded, not at the child's exit.
  EXPECT_EQ("loaded\nfinalised\nunloaded\n", out);
}

// The demangled symbol names of a library, by the system's symbol lister.
std::string Symbols(const char* options = "-C", const char* path = TRELVODLL_PATH) {
  const std::string command = std::string("nm ") + options + " " + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The names a library exports: its defined dynamic symbols, demangled.
std::set<std::string> Exports(const char* path) {
  std::set<std::string> names;
  std::istringstream lines(Symbols("-D --defined-only -C", path));
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>", the name possibly with blanks.
    const size_t type = line.find(' ');
    if (type != std::string::npos && type + 3 < line.size()) names.insert(line.substr(type + 3));
  }
  return names;
}

TEST(Library, ExportsTheInterfaceFunctionsOfTheOtherBuildAndNothingElse) {
  const std::set<std::string> other = Exports(OTHER_BUILD_PATH);
  const std::set<std::string> exported = Exports(TRELVODLL_PATH);
  if (other.empty() && exported.empty()) GTEST_SKIP() << "no symbol lister";
  // The other build's C functions; its C++ names serve its own server programs.
  std::set<std::string> functions;
  for (const std::string& name : other)
    if (name.find("::") == std::string::npos) functions.insert(name);
  EXPECT_GT(functions.size(), 50u);
  EXPECT_EQ(functions, exported);
  EXPECT_EQ(1u, exported.count("__trvTestVersion"));
  EXPECT_EQ(1u, exported.count("trvAPIFinalize"));
}

// The server-side classes by name: a symbol of a class (its members, vtable or type
// information) or anything that holds one ("<Class>"); a pointer parameter of a client
// function that is never set in this build is no symbol of the class.
bool NamesServerClass(const std::string& symbol) {
  static const std::regex server("(^|[ (<,])(CISSyncServer|CXTcpListener|CTcpListenerThread)(::|>|$)");
  return std::regex_search(symbol, server);
}

TEST(Library, TheServerPatternTellsSymbolsOfTheClassFromPointerParameters) {
  const struct {
    const char* symbol;
    bool server;
  } cases[] = {
      {"CISSyncServer::New_Object(CTcpItem*, CXX*, CXTcpStatus*)", true},
      {"vtable for CISSyncServer", true},
      {"typeinfo name for CTcpListenerThread", true},
      {"non-virtual thunk to CXTcpListener::~CXTcpListener()", true},
      {"CXPointer<CISSyncServer>::~CXPointer()", true},
      {"std::vector<CXPointer<CISSyncServer>, std::allocator<CXPointer<CISSyncServer> > >::~vector()", true},
      {"CXShareNode::BlobFromStruct(CXParams&, EParamTag, CISSyncServer*)", false},
      {"CISSyncServerless::Run()", false},
      {"CISSyncClient::Connect()", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.server, NamesServerClass(c.symbol)) << c.symbol;
}

TEST(Library, HoldsNothingOfTheServerSide) {
  const std::string symbols = Symbols();
  if (symbols.empty()) GTEST_SKIP() << "no symbol lister";
  // The server's own handlers, which take its session.
  const char* handlers[] = {
      "CXX::AddServerObject(",
      "CXX::RemoveServerObject(",
      "CXNotification::CreateNotification(",
      "CXNotification::RemoveServerObject(",
      "CXAGP::AGP_TV_Command_Receive(",
      "CXAGP::AGP_TV_SyncCommand_Receive(",
      "CXAGP::AGP_TV_Command_Decode(",
      "CXAGP::__HandleInvite(",
      "CXShareNodeCallbacks::",
      "CISSyncFile::BindSession(",
      "CISSyncFileMaster::DropSessionTransfers(",
      "CISSyncFileMaster::HandleReceivedBlob(CISBlob&, CISSyncServer*",
  };
  std::istringstream lines(symbols);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // "<address> <type> <name>"; undefined symbols have no address.
    const size_t type = line.find_first_not_of(' ', line.find(' '));
    const std::string name = type == std::string::npos ? line : line.substr(type + 2);
    EXPECT_FALSE(NamesServerClass(name)) << line;
    for (const char* h : handlers) EXPECT_EQ(std::string::npos, name.find(h)) << line;
  }
  EXPECT_GT(count, 1000);
}

TEST(Library, HoldsNoListenerOfTheServerSide) {
  const std::string symbols = Symbols();
  if (symbols.empty()) GTEST_SKIP() << "no symbol lister";
  ASSERT_NE(std::string::npos, symbols.find("__trvTestVersion"));
  ASSERT_NE(std::string::npos, symbols.find("DllMain"));
  for (const char* name : {"CXTcpListener", "CTcpListenerThread"})
    EXPECT_EQ(std::string::npos, symbols.find(name)) << name;
}
}  // namespace
