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
int getPrivateAreaPasswordStatus_MultiPW(uint8_t status, uint8_t* out);
int IsBufValueDLL(const uint8_t* buffer, uint16_t length, uint8_t value);
int DevEjectDisks(VendorInterface* channel, bool strict);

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
