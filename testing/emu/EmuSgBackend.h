// Routes the SDK's SG transport to an in-process emulated drive.
#pragma once

#include "sdk/linux/SgBackend.h"
#include "testing/emu/Emulator.h"

#include <map>
#include <optional>
#include <vector>

namespace mvkemu {

// Installs itself as the process backend for its lifetime.
class EmuSgBackend final : public mvk::SgBackend {
 public:
  explicit EmuSgBackend(Emulator& emu);
  ~EmuSgBackend() override;
  EmuSgBackend(const EmuSgBackend&) = delete;
  EmuSgBackend& operator=(const EmuSgBackend&) = delete;

  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;
  // The next n commands whose block starts with head report the transport result instead.
  void answer(std::vector<uint8_t> head, unsigned n, uint32_t result);
  std::optional<uint32_t> resultOverride() override;

  // Node numbers of every open attempt, in order (also for nodes that do not exist).
  const std::vector<int>& opens() const { return m_opens; }
  size_t openDescriptors() const { return m_fds.size(); }

 private:
  Emulator& m_emu;
  std::map<int, int> m_fds;  // descriptor → node
  std::vector<int> m_opens;
  int m_next = 1000;
  std::vector<uint8_t> m_lastCdb;
  std::vector<uint8_t> m_answerHead;
  unsigned m_answers = 0;
  uint32_t m_answer = 0;
  mvk::SgBackend* m_previous;
};

}  // namespace mvkemu
