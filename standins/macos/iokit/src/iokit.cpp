/*
 * Holds the registry tree in memory and forwards device work to one installed backend. Adding an
 * entry or terminating a subtree changes the tree under a mutex and then posts events to the
 * sources of the interested notification ports, so client callbacks run later from a run loop and
 * not inside the change. The USB, HID, SCSI and user-client objects each keep the Service they
 * were made for and test it for termination before they pass a request on.
 */
#include "macos/iokit.h"

#include <algorithm>
#include <cstring>

namespace macos {
namespace {

DeviceBackend* gBackend = nullptr;

// Guards the links, properties and termination flags of entries, the port list, and each port's
// matches and interests. It is not recursive: code that holds it must read the fields directly,
// since property(), children(), parent() and terminated() lock it themselves.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void setDeviceBackend(DeviceBackend* backend) { gBackend = backend; }
DeviceBackend* deviceBackend() { return gBackend; }

RegistryEntry::RegistryEntry(uint64_t id, std::vector<std::string> classes, std::map<std::string, Value> properties)
    : m_id(id), m_classes(std::move(classes)), m_properties(std::move(properties)) {}

// Needs no lock because m_classes is not changed after construction; Matching::matches can
// therefore call it with the registry mutex held.
bool RegistryEntry::conformsTo(const std::string& className) const {
  return std::find(m_classes.begin(), m_classes.end(), className) != m_classes.end();
}

std::optional<Value> RegistryEntry::property(const std::string& key) const {
  std::lock_guard<std::mutex> hold(registryMutex());
  auto it = m_properties.find(key);
  if (it == m_properties.end()) return std::nullopt;
  return it->second;
}

// A missing key and a value of the other type look the same to the caller: both give nullopt.
std::optional<int64_t> RegistryEntry::intProperty(const std::string& key) const {
  auto v = property(key);
  if (!v || !std::holds_alternative<int64_t>(*v)) return std::nullopt;
  return std::get<int64_t>(*v);
}

std::optional<std::string> RegistryEntry::stringProperty(const std::string& key) const {
  auto v = property(key);
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

void RegistryEntry::setProperty(const std::string& key, Value v) {
  std::lock_guard<std::mutex> hold(registryMutex());
  m_properties[key] = std::move(v);
}

Service RegistryEntry::parent() const {
  std::lock_guard<std::mutex> hold(registryMutex());
  return m_parent.lock();
}

std::vector<Service> RegistryEntry::children() const {
  std::lock_guard<std::mutex> hold(registryMutex());
  return m_children;
}

bool RegistryEntry::terminated() const {
  std::lock_guard<std::mutex> hold(registryMutex());
  return m_terminated;
}

// Reads m_properties without locking, so the caller must hold the registry mutex. Values compare
// by type as well as content: the integer 1 does not equal the string "1". With no class and no
// properties, every entry matches.
bool Matching::matches(const RegistryEntry& e) const {
  if (!className.empty() && !e.conformsTo(className)) return false;
  for (const auto& [k, v] : properties) {
    auto it = e.m_properties.find(k);
    if (it == e.m_properties.end() || it->second != v) return false;
  }
  return true;
}

Registry& Registry::instance() {
  // Never freed, so the registry object still exists while static objects are destroyed at exit.
  static Registry* r = new Registry;
  return *r;
}

Registry::Registry()
    : m_root(std::make_shared<RegistryEntry>(0, std::vector<std::string>{"IORegistryEntry"},
                                             std::map<std::string, Value>{})) {}

Service Registry::root() { return m_root; }

Service Registry::add(const Service& parent, std::vector<std::string> classes,
                      std::map<std::string, Value> properties) {
  Service e;
  // Filled under the lock and posted after it is released; the shared pointer keeps each port
  // alive in between. There is one hit per registration, so a port with two fitting matches gets
  // two callbacks, each with just the new entry.
  std::vector<std::pair<std::shared_ptr<NotificationPort>, std::function<void(std::vector<Service>)>>> hits;
  {
    std::lock_guard<std::mutex> hold(registryMutex());
    e = std::make_shared<RegistryEntry>(m_nextId++, std::move(classes), std::move(properties));
    Service p = parent ? parent : m_root;
    e->m_parent = p;
    p->m_children.push_back(e);
    // Ports are held weakly and do not unregister themselves; dead ones are swept out here.
    std::erase_if(m_ports, [](const auto& w) { return w.expired(); });
    for (const auto& w : m_ports) {
      auto port = w.lock();
      if (!port || port->m_destroyed) continue;
      for (size_t i = 0; i < port->m_firstMatches.size(); ++i)
        if (port->m_firstMatches[i].matching.matches(*e)) hits.emplace_back(port, port->m_firstMatches[i].arrived);
    }
  }
  for (auto& hit : hits) hit.first->m_source->post([arrived = hit.second, e] { arrived({e}); });
  return e;
}

void Registry::terminate(const Service& entry) {
  if (!entry || entry == m_root) return;
  std::vector<Service> gone;
  std::vector<InterestRef> interests;
  {
    std::lock_guard<std::mutex> hold(registryMutex());
    std::vector<Service> stack{entry};
    while (!stack.empty()) {
      Service s = stack.back();
      stack.pop_back();
      // Skipping a terminated entry makes a second call for it harmless: nothing is collected, so
      // nothing is posted.
      if (s->m_terminated) continue;
      s->m_terminated = true;
      gone.push_back(s);
      for (auto& c : s->m_children) stack.push_back(c);
    }
    // Only the top of the subtree is unlinked. Entries below keep their links to each other, and
    // parent() on the terminated entry still returns its old parent while that exists.
    if (auto p = entry->m_parent.lock()) std::erase(p->m_children, entry);
    for (const auto& w : m_ports) {
      auto port = w.lock();
      if (!port || port->m_destroyed) continue;
      for (auto& in : port->m_interests) {
        auto svc = in->m_service.lock();
        if (svc && !in->m_released && !in->m_delivered && std::find(gone.begin(), gone.end(), svc) != gone.end()) {
          // Set while collecting, not when the callback runs, so an interest cannot be picked up
          // twice while its event is still waiting.
          in->m_delivered = true;
          interests.push_back(in);
        }
      }
    }
  }
  for (auto& in : interests) {
    auto port = in->m_port.lock();
    auto svc = in->m_service.lock();
    if (!port || !svc) continue;
    std::weak_ptr<Interest> weak = in;
    // The event holds the interest weakly, so one freed in the meantime is skipped, but holds the
    // service strongly, so the callback gets a live entry. m_released is read again on delivery
    // because release() may come after the post. The lock ends before the callback, which may then
    // use the registry itself.
    port->m_source->post([weak, svc] {
      auto i = weak.lock();
      if (!i) return;
      {
        std::lock_guard<std::mutex> hold(registryMutex());
        if (i->m_released) return;
      }
      i->m_callback(svc, kIOMessageServiceIsTerminated);
    });
  }
}

// The caller must hold the registry mutex. A parent is listed before its children and siblings in
// the order they were added; the starting entry itself is not tested.
void Registry::collectLocked(const Service& from, const Matching& m, std::vector<Service>& out) const {
  for (const auto& c : from->m_children) {
    if (!c->m_terminated && m.matches(*c)) out.push_back(c);
    collectLocked(c, m, out);
  }
}

std::vector<Service> Registry::match(const Matching& m) const {
  std::lock_guard<std::mutex> hold(registryMutex());
  std::vector<Service> out;
  collectLocked(m_root, m, out);
  return out;
}

void Registry::clear() {
  // children() returns a copy, which this loop needs because terminate() erases from the root's
  // own list.
  for (auto& c : m_root->children()) terminate(c);
}

// Works on a copy of each child list with the mutex free, so pred may call the locking accessors.
// If A has child A1 and sibling B, the order is A, A1, B. Terminated entries are not filtered out.
Service findBelow(const Service& from, const std::function<bool(const Service&)>& pred) {
  if (!from) return nullptr;
  for (const auto& c : from->children()) {
    if (pred(c)) return c;
    if (auto hit = findBelow(c, pred)) return hit;
  }
  return nullptr;
}

// Only sets a flag, which is tested both when terminations are collected and just before delivery.
// A callback already past that test still runs.
void Interest::release() {
  std::lock_guard<std::mutex> hold(registryMutex());
  m_released = true;
}

std::shared_ptr<NotificationPort> NotificationPort::create() {
  auto port = std::make_shared<NotificationPort>();
  std::lock_guard<std::mutex> hold(registryMutex());
  Registry::instance().m_ports.push_back(port);
  return port;
}

// Registering and scanning share one lock, so an entry added by another thread is either in the
// returned list or reported through arrived, never both and never lost.
std::vector<Service> NotificationPort::addFirstMatch(const Matching& m,
                                                     std::function<void(std::vector<Service>)> arrived) {
  std::lock_guard<std::mutex> hold(registryMutex());
  m_firstMatches.push_back(FirstMatch{m, std::move(arrived)});
  std::vector<Service> out;
  Registry::instance().collectLocked(Registry::instance().m_root, m, out);
  return out;
}

// The interest does not keep the service alive. One registered on an already terminated entry gets
// no message, because terminate() skips such entries.
InterestRef NotificationPort::addGeneralInterest(const Service& s, std::function<void(const Service&, uint32_t)> cb) {
  auto in = std::make_shared<Interest>();
  in->m_port = weak_from_this();
  in->m_service = s;
  in->m_callback = std::move(cb);
  std::lock_guard<std::mutex> hold(registryMutex());
  m_interests.push_back(in);
  return in;
}

void NotificationPort::destroy() {
  {
    std::lock_guard<std::mutex> hold(registryMutex());
    m_destroyed = true;
    m_firstMatches.clear();
    m_interests.clear();
  }
  // The flag and the emptied lists stop new events; invalidating the source drops those already
  // queued.
  m_source->invalidate();
}

IOReturn waitQuiet(const Service& s, double seconds) {
  double waited = 0;
  IOReturn r = gBackend ? gBackend->waitQuiet(s, waited) : kIOReturnSuccess;
  // The backend reports the time needed and the limit caps it: 8 s against a limit of 5 s sleeps 5
  // virtual seconds. The result is the backend's own either way.
  waited = std::min(waited, seconds);
  if (waited > 0) sleepFor(waited);
  return r;
}

std::shared_ptr<UsbDeviceInterface> UsbDeviceInterface::create(const Service& usbDevice) {
  if (!usbDevice || !(usbDevice->conformsTo("IOUSBDevice") || usbDevice->conformsTo("IOUSBHostDevice"))) return nullptr;
  auto i = std::make_shared<UsbDeviceInterface>();
  i->m_service = usbDevice;
  return i;
}

// An interface dropped while open still closes the device at the backend; if it is not open,
// close() returns early.
UsbDeviceInterface::~UsbDeviceInterface() { close(); }

IOReturn UsbDeviceInterface::open() {
  if (m_service->terminated()) return kIOReturnNoDevice;
  if (m_open) return kIOReturnExclusiveAccess;
  IOReturn r = gBackend ? gBackend->usbOpen(m_service) : kIOReturnNoDevice;
  m_open = r == kIOReturnSuccess;
  return r;
}

IOReturn UsbDeviceInterface::close() {
  if (!m_open) return kIOReturnNotOpen;
  m_open = false;
  if (gBackend) gBackend->usbClose(m_service);
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::deviceRequest(DeviceRequest& r) {
  if (!m_open) return kIOReturnNotOpen;
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  return gBackend->usbControl(m_service, r);
}

// The transfer itself runs before this returns, so the buffer behind r.data is not needed
// afterwards; only the completion is deferred. A failed transfer is reported through done, while
// an error returned here means done will not run.
IOReturn UsbDeviceInterface::deviceRequestAsync(DeviceRequest r, std::function<void(IOReturn, uint32_t)> done) {
  if (!m_open) return kIOReturnNotOpen;
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  IOReturn ret = gBackend->usbControl(m_service, r);
  uint32_t n = r.transferred;
  m_source->post([done = std::move(done), ret, n] { done(ret, n); });
  return kIOReturnSuccess;
}

std::shared_ptr<HidDeviceInterface> HidDeviceInterface::create(const Service& hidDevice) {
  if (!hidDevice || !hidDevice->conformsTo("IOHIDDevice")) return nullptr;
  auto i = std::make_shared<HidDeviceInterface>();
  i->m_service = hidDevice;
  return i;
}

HidDeviceInterface::~HidDeviceInterface() { close(); }

IOReturn HidDeviceInterface::open(uint32_t options) {
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  // The backend keeps the sink, so the sink holds the callback record weakly: a report served
  // after this interface is gone is dropped.
  std::weak_ptr<Callback> weak = m_callback;
  SourceRef source = m_source;
  IOReturn r = gBackend->hidOpen(m_service, [weak, source](std::vector<uint8_t> report, double delay) {
    source->post(
        [weak, report = std::move(report)] {
          auto cb = weak.lock();
          if (!cb || !cb->fn) return;
          uint32_t n = uint32_t(std::min<size_t>(report.size(), cb->size));
          if (cb->buffer && n) std::memcpy(cb->buffer, report.data(), n);
          // The count is the report's full length, not the bytes copied: a 64-byte report with a
          // 32-byte buffer copies 32 and passes 64.
          cb->fn(kIOReturnSuccess, uint32_t(report.size()));
        },
        delay);
  });
  m_open = r == kIOReturnSuccess;
  return r;
}

IOReturn HidDeviceInterface::close() {
  if (!m_open) return kIOReturnNotOpen;
  m_open = false;
  if (gBackend) gBackend->hidClose(m_service);
  return kIOReturnSuccess;
}

void HidDeviceInterface::setInterruptReportCallback(uint8_t* buffer, uint32_t size,
                                                    std::function<void(IOReturn, uint32_t)> cb) {
  // Changed in place because the sink from open() points at this very record; a new record would
  // cut it off. The callback can thus be set before or after open().
  m_callback->buffer = buffer;
  m_callback->size = size;
  m_callback->fn = std::move(cb);
}

IOReturn HidDeviceInterface::setReport(ReportType type, uint32_t id, const uint8_t* data, uint32_t length, uint32_t) {
  if (!m_open) return kIOReturnNotOpen;
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  return gBackend->hidSetReport(m_service, type, id, {data, length});
}

IOReturn HidDeviceInterface::getReport(ReportType type, uint32_t id, uint8_t* data, uint32_t& length, uint32_t) {
  if (!m_open) return kIOReturnNotOpen;
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  // length goes in as the capacity of data and is also the backend's output for the size.
  return gBackend->hidGetReport(m_service, type, id, {data, length}, length);
}

void ScsiTask::setCommandDescriptorBlock(const uint8_t* cdb, size_t length) {
  // Longer blocks are cut to the 16 bytes of m_cdb. The kept length decides what is sent, so bytes
  // left from an earlier, longer block do not go out.
  m_cdbLength = std::min<size_t>(length, m_cdb.size());
  std::memcpy(m_cdb.data(), cdb, m_cdbLength);
}

void ScsiTask::setScatterGatherEntry(uint8_t* buffer, uint64_t length, uint64_t transferCount, int direction) {
  m_data = buffer;
  // The smaller value bounds the transfer: a 2048-byte buffer with a count of 512 moves at most
  // 512. A second call replaces the entry.
  m_length = std::min(length, transferCount);
  m_direction = direction;
}

IOReturn ScsiTask::executeSync(uint8_t* sense, TaskStatus& status, uint64_t& transferred) {
  if (m_nub->terminated() || !gBackend) return kIOReturnNoDevice;
  // Without a buffer the task goes out as direction 0 with no data, whatever direction was set.
  auto r = gBackend->scsiTask(m_nub, {m_cdb.data(), m_cdbLength}, m_data ? m_direction : 0,
                              {m_data, m_data ? size_t(m_length) : 0});
  // Records delivery, not SCSI success: a task that ends in CheckCondition still counts as
  // executed, and serviceResponse() then gives TaskComplete. The caller has to look at status and
  // sense.
  m_executed = r.ret == kIOReturnSuccess;
  status = TaskStatus(r.status);
  transferred = r.transferred;
  // Copies all 18 bytes whatever the status, so a non-null sense buffer must have that much room.
  if (sense) std::memcpy(sense, r.sense.data(), r.sense.size());
  return r.ret;
}

IOReturn ScsiTask::serviceResponse(ServiceResponse& r) const {
  r = m_executed ? ServiceResponse::TaskComplete : ServiceResponse::ServiceDeliveryFailure;
  return m_executed ? kIOReturnSuccess : kIOReturnError;
}

bool ScsiTaskDeviceInterface::isExclusiveAccessAvailable() const {
  return gBackend && !m_nub->terminated() && gBackend->exclusiveAccessAvailable(m_nub);
}

// A missing backend or a terminated unit is also reported as kIOReturnExclusiveAccess.
IOReturn ScsiTaskDeviceInterface::obtainExclusiveAccess() {
  if (!isExclusiveAccessAvailable()) return kIOReturnExclusiveAccess;
  m_exclusive = true;
  return kIOReturnSuccess;
}

IOReturn ScsiTaskDeviceInterface::releaseExclusiveAccess() {
  m_exclusive = false;
  return kIOReturnSuccess;
}

std::shared_ptr<ScsiTask> ScsiTaskDeviceInterface::createTask() {
  if (m_nub->terminated()) return nullptr;
  auto t = std::make_shared<ScsiTask>();
  t->m_nub = m_nub;
  return t;
}

// First step of a chain that hands the nub on: this object makes the task device interface, which
// makes the tasks. Each step gives null once the nub is terminated, and executeSync() tests it
// again.
std::shared_ptr<MmcDeviceInterface> MmcDeviceInterface::create(const Service& nub) {
  if (!nub || !nub->conformsTo("IOSCSIPeripheralDeviceNub") || nub->terminated()) return nullptr;
  auto m = std::make_shared<MmcDeviceInterface>();
  m->m_nub = nub;
  return m;
}

std::shared_ptr<ScsiTaskDeviceInterface> MmcDeviceInterface::scsiTaskDeviceInterface() {
  if (m_nub->terminated()) return nullptr;
  auto t = std::make_shared<ScsiTaskDeviceInterface>();
  t->m_nub = m_nub;
  return t;
}

IOReturn UserClient::open(const Service& s, uint32_t type, std::shared_ptr<UserClient>& out) {
  // Cleared first, so after a failure the caller does not keep an earlier connection in out.
  out.reset();
  if (!s || s->terminated() || !gBackend) return kIOReturnNoDevice;
  IOReturn r = gBackend->userClientOpen(s, type);
  if (r != kIOReturnSuccess) return r;
  out = std::make_shared<UserClient>();
  out->m_service = s;
  out->m_open = true;
  return kIOReturnSuccess;
}

IOReturn UserClient::callMethod(uint32_t selector, std::span<const uint64_t> scalars,
                                std::span<const uint8_t> structInput) {
  if (!m_open) return kIOReturnNotOpen;
  if (m_service->terminated() || !gBackend) return kIOReturnNoDevice;
  return gBackend->userClientCall(m_service, selector, scalars, structInput);
}

// DeviceBackend has no close call for user clients, so this only makes later callMethod() calls
// return kIOReturnNotOpen.
void UserClient::close() { m_open = false; }

}  // namespace macos
