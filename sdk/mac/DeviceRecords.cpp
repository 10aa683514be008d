/*
 * Converts packed records between host order and little-endian from tables instead of code per
 * record. Field lists name the multi-byte members of a record, Part entries place such a list at a
 * base and may repeat it, and convert() walks the parts over a byte copy of the record. The
 * exported functions choose a direction, a record type and a table. Bytes that no table names are
 * copied unchanged, so a new multi-byte member has to be added to its list or it will keep the
 * wrong order on a big-endian host.
 */
#include "sdk/mac/DeviceRecords.h"

#include "data/byte_order.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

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
  // For the device, 0x1234 becomes the bytes 34 12, which are then read back as a native integer.
  // On a little-endian host r equals v; on a big-endian host r is 0x3412, and storing it natively
  // puts 34 12 in memory.
  if constexpr (to == To::device) {
    if constexpr (sizeof(T) == 2)
      storeLE16(b, v);
    else
      storeLE32(b, v);
    std::memcpy(&r, b, sizeof r);
  } else {
    // Here v is just a carrier for raw device bytes, so on a big-endian host its numeric value
    // means nothing until the load below.
    std::memcpy(b, &v, sizeof b);
    r = T(sizeof(T) == 2 ? loadLE16(b) : loadLE32(b));
  }
  return r;
}

// A multi-byte field of a record: its offset and width.
struct Field {
  // The width must be 2 or 4, because convert() treats anything other than 2 as a 32-bit word.
  size_t at, width;
};
#define RECORD_FIELD(Record, member) \
  Field { offsetof(Record, member), sizeof(std::declval<Record&>().member) }

// A group of fields at base + k * stride for each k below count.
struct Part {
  std::span<const Field> fields;
  // The defaults describe one group that starts at the record's first byte.
  size_t base = 0, count = 1, stride = 0;
};

constexpr Field kMedia[] = {RECORD_FIELD(TMediaConfiguration, wFlags), RECORD_FIELD(TMediaConfiguration, dwSize)};
constexpr Field kAreaWords[] = {RECORD_FIELD(TPrivateArea, dwAreaSize), RECORD_FIELD(TPrivateArea, dwSecureSize),
                                RECORD_FIELD(TPrivateArea, dwOpen), RECORD_FIELD(TPrivateArea, dwFailCount)};
// The abNormalHiddenSectors bytes are left out on purpose of the list: they are big-endian on the
// wire and must pass through unchanged.
constexpr Field kHidden[] = {RECORD_FIELD(TServiceDescriptorHidden, wProtectedPages)};
constexpr Field kBootCommon[] = {
    RECORD_FIELD(TBootSectorCommon, wBytesPerSector), RECORD_FIELD(TBootSectorCommon, wReservedSectors),
    RECORD_FIELD(TBootSectorCommon, wRootEntries),    RECORD_FIELD(TBootSectorCommon, wTotalSectors16),
    RECORD_FIELD(TBootSectorCommon, wFatSize16),      RECORD_FIELD(TBootSectorCommon, wSectorsPerTrack),
    RECORD_FIELD(TBootSectorCommon, wHeads),          RECORD_FIELD(TBootSectorCommon, dwHiddenSectors),
    RECORD_FIELD(TBootSectorCommon, dwTotalSectors32)};
constexpr Field kBoot16[] = {RECORD_FIELD(TBootSector16, dwVolumeId)};
// Offsets count from the start of TBootSector32, not from the end of the common fields, so this
// part also keeps base 0.
constexpr Field kBoot32[] = {RECORD_FIELD(TBootSector32, dwFatSize32),   RECORD_FIELD(TBootSector32, wExtFlags),
                             RECORD_FIELD(TBootSector32, wFsVersion),    RECORD_FIELD(TBootSector32, dwRootCluster),
                             RECORD_FIELD(TBootSector32, wFsInfoSector), RECORD_FIELD(TBootSector32, wBackupBootSector),
                             RECORD_FIELD(TBootSector32, dwVolumeId)};
#undef RECORD_FIELD

// The extended area parameters begin with the four words of the plain form; both boot-sector
// layouts with the common fields.
static_assert(offsetof(TPrivateAreaExt, dwFailCount) == offsetof(TPrivateArea, dwFailCount));
static_assert(offsetof(TBootSector16, common) == 0 && offsetof(TBootSector32, common) == 0);

constexpr Part kMediaRecord[] = {{kMedia}};
// Entry k of the media array starts at offsetof(media) + k * sizeof(TMediaConfiguration), and the
// two kMedia fields are converted within each entry.
constexpr Part kConfigurationRecord[] = {
    {kMedia, offsetof(TDeviceConfiguration, media), kMvkMaxDomains, sizeof(TMediaConfiguration)}};
constexpr Part kAreaRecord[] = {{kAreaWords}};
constexpr Part kHiddenRecord[] = {{kHidden}};
constexpr Part kBoot16Record[] = {{kBootCommon}, {kBoot16}};
constexpr Part kBoot32Record[] = {{kBootCommon}, {kBoot32}};

template <To to, class Word>
void orderAt(uint8_t* p) {
  Word v;
  // The records are packed, so a field may be unaligned: wBytesPerSector sits at offset 11.
  // Copying through v avoids a misaligned access.
  std::memcpy(&v, p, sizeof v);
  v = order<to>(v);
  std::memcpy(p, &v, sizeof v);
}

// Through a copy, so that the input and the output may be one record.
template <To to, class Record>
int convert(const Record* in, Record* out, std::span<const Part> parts = {}) {
  if (!in || !out) return 1;
  // With no parts the call is a plain copy of sizeof(Record) bytes.
  uint8_t r[sizeof(Record)];
  std::memcpy(r, static_cast<const void*>(in), sizeof r);
  for (const Part& part : parts)
    for (size_t k = 0; k < part.count; ++k)
      for (const Field& f : part.fields) {
        uint8_t* p = r + part.base + k * part.stride + f.at;
        if (f.width == 2)
          orderAt<to, uint16_t>(p);
        else
          orderAt<to, uint32_t>(p);
      }
  std::memcpy(static_cast<void*>(out), r, sizeof r);
  return 0;
}

template <To to>
int convertBootSector(const void* in, void* out, int layout) {
  // The null test comes first, so a null pointer with an unknown layout gives 1, not 240.
  if (!in || !out) return 1;
  // Just the 62 bytes of TBootSector16, or the 90 of TBootSector32, are written. The boot code
  // behind them is not carried over to a separate output buffer.
  if (layout == 0)
    return convert<to>(static_cast<const TBootSector16*>(in), static_cast<TBootSector16*>(out), kBoot16Record);
  if (layout == 1)
    return convert<to>(static_cast<const TBootSector32*>(in), static_cast<TBootSector32*>(out), kBoot32Record);
  return 240;
}

}  // namespace

int TServiceDescriptorHidden_H2L(const TServiceDescriptorHidden* host, TServiceDescriptorHidden* device) {
  return convert<To::device>(host, device, kHiddenRecord);
}
int TServiceDescriptorHidden_L2H(const TServiceDescriptorHidden* device, TServiceDescriptorHidden* host) {
  return convert<To::host>(device, host, kHiddenRecord);
}
int TMediaConfigure_H2L(const TMediaConfiguration* host, TMediaConfiguration* device) {
  return convert<To::device>(host, device, kMediaRecord);
}
int TMediaConfigure_L2H(const TMediaConfiguration* device, TMediaConfiguration* host) {
  return convert<To::host>(device, host, kMediaRecord);
}
int TDeviceConfigure_H2L(const TDeviceConfiguration* host, TDeviceConfiguration* device) {
  return convert<To::device>(host, device, kConfigurationRecord);
}
int TDeviceConfigure_L2H(const TDeviceConfiguration* device, TDeviceConfiguration* host) {
  return convert<To::host>(device, host, kConfigurationRecord);
}
int TPrivateArea_H2L(const TPrivateArea* host, TPrivateArea* device) {
  return convert<To::device>(host, device, kAreaRecord);
}
int TPrivateArea_L2H(const TPrivateArea* device, TPrivateArea* host) {
  return convert<To::host>(device, host, kAreaRecord);
}
// The plain area table fits here too: the four words share their offsets, and everything from byte
// 16 on is single bytes.
int TPrivateAreaExt_H2L(const TPrivateAreaExt* host, TPrivateAreaExt* device) {
  return convert<To::device>(host, device, kAreaRecord);
}
int TPrivateAreaExt_L2H(const TPrivateAreaExt* device, TPrivateAreaExt* host) {
  return convert<To::host>(device, host, kAreaRecord);
}
// TIccInfo holds nothing but single bytes, so no table is passed.
int TIccInfo_L2H(const TIccInfo* device, TIccInfo* host) { return convert<To::host>(device, host); }

int BootSector_H2L(const void* host, void* disk, int layout) {
  return convertBootSector<To::device>(host, disk, layout);
}
int BootSector_L2H(const void* disk, void* host, int layout) { return convertBootSector<To::host>(disk, host, layout); }

}  // namespace zuzmac
