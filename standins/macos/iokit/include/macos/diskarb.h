// DiskArbitration: sessions scheduled on a run loop, disks made from registry entries, and
// mount, unmount and eject requests whose callbacks run on the session's run loop.
#pragma once

#include "macos/iokit.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace macos {

using DAReturn = int32_t;
constexpr DAReturn kDAReturnSuccess = 0;
constexpr DAReturn kDAReturnError = 0x0200;
constexpr DAReturn kDAReturnBusy = 0x0201;
constexpr DAReturn kDAReturnNotFound = 0x0202;

// What the volume side of a disk answers; installed beside the device backend.
class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;
  virtual std::optional<std::string> volumePath(const Service& media) = 0;
  enum class Request { Mount, Unmount, Eject };
  struct Answer {
    bool callback = true;    // false: the request is never answered
    DAReturn dissenter = 0;  // 0: no dissenter
    double delaySeconds = 0;
  };
  virtual Answer request(const Service& media, Request r) = 0;
};
void setVolumeBackend(VolumeBackend* backend);

class DASession {
 public:
  static std::shared_ptr<DASession> create();
  void schedule(RunLoop& loop, const std::string& mode);
  void unschedule();
  const SourceRef& source() const { return m_source; }
  uint64_t requests() const { return m_requests; }

 private:
  friend class DADisk;
  SourceRef m_source = std::make_shared<RunLoopSource>("disk arbitration");
  RunLoop* m_loop = nullptr;
  std::string m_mode;
  uint64_t m_requests = 0;
};

struct DADescription {
  std::optional<std::string> volumePath;
};

class DADisk {
 public:
  // Null when the entry is not a media object.
  static std::shared_ptr<DADisk> create(const std::shared_ptr<DASession>& session, const Service& media);
  DADescription copyDescription() const;
  // The callback gets the dissenter status (0 for none). A service removed while the request is
  // pending answers kDAReturnError.
  using Callback = std::function<void(DAReturn)>;
  void mount(Callback cb);
  void unmount(Callback cb);
  void eject(Callback cb);
  const Service& media() const { return m_media; }

 private:
  void request(VolumeBackend::Request r, Callback cb);
  std::shared_ptr<DASession> m_session;
  Service m_media;
};

// Total DiskArbitration requests made so far (all sessions).
uint64_t diskArbitrationRequests();

// Asks the workspace to show a path in the file browser.
bool workspaceOpen(const std::string& path);

}  // namespace macos
