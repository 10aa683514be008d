// Runs a program of the tests in a process of its own: found beside the test binary, started with extra
// environment, its output read line by line with bounded waits on the real clock, ended by closing its input
// or by SIGKILL.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testprocess {

// The path of a program built beside this executable.
std::string Beside(const std::string &program);

// Starts path with the arguments; extra entries "NAME=value" are added to (or replace) the environment, and
// "NAME=" removes NAME. out and in get the read end of its standard output and the write end of its standard
// input; no other descriptor of this process reaches it but its standard error, which goes into errorFile
// (made anew) when one is given. -1 when it cannot start.
pid_t Spawn(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
            int *out, int *in, const std::string &errorFile = "");

// Writes the test PKI's server key and certificate ("server.pem") and its anchor ("anchor.pem") into folder;
// the environment entries that point the test server and client at them and give their stores a passphrase.
std::vector<std::string> PkiEnvironment(const std::string &folder);

class CProcess {
 public:
  CProcess() = default;
  ~CProcess();
  CProcess(const CProcess &) = delete;
  CProcess &operator=(const CProcess &) = delete;

  // Starts the program beside this executable (its standard error into errorFile when one is given).
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &extraEnv = {}, const std::string &errorFile = "");
  // The next line the process prints (after those read so far); false when it ends or the bound passes first.
  bool ReadLine(std::string &line, int timeoutMs = 60000);
  // Waits until the process has printed the line (after the lines earlier waits found); false when the process
  // ends or the bound passes first.
  bool WaitForLine(const std::string &line, int timeoutMs = 60000);
  // Writes a line to its standard input.
  bool Send(const std::string &line);
  // SIGKILL, then reaps it.
  void Kill();
  // Closes its input and waits for its end, killing it after the bound; its wait status.
  int Stop(int timeoutMs = 60000);
  // Waits for its end with its input left open: its exit code, 128 + the signal that ended it, or -1 when
  // it was killed after the bound.
  int Wait(int timeoutMs = 60000);
  void Signal(int signal);
  bool IsRunning() const { return m_nPid > 0; }
  pid_t Pid() const { return m_nPid; }
  const std::string &Output() const { return m_sText; }

 private:
  // Reads what arrives within ms: 1 when something did, 0 when nothing, -1 once the output has closed.
  int __Read(int ms);
  void __Close();
  // Waits for its end, killing it after the bound (timedOut then set); its wait status.
  int __Reap(int timeoutMs, bool *timedOut = nullptr);

  pid_t m_nPid = -1;
  int m_nOut = -1;
  int m_nIn = -1;
  std::string m_sText;
  size_t m_nSeen = 0;
};

// The bytes as hex digits, two a byte, as the test programs read GUIDs.
std::string Hex(const unsigned char *bytes, int n);

// The common build's test server (trelvo_test_server) in a process of its own: its store under folder/server,
// listening on 127.0.0.1 at the port over TLS with the test PKI written into folder.
class CTestServer {
 public:
  CTestServer(const std::string &folder, int port);
  // Starts it (again: on the same store and port) and waits until it listens.
  bool Start();
  // Sends a command line and waits for its "ok"; answer gets the line printed before it.
  bool Ask(const std::string &command, std::string *answer = nullptr);
  void Kill() { m_xProcess.Kill(); }
  int Stop() { return m_xProcess.Stop(); }
  int Port() const { return m_nPort; }
  // The environment entries that point it at the PKI and give its store a passphrase.
  const std::vector<std::string> &Environment() const { return m_vEnv; }
  const std::string &Output() const { return m_xProcess.Output(); }

 private:
  std::string m_sFolder;
  int m_nPort;
  std::vector<std::string> m_vEnv;
  CProcess m_xProcess;
};

}  // namespace testprocess
