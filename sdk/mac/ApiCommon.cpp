/*
 * Resolves a token to its channel or drive record, gates calls on process state, and reads and
 * decodes what the drive reports about itself. Two process-wide flags feed CheckActiveFunc, which
 * wants the interface initialised and a drive found before it reads the device. The readers return
 * 0 for success and small step numbers for failure, and build on one another, from the signed
 * information page and the configuration up to SDKCheckTypGetMdIndex, which turns an area number
 * into a LUN. The mode table says which LUN plays which role; the configuration confirms it by
 * type, 2 for removable units and 3 for the CD-ROM. After a failed command, SDKGetErrorCode maps
 * the operation and error held by the device to a ZUZ_ERR code.
 */
#include "sdk/mac/ApiCommon.h"

#include "data/byte_order.h"
#include "sdk/mac/DeviceRecords.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/ZUZ_API.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace zuzmac::api {
namespace {

std::atomic<bool> g_blInitSDK{false};
// Goes from false to true once and has no way back, so it outlives setInitialised(false).
std::atomic<bool> gblFoundDev{false};

const char kSignature[] = "MoRaVk";

// Untagged information page with its vendor signature: 16 unreadable, 17 signature wrong.
int readSignedPage(VendorInterface* channel, uint8_t* page) {
  if (channel->MCU_ReadPage(nullptr, page, 528)) return 16;
  return std::memcmp(page + 196, kSignature, 6) == 0 ? 0 : 17;
}

// One row per operation code; errorColumn picks the entry in codes, so the order of the six
// columns must match its switch.
struct ErrorRow {
  uint16_t op;
  int codes[6];  // errors 1, 2, 4, 8, 10, other
};
// The same error number means different things per operation: error 4 is ZUZ_ERR_LOCKED_OUT for
// 0xA4 but ZUZ_ERR_HIDDEN_REFUSED for 0x66, where error 10 is the lockout.
constexpr ErrorRow kErrorRows[] = {
    {0x40, {ZUZ_ERR_CD_LOCK, ZUZ_ERR_CD_LOCKED, ZUZ_ERR_CD_LOCK, ZUZ_ERR_CD_LOCK, ZUZ_ERR_CD_LOCK, ZUZ_ERR_CD_LOCK}},
    {0x41,
     {ZUZ_ERR_CD_KEY_REFUSED, ZUZ_ERR_CD_UNLOCK, ZUZ_ERR_CD_UNLOCK, ZUZ_ERR_CD_UNLOCK, ZUZ_ERR_CD_UNLOCK,
      ZUZ_ERR_CD_UNLOCK}},
    {0x42,
     {ZUZ_ERR_CD_KEY_REFUSED, ZUZ_ERR_NOT_SUPPORTED, ZUZ_ERR_CD_RANGE, ZUZ_ERR_CD_WRITE, ZUZ_ERR_CD_WRITE,
      ZUZ_ERR_CD_WRITE}},
    {0x62,
     {ZUZ_ERR_HIDDEN_WRITE, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_LOCKED_OUT,
      ZUZ_ERR_HIDDEN_WRITE}},
    {0x63,
     {ZUZ_ERR_HIDDEN_READ, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_LOCKED_OUT,
      ZUZ_ERR_HIDDEN_READ}},
    {0x64,
     {ZUZ_ERR_CONFIGURE, ZUZ_ERR_PASSWORD_SET, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_CONFIGURE, ZUZ_ERR_CONFIGURE,
      ZUZ_ERR_CONFIGURE}},
    {0x65,
     {ZUZ_ERR_CONFIGURE, ZUZ_ERR_PASSWORD_SET, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_CONFIGURE, ZUZ_ERR_CONFIGURE,
      ZUZ_ERR_CONFIGURE}},
    {0x66,
     {ZUZ_ERR_REMOVE_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_LOCKED_OUT,
      ZUZ_ERR_REMOVE_PASSWORD}},
    {0x67,
     {ZUZ_ERR_REMOVE_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_LOCKED_OUT,
      ZUZ_ERR_REMOVE_PASSWORD}},
    {0x69,
     {ZUZ_ERR_FORMAT, ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_FORMAT, ZUZ_ERR_HIDDEN_REFUSED, ZUZ_ERR_FORMAT, ZUZ_ERR_FORMAT}},
    {0x8B,
     {ZUZ_ERR_CD_UNLOCK, ZUZ_ERR_CD_UNLOCK, ZUZ_ERR_ACCESS_REFUSED, ZUZ_ERR_ACCESS_REFUSED_8, ZUZ_ERR_CD_UNLOCK,
      ZUZ_ERR_CD_UNLOCK}},
    {0xA4,
     {ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_LOCKED_OUT, ZUZ_ERR_LOGIN_FAILED, ZUZ_ERR_LOGIN_FAILED,
      ZUZ_ERR_LOGIN_FAILED}},
    {0xA5,
     {ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_CLOSE_AREA, ZUZ_ERR_CLOSE_AREA, ZUZ_ERR_CLOSE_AREA,
      ZUZ_ERR_CLOSE_AREA}},
    {0xA6,
     {ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_LOCKED_OUT, ZUZ_ERR_CHANGE_PASSWORD, ZUZ_ERR_CHANGE_PASSWORD,
      ZUZ_ERR_CHANGE_PASSWORD}},
    {0xA8,
     {ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_LOCKED_OUT, ZUZ_ERR_CHANGE_PASSWORD, ZUZ_ERR_CHANGE_PASSWORD,
      ZUZ_ERR_CHANGE_PASSWORD}},
    {0xA7,
     {ZUZ_ERR_NO_PASSWORD, ZUZ_ERR_WRONG_PASSWORD, ZUZ_ERR_LOCKED_OUT, ZUZ_ERR_REMOVE_PASSWORD, ZUZ_ERR_REMOVE_PASSWORD,
      ZUZ_ERR_REMOVE_PASSWORD}},
};

// The numbers are decimal, so 10 is ten and not 0x10. Anything unlisted, 0 and 3 included, falls
// into the last column.
int errorColumn(uint16_t error) {
  switch (error) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 10: return 4;
    default: return 5;
  }
}

}  // namespace

bool initialised() { return g_blInitSDK; }
void setInitialised(bool on) { g_blInitSDK = on; }
bool foundDevice() { return gblFoundDev; }
void setFoundDevice() { gblFoundDev = true; }

// A usable token has a non-zero high half and a low half of 0 to 7, because the low half serves as
// the LUN index. 0x13 passes; 0x0F is below 16 and 0x18 has bit 3 set, so both are refused.
bool tokenRefused(uint8_t token) { return token < 16 || token == 255 || (token & 0x08); }

ChannelRef channelFor(uint8_t token) {
  if (tokenRefused(token)) return nullptr;
  return FindDeviceController::sharedInstance().getVendorInterface(token);
}

ChannelRef cdChannelFor(uint8_t token) {
  if (tokenRefused(token)) return nullptr;
  return FindDeviceController::sharedInstance().getVendorInterfaceCD(token);
}

std::shared_ptr<PenDriveInfo> recordFor(uint8_t token) {
  if (tokenRefused(token)) return nullptr;
  return FindDeviceController::sharedInstance().getPenDriveInfoWithDriverLetter(token);
}

// Order decides which error the caller sees: process state first, then the token, then the device.
// A null channel ends after the state checks with 0, so 0 does not prove that there is a channel;
// callers test that themselves.
int CheckActiveFunc(VendorInterface* channel, uint8_t token, bool cd) {
  if (!initialised()) return ZUZ_ERR_NOT_INITIALISED;
  if (!foundDevice()) return ZUZ_ERR_NOT_LISTED;
  if (!channel) return 0;
  if (tokenRefused(token)) return ZUZ_ERR_NO_DEVICE;
  DoRunLoopDelay(10);
  uint8_t page[528];
  if (channel->MCU_ReadPage("RD", page, sizeof page)) return ZUZ_ERR_NOT_SUPPORTED;
  // With cd false the call is refused while a CD-ROM channel exists for the token; callers that
  // work through that channel pass true.
  if (!cd && FindDeviceController::sharedInstance().getVendorInterfaceCD(token)) return ZUZ_ERR_CD_CHANNEL_IN_USE;
  return 0;
}

// Must succeed before end is called, since end hands the status stored here to DoEnd.
int MarkKeeper::keep() { return GetPVC0Status(ch, &previous) ? ZUZ_ERR_DEVICE : 0; }

// DoEnd runs whatever the result was, so error paths must come through here too. An earlier error
// wins: result 5 stays 5 even if closing fails, while result 0 then becomes ZUZ_ERR_DEVICE.
int MarkKeeper::end(int result) {
  int closed = DoEnd(ch, true, previous);
  return result == 0 && closed ? ZUZ_ERR_DEVICE : result;
}

bool installKey(VendorInterface* channel) { return SetVendorInterfacePVC0(channel) == 0; }

// Call it straight after the failing command, with the code to use when the device gives no answer
// or the operation has no row.
int SDKGetErrorCode(VendorInterface* channel, int defaultCode) {
  uint16_t op = 0, error = 0;
  if (!channel || channel->NTU_Get_Error_Code_OP(&op, &error)) return defaultCode;
  // 0x80 to 0x8F are reported as session errors except 0x8B, which is left out of both ranges
  // because it has its own row in kErrorRows.
  if ((op >= 0x80 && op <= 0x8A) || (op >= 0x8C && op <= 0x8F)) return ZUZ_ERR_SESSION;
  for (const ErrorRow& row : kErrorRows)
    if (row.op == op) return row.codes[errorColumn(error)];
  return defaultCode;
}

int readRdPage(VendorInterface* channel, uint8_t* page528) { return channel->MCU_ReadPage("RD", page528, 528); }

int readConfiguration(VendorInterface* channel, TDeviceConfiguration* config) {
  uint8_t buffer[512] = {};
  if (channel->NTU_Get_Device_Configuration(buffer)) return 1;
  // The reply is read into a full 512-byte buffer and only its head is copied; the L2H call then
  // converts the fields in place.
  std::memcpy(static_cast<void*>(config), buffer, sizeof *config);
  TDeviceConfigure_L2H(config, config);
  // A count above 8 is refused, so an index tested against ucCount stays below 8. The output has
  // already been overwritten by then and must not be used after a failure.
  return config->ucCount > 8 ? 1 : 0;
}

namespace {
// The four words both forms of the area parameters begin with.
void fillArea(AreaParameters* out) {
  // Copied out of the raw bytes before conversion, so raw keeps the reply exactly as the device
  // sent it.
  TPrivateArea area;
  std::memcpy(static_cast<void*>(&area), out->raw, sizeof area);
  TPrivateArea_L2H(&area, &area);
  out->total = area.dwAreaSize;
  out->privateSize = area.dwSecureSize;
  out->open = area.dwOpen;
  out->failed = area.dwFailCount;
}
}  // namespace

int readAreaParameters(VendorInterface* channel, uint8_t lun, AreaParameters* out) {
  *out = AreaParameters{};
  // The output is cleared beforehand and decoded only on success, so total, privateSize, open and
  // failed are 0 after a failed read. ZUZ_GetDeviceInfo depends on that in the Ext form for the
  // hidden area.
  if (channel->NTU_Get_Area_Parameters(lun, out->raw)) return 1;
  fillArea(out);
  return 0;
}

int readAreaParametersExt(VendorInterface* channel, uint8_t lun, uint8_t user, AreaParameters* out) {
  *out = AreaParameters{};
  if (channel->NTU_Get_Area_ParametersExt(lun, user, out->raw)) return 1;
  fillArea(out);
  return 0;
}

// Either mark is enough: the bytes 0x30 0x47 at offset 382, or the value 11 at offset 397. Returns
// 16 or 17 from readSignedPage when the page cannot be used, with the output untouched.
int CheckDevIsU3P(VendorInterface* channel, bool* out) {
  if (!channel) return 1;
  if (!out) return 2;
  uint8_t page[528] = {};
  if (int r = readSignedPage(channel, page)) return r;
  *out = (loadBE16(&page[382]) == 0x3047) || page[397] == 11;
  return 0;
}

int DevGetMode(VendorInterface* channel, uint8_t* out) {
  if (!channel) return 1;
  if (!out) return 2;
  uint8_t page[528] = {};
  if (int r = readSignedPage(channel, page)) return r;
  *out = page[390];
  return 0;
}

// The type is stored high byte first: 0x81 at 382 and 0x62 at 383 give 0x8162.
int DevGetICType(VendorInterface* channel, uint16_t* out) {
  if (!channel) return 1;
  if (!out) return 2;
  uint8_t page[528] = {};
  if (int r = readSignedPage(channel, page)) return r;
  *out = loadBE16(&page[382]);
  return 0;
}

// Compares the roles the mode table assigns with what the drive really reports. 16 to 19 mean that
// the comparison could not be made or the LUN counts differ; 32, 33 and 34 name the CD-ROM, secure
// or public unit as having the wrong type.
int CheckDevU3PModeIsCorrect(VendorInterface* channel, uint8_t mode) {
  if (!channel) return 1;
  if (mode == 0) return 2;
  bool u3p = false;
  if (CheckDevIsU3P(channel, &u3p)) return 16;
  if (!u3p) return 17;
  TModeInfo info{};
  if (GetInfoFromModeDefion(mode, true, &info)) return 18;
  TDeviceConfiguration config{};
  // The count is compared before the media entries are read, so the table's LUN numbers are looked
  // up only in a configuration of the same size.
  if (readConfiguration(channel, &config) || config.ucCount != info.lunCount) return 19;
  if (info.cdromLun != kNoLun && config.media[info.cdromLun].ucType != 3) return 32;
  if (info.secureLun != kNoLun && config.media[info.secureLun].ucType != 2) return 33;
  if (info.publicLun != kNoLun && config.media[info.publicLun].ucType != 2) return 34;
  return 0;
}

// The mode comes from the drive record, not from a fresh page read. For a U3P drive it is first
// checked against the live configuration; for other drives the table is used unchecked.
int DevGetInfoFromModeWithID(uint8_t token, TModeInfo* info) {
  if (!info) return 1;
  ChannelRef channel = channelFor(token);
  auto record = recordFor(token);
  if (!channel || !record) return ZUZ_ERR_NO_DEVICE;
  if (record->U3P() && CheckDevU3PModeIsCorrect(channel.get(), record->Mode())) return ZUZ_ERR_NOT_SUPPORTED;
  if (GetInfoFromModeDefion(record->Mode(), record->U3P(), info)) return ZUZ_ERR_NOT_SUPPORTED;
  return 0;
}

// Area 1 is the secure unit, 2 the hidden area and 3 the CD-ROM, the last only when allowCD is
// set. The output is written only on success. Mode and configuration are read first, so their
// failures hide a bad area number.
int SDKCheckTypGetMdIndex(VendorInterface* channel, uint8_t token, int area, uint8_t* lun, bool allowCD) {
  if (!channel || !lun) return ZUZ_ERR_BAD_ARGUMENT;
  TModeInfo info{};
  if (DevGetInfoFromModeWithID(token, &info)) return ZUZ_ERR_NOT_SUPPORTED;
  TDeviceConfiguration config{};
  if (readConfiguration(channel, &config)) return ZUZ_ERR_DEVICE_RECORD;
  // The role from the mode table counts only if the configuration gives that LUN the expected
  // type.
  auto typed = [&](uint8_t which, uint8_t type) -> int {
    if (which == kNoLun || which >= 8 || config.media[which].ucType != type) return ZUZ_ERR_NOT_SUPPORTED;
    *lun = which;
    return 0;
  };
  // The hidden area has no entry in the configuration. It is addressed as LUN 255 and counts as
  // present when its parameters can be read and its total is not 0.
  if (area == 2) {
    AreaParameters p;
    if (readAreaParametersExt(channel, 255, 0, &p) || p.total == 0) return ZUZ_ERR_NO_HIDDEN_AREA;
    *lun = 255;
    return 0;
  }
  if (area == 1) return typed(info.secureLun, 2);
  if (area == 3 && allowCD) return typed(info.cdromLun, 3);
  return ZUZ_ERR_BAD_ARGUMENT;
}

int DevGetPrivateAreaMaxNOA(VendorInterface* channel, uint32_t* out) {
  if (!channel) return 1;
  if (!out) return 2;
  uint8_t reply[512] = {};
  // The limit is four bytes at offset 6 of the service reply, low byte first: 0A 00 00 00 gives
  // 10.
  if (channel->NTU_Query_Service(12, reply, sizeof reply)) return 16;
  *out = loadLE32(reply + 6);
  return 0;
}

// The size is a number of pages, taken from service 8. maxAttempts is optional and skipped when
// null.
int DevGetProtectHiddenAreaSize(VendorInterface* channel, uint16_t* out, uint8_t* maxAttempts) {
  if (!channel) return 1;
  if (!out) return 2;
  uint8_t reply[512] = {};
  if (channel->NTU_Query_Service(8, reply, sizeof reply)) return 16;
  TServiceDescriptorHidden hidden;
  std::memcpy(&hidden, reply, sizeof hidden);
  TServiceDescriptorHidden_L2H(&hidden, &hidden);
  *out = hidden.wProtectedPages;
  if (maxAttempts) *maxAttempts = hidden.bMaxPageAttempts;
  return 0;
}

int DevCheckIsInPrivateArea(VendorInterface* channel, uint8_t lun, uint8_t* out) {
  if (!channel || !out) return 1;
  AreaParameters p;
  if (readAreaParameters(channel, lun, &p)) return 16;
  *out = uint8_t(p.open);
  return 0;
}

// Kind 1 wants a unit of type 2 and kind 3 one of type 3; 240 and 241 report the mismatch. The
// configuration is read before kind is looked at, so an unreadable drive gives 17 even for kind 2,
// which otherwise gives 32.
int CheckIdentifierPartitionType(VendorInterface* channel, uint8_t token, int kind) {
  if (!channel) return 1;
  uint8_t lun = token & 0x0F;
  // Index 8 gets past this test but not the next one, because readConfiguration admits at most 8
  // units.
  if (lun > 8) return 16;
  TDeviceConfiguration config{};
  if (readConfiguration(channel, &config) || lun >= config.ucCount) return 17;
  if (kind == 2) return 32;
  if (kind != 1 && kind != 3) return 33;
  uint8_t type = config.media[lun].ucType;
  if (kind == 1) return type == 2 ? 0 : 240;
  return type == 3 ? 0 : 241;
}

int DevGetIdentifierPartitionType(VendorInterface* channel, uint8_t token, uint8_t* out) {
  if (!channel || !out) return 1;
  uint8_t lun = token & 0x0F;
  if (lun > 8) return 16;
  TDeviceConfiguration config{};
  if (readConfiguration(channel, &config) || lun >= config.ucCount) return 17;
  uint8_t type = config.media[lun].ucType;
  *out = type == 2 ? 1 : type == 3 ? 3 : 0;
  return 0;
}

namespace {
constexpr uint16_t kChipWithoutExtras = 0x8162;

// 0 with is8162 set from the IC type of the information page; 1 null arguments, 16 unreadable.
int isChipWithoutExtras(VendorInterface* channel, const uint8_t* out, bool* is8162) {
  if (!channel || !out) return 1;
  uint16_t ic = 0;
  if (DevGetICType(channel, &ic)) return 16;
  *is8162 = ic == kChipWithoutExtras;
  return 0;
}

struct ChipRow {
  uint16_t icType;
  uint8_t flag;
};
// The row with type 0 ends the table, so new chips go before it. GetDevPVC0DefFF03 walks until it
// meets that row and refuses type 0 up front.
constexpr ChipRow gPVC0DefU3P[] = {{0x8162, 0}, {0x6394, 1}, {0x7415, 1}, {0x9268, 0}, {0x5731, 0}, {0, 0}};
}  // namespace

int CheckICType(VendorInterface* channel, uint8_t* out) {
  bool is8162 = false;
  if (int r = isChipWithoutExtras(channel, out, &is8162)) return r;
  *out = is8162 ? 1 : 0;
  return 0;
}

int CheckSupportNormalHiddenSetPW(VendorInterface* channel, uint8_t* out) {
  bool is8162 = false;
  if (int r = isChipWithoutExtras(channel, out, &is8162)) return r;
  *out = is8162 ? 0 : 1;
  return 0;
}

// The same chip lacks both features, so one test answers for both.
int CheckSupportCDR(VendorInterface* channel, uint8_t* out) { return CheckSupportNormalHiddenSetPW(channel, out); }

int DevCheckExistProtectHiddenArea(VendorInterface* channel) {
  if (!channel) return 1;
  uint16_t pages = 0;
  if (DevGetProtectHiddenAreaSize(channel, &pages)) return 16;
  return pages == 0 ? 17 : 0;
}

int GetDevPVC0DefFF03(uint16_t icType, uint8_t* flag) {
  if (icType == 0 || !flag) return 1;
  for (const ChipRow* row = gPVC0DefU3P; row->icType; ++row)
    if (row->icType == icType) {
      *flag = row->flag;
      return 0;
    }
  return 16;
}

// Folds the raw status into three values: 0 stays 0, 1 and 3 become 1, 6 and 7 become 2. Others,
// such as 2, give 16 and leave the output alone.
int getPrivateAreaPasswordStatus_MultiPW(uint8_t status, uint8_t* out) {
  if (!out) return 1;
  switch (status) {
    case 0: *out = 0; return 0;
    case 1:
    case 3: *out = 1; return 0;
    case 6:
    case 7: *out = 2; return 0;
    default: return 16;
  }
}

// A null buffer gives 0, but a length of 0 gives 1, since no byte differs.
int IsBufValueDLL(const uint8_t* buffer, uint16_t length, uint8_t value) {
  if (!buffer) return 0;
  return std::all_of(buffer, buffer + length, [&](uint8_t b) { return b == value; }) ? 1 : 0;
}

int DevEjectDisks(VendorInterface* channel, bool strict) {
  bool u3p = false;
  if (!channel || CheckDevIsU3P(channel, &u3p)) return 1;
  uint8_t mode = 0;
  if (DevGetMode(channel, &mode)) return 2;
  TDeviceConfiguration config{};
  // A U3P drive reports its own units; for others the list is built from the mode table, where
  // mode 0 or an unknown mode ends in 32.
  if (u3p) {
    if (readConfiguration(channel, &config)) return 16;
  } else if (GetDeviceConfigurationFF01(mode, &config)) {
    return 32;
  }
  for (uint8_t i = 0; i < config.ucCount && i < 8; ++i) {
    bool ok = false;
    if (config.media[i].ucType == 3)
      ok = channel->ejectCompactDisk();
    else if (config.media[i].ucType == 2)
      ok = channel->ejectRemovalDiskRetry(i, 0);
    else
      return 48;
    if (!ok && strict) return 49;
  }
  return 0;
}

// Only the count and the types are filled in; sizes and flags stay 0. A LUN with no role in the
// mode keeps type 0, which DevEjectDisks answers with 48.
int GetDeviceConfigurationFF01(uint8_t mode, TDeviceConfiguration* config) {
  if (mode == 0) return 1;
  if (!config) return 2;
  TModeInfo info{};
  if (GetInfoFromModeDefion(mode, false, &info)) return 16;
  *config = TDeviceConfiguration{};
  config->ucCount = info.lunCount;
  for (uint8_t i = 0; i < info.lunCount && i < 8; ++i) {
    if (i == info.cdromLun)
      config->media[i].ucType = 3;
    else if (i == info.secureLun || i == info.publicLun)
      config->media[i].ucType = 2;
  }
  return 0;
}

int DevGetStrFromInfoPage(VendorInterface* channel, TDevStrInfo* s) {
  if (!channel) return 1;
  if (!s) return 2;
  // The zeros double as terminators: the copies below are at least one byte shorter than their
  // fields.
  std::memset(s, 0, sizeof *s);
  uint8_t page[528] = {};
  if (int r = readSignedPage(channel, page)) return r;
  // The identifiers are stored low byte first and printed high byte first: 34 12 becomes "1234".
  std::snprintf(s->vid, sizeof s->vid, "%02X%02X", page[9], page[8]);
  std::snprintf(s->pid, sizeof s->pid, "%02X%02X", page[11], page[10]);
  std::memcpy(s->text8, page + 176, 8);
  std::memcpy(s->text16, page + 156, 16);
  std::memcpy(s->text4, page + 184, 4);
  // Length bytes below 2 give no characters.
  auto count = [&](size_t at, int most) { return std::clamp((int(page[at]) - 2) / 2, 0, most); };
  // The length byte counts two header bytes and two bytes per character, so 26 gives 12 characters
  // and 50 or more gives the limit of 24.
  std::memcpy(s->vendor, page + 46, size_t(count(44, 24)));
  std::memcpy(s->product, page + 72, size_t(count(70, 24)));
  int n = count(96, 50);
  // The first 24 characters are interleaved: 0 to 11 come from offsets 98, 100 up to 120, and 12
  // to 23 from 99, 101 up to 121. From 24 on they are in sequence, from 122. The limit of 50 ends
  // at offset 147, just before the firmware bytes.
  for (int i = 0; i < n; ++i) s->serial[i] = char(i < 24 ? page[98 + (i % 12) * 2 + i / 12] : page[98 + i]);
  std::snprintf(s->firmware, sizeof s->firmware, "%02X.%02X.%02X", page[148], page[149], page[150]);
  return 0;
}

}  // namespace zuzmac::api
