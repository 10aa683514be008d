// Auxiliary set (F7 01 code), information-page writes (C6 06) and the UART pass-through of the
// emulated drive.
#include "testing/emu/Emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mvkemu {
namespace {

constexpr uint8_t kAux = 0x01;

// Data-out handlers need at least n bytes from the host.
bool needData(Command& c, size_t n) {
  if (c.dataOut().size() >= n) return true;
  c.checkCondition(kSenseInvalidField);
  return false;
}

void pulse(Command& c) {
  ++c.lun.pulses;
  if (c.cdb[3] == 0x7F && c.cdb[4] == 0xF8)  // log out and suspend: every area closes
    for (auto& [n, area] : c.drive.areas) area.open = 0;
}

// The drive drops its units and presents them again; counted with its parameters.
void detachAttach(Command& c) {
  if (!needData(c, 12)) return;
  ++c.lun.reinserts;
  auto data = c.dataOut();
  c.lun.reinsertParameters.assign(data.begin(), data.begin() + 12);
  c.lun.reinsertTimeout = c.timeoutMs;
}

void firmwareString(Command& c) {
  std::array<uint8_t, 24> d{};
  const auto& v = c.drive.info.firmwareVersion;
  char text[32];
  std::snprintf(text, sizeof text, "%02X.%02X.%02X %s", v[0], v[1], v[2], c.lun.vendor.c_str());
  std::memcpy(d.data(), text, std::min(d.size(), std::strlen(text)));
  c.reply(d);
}

void getAuthenticateCode(Command& c) {
  std::vector<uint8_t> d = c.lun.authenticateCode;
  d.resize(512, 0);
  c.reply(d);
}

void setAuthenticateCode(Command& c) {
  if (!needData(c, 512)) return;
  auto data = c.dataOut();
  c.lun.authenticateCode.assign(data.begin(), data.begin() + 512);
}

void acceptBlock(Command& c) { needData(c, 512); }

void secretNumber(Command& c) {
  std::array<uint8_t, 512> d{};
  std::memcpy(d.data(), c.drive.serial.data(), std::min(d.size(), c.drive.serial.size()));
  c.reply(d);
}

void getLed(Command& c) {
  std::array<uint8_t, 512> d{};
  d[0] = c.drive.info.ledState;
  d[1] = c.drive.info.ledValue;
  c.reply(d);
}

void setLed(Command& c) {
  if (!needData(c, 2)) return;
  c.drive.info.ledState = c.dataOut()[0];
  c.drive.info.ledValue = c.dataOut()[1];
}

// The UART answers with the nine bytes it received.
void uart(Command& c) {
  std::array<uint8_t, 512> d{};
  std::copy(c.cdb.begin() + 3, c.cdb.end(), d.begin());
  c.reply(d);
}

// C6 06 01: the first 512 bytes of the "INFO" page; bytes 512-527 stay.
void writeInfoPage(Command& c) {
  if (!needData(c, 512)) return;
  auto data = c.dataOut();
  std::copy(data.begin(), data.begin() + 512, c.lun.page("INFO").begin());
}

void secureRetryNumber(Command& c) {
  if (!needData(c, 1)) return;
  c.lun.secureRetryNumber = c.dataOut()[0];
}

void infoPageWrite(Command& c) {
  if (c.cdb[2] == 0x01)
    writeInfoPage(c);
  else if (c.cdb[2] == 0x00)
    secureRetryNumber(c);
  else
    c.checkCondition(kSenseInvalidField);
}

}  // namespace

void registerAuxCommands(Emulator& emu) {
  emu.onGrouped(kAux, 0x00, pulse);
  emu.onGrouped(kAux, 0x01, detachAttach);
  emu.onGrouped(kAux, 0x03, firmwareString);
  emu.onGrouped(kAux, 0x0A, getAuthenticateCode);
  emu.onGrouped(kAux, 0x0B, setAuthenticateCode);
  emu.onGrouped(kAux, 0x0D, acceptBlock);
  emu.onGrouped(kAux, 0x0E, acceptBlock);
  emu.onGrouped(kAux, 0x0F, secretNumber);
  emu.onGrouped(kAux, 0x10, getLed);
  emu.onGrouped(kAux, 0x11, setLed);
  emu.onGrouped(0x08, 0x01, uart);
  emu.onSub(0xC6, 0x06, infoPageWrite);
}

}  // namespace mvkemu
