// Recording and scripted SG backend: captures every open, SG_IO header and close the transport makes
// and answers from a queue of scripted replies.
#pragma once

#include "sdk/linux/SgBackend.h"

#include <cstdint>
#include <deque>
#include <scsi/sg.h>
#include <string>
#include <vector>

namespace mvktest {

struct SgReply {
  bool openFails = false;
  int ioctlResult = 0;  // -1 for a failing ioctl
  uint8_t status = 0;   // SCSI status
  uint8_t hostStatus = 0;
  uint16_t driverStatus = 0;
  std::vector<uint8_t> sense{};   // written to sbp, sb_len_wr = its size
  std::vector<uint8_t> dataIn{};  // written to dxferp (at most dxfer_len)
};

struct SgExchange {
  std::string path;
  int flags = 0;
  bool opened = false;
  bool ioctlCalled = false;
  bool closed = false;
  unsigned long request = 0;
  sg_io_hdr_t header{};               // as passed to the ioctl
  std::vector<uint8_t> cdb;           // cmd_len bytes at cmdp
  std::vector<uint8_t> dataOut;       // dxfer_len bytes at dxferp for data-out
  std::vector<uint8_t> senseAtEntry;  // mx_sb_len bytes at sbp
};

// Installs itself as the process backend for its lifetime.
class RecordingBackend final : public mvk::SgBackend {
 public:
  RecordingBackend();
  ~RecordingBackend() override;
  RecordingBackend(const RecordingBackend&) = delete;
  RecordingBackend& operator=(const RecordingBackend&) = delete;

  // Replies are used in order, one per open; with none left a command succeeds without data.
  void script(SgReply reply) { m_replies.push_back(std::move(reply)); }

  const std::vector<SgExchange>& exchanges() const { return m_exchanges; }
  const SgExchange& last() const { return m_exchanges.back(); }
  size_t openCount() const { return m_exchanges.size(); }

  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;

 private:
  std::deque<SgReply> m_replies;
  SgReply m_current;
  std::vector<SgExchange> m_exchanges;
  mvk::SgBackend* m_previous;
};

}  // namespace mvktest
