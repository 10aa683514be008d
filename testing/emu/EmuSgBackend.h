// Routes the SDK's SG transport to an in-process emulated drive.
#pragma once

#include "sdk/linux/CSCSITransporter.h"
#include "sdk/linux/SgBackend.h"
#include "testing/emu/Emulator.h"

#include <map>
#include <vector>

namespace mvkemu {

// Installs itself as the process backend and command transport for its lifetime; each command
// runs the SG exchange over the emulated drive.
class EmuSgBackend final : public mvk::SgBackend, public mvk::CommandTransport {
 public:
  explicit EmuSgBackend(Emulator& emu);
  ~EmuSgBackend() override;
  EmuSgBackend(const EmuSgBackend&) = delete;
  EmuSgBackend& operator=(const EmuSgBackend&) = delete;

  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;
  // The next n commands whose block starts with head report the transport result instead, once
  // the drive has run them.
  void answer(std::vector<uint8_t> head, unsigned n, uint32_t result);
  uint32_t exchange(int index, const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                    uint32_t length, uint32_t timeout) override;

  // Node numbers of every open attempt, in order (also for nodes that do not exist).
  const std::vector<int>& opens() const { return m_opens; }
  size_t openDescriptors() const { return m_fds.size(); }

 private:
  Emulator& m_emu;
  std::map<int, int> m_fds;  // descriptor → node
  std::vector<int> m_opens;
  int m_next = 1000;
  std::vector<uint8_t> m_answerHead;
  unsigned m_answers = 0;
  uint32_t m_answer = 0;
  mvk::SgBackend* m_previous;
  mvk::CommandTransport* m_previousTransport;
};

}  // namespace mvkemu
