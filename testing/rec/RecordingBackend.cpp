/*
 * Stands in for the SG driver: it notes what the caller passes and answers from the script. open
 * takes the next reply and starts an exchange, which ioctl and close then complete, so an ioctl
 * needs an earlier open. The reply stays current until the next open.
 */
#include "testing/rec/RecordingBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mvktest {
namespace {
constexpr int kFd = 4242;
}

// The replaced backend is kept and put back on destruction, so nested recorders must be destroyed
// in reverse order.
RecordingBackend::RecordingBackend() : m_previous(mvk::setSgBackend(this)) {}

RecordingBackend::~RecordingBackend() { mvk::setSgBackend(m_previous); }

int RecordingBackend::open(const char* path, int flags) {
  m_current = SgReply{};
  if (!m_replies.empty()) {
    m_current = std::move(m_replies.front());
    m_replies.pop_front();
  }
  SgExchange e;
  e.path = path ? path : "";
  e.flags = flags;
  e.opened = !m_current.openFails;
  m_exchanges.push_back(std::move(e));
  // The exchange is already stored, so openCount includes failed opens.
  if (m_current.openFails) {
    errno = ENOENT;
    return -1;
  }
  return kFd;
}

int RecordingBackend::ioctl(int fd, unsigned long request, void* arg) {
  SgExchange& e = m_exchanges.back();
  e.ioctlCalled = true;
  e.request = request;
  if (fd != kFd || !arg) return -1;
  auto* h = static_cast<sg_io_hdr_t*>(arg);
  // Copied before the reply overwrites the header, so the record keeps the caller's values.
  e.header = *h;
  if (h->cmdp) e.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
  if (h->sbp) e.senseAtEntry.assign(h->sbp, h->sbp + h->mx_sb_len);
  if (h->dxfer_direction == SG_DXFER_TO_DEV && h->dxferp) {
    auto* p = static_cast<const uint8_t*>(h->dxferp);
    e.dataOut.assign(p, p + h->dxfer_len);
  }
  if (h->dxfer_direction == SG_DXFER_FROM_DEV && h->dxferp && !m_current.dataIn.empty()) {
    size_t n = std::min<size_t>(h->dxfer_len, m_current.dataIn.size());
    std::memcpy(h->dxferp, m_current.dataIn.data(), n);
    // A 44-byte request answered with 36 bytes leaves resid 8.
    h->resid = int(h->dxfer_len - n);
  }
  if (!m_current.sense.empty() && h->sbp) {
    size_t n = std::min<size_t>(h->mx_sb_len, m_current.sense.size());
    std::memcpy(h->sbp, m_current.sense.data(), n);
    h->sb_len_wr = uint8_t(n);
  }
  h->status = m_current.status;
  // Check condition 0x02 becomes 1 here.
  h->masked_status = uint8_t(m_current.status >> 1);
  h->host_status = m_current.hostStatus;
  h->driver_status = m_current.driverStatus;
  return m_current.ioctlResult;
}

int RecordingBackend::close(int fd) {
  if (!m_exchanges.empty()) m_exchanges.back().closed = fd == kFd;
  return fd == kFd ? 0 : -1;
}

}  // namespace mvktest
