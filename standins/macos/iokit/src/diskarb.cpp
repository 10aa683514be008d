/*
 * Passes mount, unmount and eject requests for a media entry to the installed volume backend and
 * brings the outcome back through the session's run-loop source. The backend is asked at once on
 * the calling thread; only the callback is deferred, until a loop that has the session scheduled
 * serves the source. Without a backend, requests are answered with kDAReturnNotFound.
 */
#include "macos/diskarb.h"

#include <atomic>

namespace macos {
namespace {
VolumeBackend* gVolumes = nullptr;
std::atomic<uint64_t> gRequests{0};
}  // namespace

void setVolumeBackend(VolumeBackend* backend) { gVolumes = backend; }
uint64_t diskArbitrationRequests() { return gRequests.load(); }

std::shared_ptr<DASession> DASession::create() { return std::make_shared<DASession>(); }

void DASession::schedule(RunLoop& loop, const std::string& mode) {
  // The old registration goes first: m_loop and m_mode remember just one place, and removal needs
  // both.
  unschedule();
  loop.addSource(m_source, mode);
  m_loop = &loop;
  m_mode = mode;
}

void DASession::unschedule() {
  if (m_loop) m_loop->removeSource(m_source, m_mode);
  m_loop = nullptr;
}

std::shared_ptr<DADisk> DADisk::create(const std::shared_ptr<DASession>& session, const Service& media) {
  if (!session || !media || !media->conformsTo("IOMedia") || media->terminated()) return nullptr;
  auto d = std::make_shared<DADisk>();
  d->m_session = session;
  d->m_media = media;
  return d;
}

DADescription DADisk::copyDescription() const {
  DADescription d;
  if (gVolumes && !m_media->terminated()) d.volumePath = gVolumes->volumePath(m_media);
  return d;
}

void DADisk::mount(Callback cb) { request(VolumeBackend::Request::Mount, std::move(cb)); }
void DADisk::unmount(Callback cb) { request(VolumeBackend::Request::Unmount, std::move(cb)); }
void DADisk::eject(Callback cb) { request(VolumeBackend::Request::Eject, std::move(cb)); }

void DADisk::request(VolumeBackend::Request r, Callback cb) {
  ++gRequests;
  ++m_session->m_requests;
  VolumeBackend::Answer a;
  if (gVolumes)
    a = gVolumes->request(m_media, r);
  else
    a.dissenter = kDAReturnNotFound;
  if (!a.callback) return;
  Service media = m_media;
  // The entry is checked again on delivery: a success due in 2 s arrives as kDAReturnError if the
  // media is terminated before then.
  m_session->m_source->post(
      [cb = std::move(cb), media, status = a.dissenter] { cb(media->terminated() ? kDAReturnError : status); },
      a.delaySeconds);
}

bool workspaceOpen(const std::string& path) { return !path.empty(); }

}  // namespace macos
