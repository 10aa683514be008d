#include "sdk/mac/DeviceRecords.h"

#include "sdk/mac/ByteOrder.h"

#include <cstring>

namespace zuzmac {
namespace {

enum class To { device, host };

// A field's value in the target order: toward the device its bytes are laid out little-endian,
// toward the host they are read as little-endian.
template <To to, class T>
T order(T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  uint8_t b[sizeof(T)];
  T r;
  if constexpr (to == To::device) {
    if constexpr (sizeof(T) == 2)
      put16(b, v);
    else
      put32(b, v);
    std::memcpy(&r, b, sizeof r);
  } else {
    std::memcpy(b, &v, sizeof b);
    r = T(sizeof(T) == 2 ? le16(b) : le32(b));
  }
  return r;
}

template <To to>
void fields(TMediaConfiguration& r) {
  r.wFlags = order<to>(r.wFlags);
  r.dwSize = order<to>(r.dwSize);
}
template <To to>
void fields(TDeviceConfiguration& r) {
  for (TMediaConfiguration& m : r.media) fields<to>(m);
}
// The four words both forms of the area parameters begin with.
template <To to, class Area>
void areaWords(Area& r) {
  r.dwAreaSize = order<to>(r.dwAreaSize);
  r.dwSecureSize = order<to>(r.dwSecureSize);
  r.dwOpen = order<to>(r.dwOpen);
  r.dwFailCount = order<to>(r.dwFailCount);
}
template <To to>
void fields(TPrivateArea& r) {
  areaWords<to>(r);
}
template <To to>
void fields(TPrivateAreaExt& r) {
  areaWords<to>(r);
}
template <To to>
void fields(TServiceDescriptorHidden& r) {
  r.wProtectedPages = order<to>(r.wProtectedPages);
}
template <To>
void fields(TIccInfo&) {}

// Through a copy, so that the input and the output may be one record.
template <To to, class Record>
int convert(const Record* in, Record* out) {
  if (!in || !out) return 1;
  Record r;
  std::memcpy(static_cast<void*>(&r), in, sizeof r);
  fields<to>(r);
  std::memcpy(static_cast<void*>(out), &r, sizeof r);
  return 0;
}

}  // namespace

int TServiceDescriptorHidden_H2L(const TServiceDescriptorHidden* host, TServiceDescriptorHidden* device) {
  return convert<To::device>(host, device);
}
int TServiceDescriptorHidden_L2H(const TServiceDescriptorHidden* device, TServiceDescriptorHidden* host) {
  return convert<To::host>(device, host);
}
int TMediaConfigure_H2L(const TMediaConfiguration* host, TMediaConfiguration* device) {
  return convert<To::device>(host, device);
}
int TMediaConfigure_L2H(const TMediaConfiguration* device, TMediaConfiguration* host) {
  return convert<To::host>(device, host);
}
int TDeviceConfigure_H2L(const TDeviceConfiguration* host, TDeviceConfiguration* device) {
  return convert<To::device>(host, device);
}
int TDeviceConfigure_L2H(const TDeviceConfiguration* device, TDeviceConfiguration* host) {
  return convert<To::host>(device, host);
}
int TPrivateArea_H2L(const TPrivateArea* host, TPrivateArea* device) { return convert<To::device>(host, device); }
int TPrivateArea_L2H(const TPrivateArea* device, TPrivateArea* host) { return convert<To::host>(device, host); }
int TPrivateAreaExt_H2L(const TPrivateAreaExt* host, TPrivateAreaExt* device) {
  return convert<To::device>(host, device);
}
int TPrivateAreaExt_L2H(const TPrivateAreaExt* device, TPrivateAreaExt* host) {
  return convert<To::host>(device, host);
}
int TIccInfo_L2H(const TIccInfo* device, TIccInfo* host) { return convert<To::host>(device, host); }

}  // namespace zuzmac
