// What the ZUZ_ functions of the Mac build share: process state, channel lookup, the entry checks,
// device error mapping and the readers of the records they depend on.
#pragma once

#include "sdk/common/device_records.h"
#include "sdk/mac/FindDeviceController.h"
#include "sdk/mac/ModeTable.h"

#include <cstdint>

namespace zuzmac::api {

bool initialised();
void setInitialised(bool on);
bool foundDevice();
void setFoundDevice();

bool tokenRefused(uint8_t token);
ChannelRef channelFor(uint8_t token);
ChannelRef cdChannelFor(uint8_t token);
std::shared_ptr<PenDriveInfo> recordFor(uint8_t token);

int CheckActiveFunc(VendorInterface* channel, uint8_t token, bool cd);

// Keeps the status of mark 0 at the start of a call and restores it on the way out (DoEnd).
struct MarkKeeper {
  VendorInterface* ch;
  uint8_t previous = 0;
  int keep();           // 21 when the status cannot be read
  int end(int result);  // the result, or the failure of re-closing the mark in place of a success
};
// Installs the PVC0 key on the channel; false on failure.
bool installKey(VendorInterface* channel);
int SDKGetErrorCode(VendorInterface* channel, int defaultCode);

// Reads of the device: 0 or non-zero on failure.
int readRdPage(VendorInterface* channel, uint8_t* page528);
int readConfiguration(VendorInterface* channel, TDeviceConfiguration* config);
struct AreaParameters {
  uint32_t total = 0;
  uint32_t privateSize = 0;
  uint32_t open = 0;
  uint32_t failed = 0;
  uint8_t raw[36] = {};
};
int readAreaParameters(VendorInterface* channel, uint8_t lun, AreaParameters* out);
int readAreaParametersExt(VendorInterface* channel, uint8_t lun, uint8_t user, AreaParameters* out);

int CheckDevIsU3P(VendorInterface* channel, bool* out);
int DevGetMode(VendorInterface* channel, uint8_t* out);
int DevGetICType(VendorInterface* channel, uint16_t* out);
int DevGetInfoFromModeWithID(uint8_t token, TModeInfo* info);
int CheckDevU3PModeIsCorrect(VendorInterface* channel, uint8_t mode);
int SDKCheckTypGetMdIndex(VendorInterface* channel, uint8_t token, int area, uint8_t* lun, bool allowCD);
int DevGetPrivateAreaMaxNOA(VendorInterface* channel, uint32_t* out);
int DevGetProtectHiddenAreaSize(VendorInterface* channel, uint16_t* out, uint8_t* maxAttempts = nullptr);
int DevCheckIsInPrivateArea(VendorInterface* channel, uint8_t lun, uint8_t* out);
int CheckIdentifierPartitionType(VendorInterface* channel, uint8_t token, int kind);
// Out 1 for record type 2, 3 for type 3, else 0; 1 null arguments, 16 LUN index above 8, 17 the
// configuration unreadable or the index beyond its count.
int DevGetIdentifierPartitionType(VendorInterface* channel, uint8_t token, uint8_t* out);
// IC type 0x8162 (the chip without the protected hidden area's passwords and the CD-ROM writer):
// CheckICType gives out 1 for it, the two support checks out 0. All: 1 null arguments, 16 unreadable.
int CheckICType(VendorInterface* channel, uint8_t* out);
int CheckSupportNormalHiddenSetPW(VendorInterface* channel, uint8_t* out);
int CheckSupportCDR(VendorInterface* channel, uint8_t* out);
// 1 null channel, 16 the service query failed, 17 no protected hidden pages, else 0.
int DevCheckExistProtectHiddenArea(VendorInterface* channel);
// The mark-0 flag of an IC type in the chip table: 1 IC type 0 or null output, 16 absent.
int GetDevPVC0DefFF03(uint16_t icType, uint8_t* flag);
int getPrivateAreaPasswordStatus_MultiPW(uint8_t status, uint8_t* out);
int IsBufValueDLL(const uint8_t* buffer, uint16_t length, uint8_t value);
int DevEjectDisks(VendorInterface* channel, bool strict);
// A configuration from the mode table for drives that cannot report one: 1 mode 0, 2 null output,
// 16 mode not in the table.
int GetDeviceConfigurationFF01(uint8_t mode, TDeviceConfiguration* config);

// CD-ROM blocks (2048 bytes) written through the CD-ROM write command, or as HID sectors (four a
// block) with the unit of the "RD" page; with a key, encrypted under it first. 0 or the step that
// failed.
int DevWriteData2CD(VendorInterface* channel, uint8_t lun, uint32_t firstBlock, uint32_t count, const uint8_t* data,
                    const uint8_t* key, uint32_t keyLength);
int DevWriteData2CD_HID(VendorInterface* channel, uint8_t lun, uint32_t firstBlock, uint32_t count, const uint8_t* data,
                        const uint8_t* key, uint32_t keyLength);
// Zeros over the first min(sectors, 128) sectors of the CD-ROM unit as HID sectors; 1 without a
// channel, sectors or a readable "RD" page, else 0 (write failures are not reported).
int DevClearCDHID(VendorInterface* channel, uint8_t lun, int sectors);
// 0 when the status byte shows a steady ISO state (0x10 or 0x60), else 1.
int WaitingForSteadyIsoStatusKey(uint8_t status);

struct TDevStrInfo {
  char vid[5];
  char pid[5];
  char vendor[25];
  char product[25];
  char text8[9];
  char text16[17];
  char text4[5];
  char firmware[9];
  char serial[129];
};
int DevGetStrFromInfoPage(VendorInterface* channel, TDevStrInfo* strings);

}  // namespace zuzmac::api
