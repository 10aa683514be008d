#include "sdk/windows/UsbDevices.h"

uint32_t VidPidFilter::Set(const uint32_t* vids, const uint32_t* pids, uint32_t count) {
  if (count > kCapacity || (count && (!vids || !pids))) return 1;
  m_entries.clear();
  for (uint32_t i = 0; i < count; ++i) m_entries.push_back({uint16_t(pids[i]), uint16_t(vids[i])});
  return 0;
}

bool VidPidFilter::IsSupportedVidPid(uint16_t vid, uint16_t pid) const {
  if (vid == 0 && pid == 0) return false;
  if (m_entries.empty()) return true;
  for (const Entry& e : m_entries)
    if (e.vid == vid && (e.pid == pid || pid == (0xE000 | (e.pid & 0x0FFF)))) return true;
  return false;
}

VidPidFilter& vidPidFilter() {
  static VidPidFilter filter;
  return filter;
}
