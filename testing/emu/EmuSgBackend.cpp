/*
 * Maps made-up descriptors to node numbers, so that open, ioctl and close act like the system
 * calls while the emulator does the work. A command goes through the SDK's transporter first, and
 * only then may a prepared answer replace its result. Both hooks are restored on destruction, so
 * instances must nest.
 */
#include "testing/emu/EmuSgBackend.h"

#include <algorithm>
#include <cerrno>
#include <scsi/sg.h>

namespace mvkemu {

EmuSgBackend::EmuSgBackend(Emulator& emu)
    : m_emu(emu), m_previous(mvk::setSgBackend(this)), m_previousTransport(mvk::setCommandTransport(this)) {}

EmuSgBackend::~EmuSgBackend() {
  mvk::setCommandTransport(m_previousTransport);
  mvk::setSgBackend(m_previous);
}

int EmuSgBackend::open(const char* path, int /*flags*/) {
  // An unparsable path is recorded as -1 and then fails as a missing node.
  int node = parseSgPath(path);
  m_opens.push_back(node);
  if (!m_emu.nodeExists(node)) {
    errno = ENOENT;
    return -1;
  }
  int fd = m_next++;
  m_fds[fd] = node;
  return fd;
}

int EmuSgBackend::ioctl(int fd, unsigned long request, void* arg) {
  auto it = m_fds.find(fd);
  if (it == m_fds.end() || request != SG_IO) {
    errno = it == m_fds.end() ? EBADF : ENOTTY;
    return -1;
  }
  return m_emu.execute(it->second, static_cast<sg_io_hdr_t*>(arg));
}

void EmuSgBackend::answer(std::vector<uint8_t> head, unsigned n, uint32_t result) {
  m_answerHead = std::move(head);
  m_answers = n;
  m_answer = result;
}

uint32_t EmuSgBackend::exchange(int index, const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                                uint32_t length, uint32_t timeout) {
  uint32_t result = CSCSITransporter().Linux_CustomCmd(index, cdb, 12, direction, length, buffer, timeout);
  // An empty head matches every command, and one over 12 bytes matches none, which keeps the
  // comparison inside the block.
  if (m_answers == 0 || m_answerHead.size() > 12 || !std::equal(m_answerHead.begin(), m_answerHead.end(), cdb))
    return result;
  --m_answers;
  return m_answer;
}

int EmuSgBackend::close(int fd) {
  if (m_fds.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

}  // namespace mvkemu
