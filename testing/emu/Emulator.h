// The emulated drive: SG nodes 0-15 mapped to (drive, LUN), per-drive and per-LUN state that can be
// saved to and loaded from a file, and a table of command handlers.
//
// Extending it: add state fields to Drive or Lun (and to their JSON forms in EmulatorState.cpp,
// reading with defaults so older files still load), then register handlers with on(), onSub() or
// onGrouped() — usually from a register<Family>Commands(Emulator&) function called by the
// constructor. A handler reads cmd.cdb / cmd.dataOut(), answers with cmd.reply() and fails with
// cmd.checkCondition() or cmd.refuse(errorNumber).
#pragma once

#include "sdk/common/mvk_config.h"
#include "testing/emu/SecureState.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <scsi/sg.h>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace mvk {

// Drives compare with their personalisation: every field is bytes, so the whole record compares.
static_assert(std::has_unique_object_representations_v<Config>);
inline bool operator==(const Config& a, const Config& b) { return std::memcmp(&a, &b, sizeof(Config)) == 0; }

}  // namespace mvk

namespace mvkemu {

constexpr int kNodeCount = 16;
constexpr size_t kPageSize = 528;

struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
  // 18 bytes, fixed format, current error (0x70).
  std::array<uint8_t, 18> bytes() const;
};

// Sense keys and codes the standard handlers use.
constexpr Sense kSenseNotReady{0x02, 0x04, 0x01};
constexpr Sense kSenseInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kSenseInvalidField{0x05, 0x24, 0x00};
constexpr Sense kSenseLbaOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kSenseVendorRefused{0x05, 0x26, 0x00};

constexpr uint32_t kNeverReady = 0xFFFFFFFFu;

struct Lun {
  uint8_t peripheralType = 0x00;  // 0x00 disk, 0x05 CD-ROM
  std::string vendor = "MORAVIK";
  std::string product = "Tamrik ZIRO";
  std::string revision = "PMAP";
  std::string vendorSpecific = "PMAP1234";  // INQUIRY bytes 36-43
  uint32_t blockSize = 512;
  uint32_t blockCount = 8192;
  uint8_t modeSpecific = 0x00;  // MODE SENSE header byte 3
  uint32_t notReadyCount = 0;   // TURs answered "not ready" before ready; kNeverReady
  Sense notReadySense = kSenseNotReady;
  std::optional<Sense> pendingSense;                  // reported by the next REQUEST SENSE
  std::map<std::string, std::vector<uint8_t>> pages;  // "INFO", "RD", "IF2F": 528 bytes each
  std::map<uint32_t, std::vector<uint8_t>> sectors;   // sparse store, blockSize bytes each
  bool vendorUnlocked = false;                        // "FFAP1234" units refuse vendor commands until 06 1D
  std::vector<uint8_t> authenticateCode;              // last block of F7 01 0B (512 bytes), empty before
  uint8_t secureRetryNumber = 0;                      // C6 06 00
  uint32_t pulses = 0;                                // ready/not-ready pulses received
  uint32_t reinserts = 0;                             // detach/attach requests (F7 01 01, FF 01 01) received
  std::vector<uint8_t> reinsertParameters;            // the 12 data bytes of the last one
  uint32_t reinsertTimeout = 0;                       // its SG time-out in milliseconds (0 from other front ends)

  std::vector<uint8_t>& page(const std::string& name);  // created zero-filled when missing
  bool operator==(const Lun&) const = default;
};

struct ErrorRecord {
  uint16_t number = 0;
  uint16_t command = 0;
  bool operator==(const ErrorRecord&) const = default;
};

// Area parameters (F7 00 A0) of one area of a drive.
struct Area {
  uint32_t size = 0;
  uint32_t securedSize = 0;  // non-zero while a password is set
  uint32_t open = 0;
  uint32_t failedAttempts = 0;
  uint8_t temporaryWriteProtect = 0;  // byte 24 of the 32-byte area block
  bool operator==(const Area&) const = default;
};

// What the information pages of a drive's units are built from (buildInfoPages).
struct DriveInfo {
  uint8_t mode = 21;
  uint16_t icType = 0x7415;
  uint16_t firmwareType = 0xFF09;
  uint16_t vid = 0x1B1C;
  uint16_t pid = 0x0E10;
  bool u3Capable = false;  // page byte 397 = 11
  std::string manufacturer = "Moravik";
  std::string productString = "ZIRO Secure";
  std::array<uint8_t, 3> firmwareVersion{1, 2, 3};
  std::string passwordHint;
  uint8_t pageVersion = 23;                // "RD" byte 511: 23 mark type 1, above 23 mark type 2
  uint8_t tokenKeyState = 3;               // "RD" byte 166 bits 0-1
  bool privateAreaWriteProtected = false;  // "RD" byte 11 bit 3
  bool aesEnabled = true;                  // "IF2F" byte 129 bit 0
  uint8_t ledState = 0;                    // F7 01 10/11 byte 0
  uint8_t ledValue = 0;                    // byte 1
  uint16_t hidVid = 0;                     // HID-mode identity, "INFO" bytes 204-207
  uint16_t hidPid = 0;
  uint8_t flashUnit = 0;  // sectors per flash unit, "INFO" byte 75
  bool operator==(const DriveInfo&) const = default;
};

// One page of the hidden area (F7 00 60-6E). Passwords are the 7 bytes the commands carry.
struct HiddenPage {
  std::vector<uint8_t> data;          // 512 bytes; empty reads as zeros
  std::vector<uint8_t> readPassword;  // empty: none
  std::vector<uint8_t> writePassword;
  uint8_t readAttempts = 0;  // failed attempts since the last good password
  uint8_t writeAttempts = 0;
  std::vector<uint8_t> secureBlock;  // 16 bytes while the page is secure
  bool secureOpen = false;
  bool operator==(const HiddenPage&) const = default;
};

// CD-ROM lock (F7 00 40/41): the key material it is locked to; the lock flag itself is bit 3 of the
// unit's domain-table entry.
struct CdLock {
  std::vector<uint8_t> key;  // 128 bytes: modulus and public exponent, least significant byte first
  bool operator==(const CdLock&) const = default;
};

struct Drive {
  std::string serial = "0000000000000000";
  DriveInfo info;
  std::map<uint8_t, Area> areas;     // by area number
  std::vector<uint8_t> domainTable;  // 65 bytes; empty until set or built
  uint32_t allocationUnit = 2048;    // sectors; sizes are rounded to it (F7 00 20, A3)
  uint32_t eraseUnit = 256;          // sectors; the Mac form FF A1 answers it
  uint32_t privateMaxAttempts = 5;   // service 12
  uint16_t hiddenSize = 0;           // service 8
  uint8_t hiddenMaxAttempts = 3;
  std::map<uint16_t, HiddenPage> hiddenPages;              // pages 0 to hiddenSize - 1
  std::map<uint32_t, std::vector<uint8_t>> hiddenSectors;  // normal hidden area (area 255), sparse
  CdLock cdLock;
  std::vector<Lun> luns;
  ErrorRecord lastError;
  std::map<uint8_t, std::vector<uint8_t>> trustedHostIds;  // FF C0 by domain
  mvk::Config personalisation = mvk::defaultConfig();
  SecureState secure;
  bool operator==(const Drive&) const = default;
};

struct NodeMap {
  int drive = -1;
  int lun = -1;
  bool mapped() const { return drive >= 0; }
  bool operator==(const NodeMap&) const = default;
};

struct State {
  std::vector<Drive> drives;
  std::array<NodeMap, kNodeCount> nodes{};
  bool operator==(const State&) const = default;
};

// One logged command as the drive received it.
struct LoggedCommand {
  int node = -1;  // -1 for front ends other than SG
  std::array<uint8_t, 12> cdb{};
  std::vector<uint8_t> dataOut;
  uint8_t status = 0;  // SCSI status answered
  int drive = -1;
  int lun = -1;
  std::vector<uint8_t> block;  // the whole command block as received (12 or 16 bytes)
  int direction = 0;           // 0 none, 1 to the drive, 2 from it
  size_t length = 0;           // data length the host announced
  unsigned timeout = 0;        // ms, SG exchanges only
  std::string via = "sg";      // front end: "sg", "hid", "scsi-task", "kext"
};

// What one exchange answered, whichever front end carried it.
struct ExchangeResult {
  bool delivered = true;  // false: the transport itself failed
  uint8_t status = 0;
  std::optional<Sense> sense;
  size_t transferred = 0;
  bool driverError = false;
};

enum class Failure { IoctlError, CheckCondition, DriverError };

class Emulator;

struct Command {
  Command(Emulator& e, Drive& d, Lun& l, int n, int index) : emu(e), drive(d), lun(l), node(n), lunIndex(index) {}

  Emulator& emu;
  Drive& drive;
  Lun& lun;
  int node;
  int lunIndex;
  std::array<uint8_t, 12> cdb{};
  int direction = SG_DXFER_NONE;
  std::span<uint8_t> buffer;  // the host's data buffer (dxfer_len bytes)
  std::string via = "sg";     // the front end that carried it
  uint32_t timeoutMs = 0;     // the SG request's time-out; 0 from other front ends

  // Grouped form (F7 group code or FF code group).
  bool grouped = false;
  uint8_t group = 0;
  uint8_t code = 0;

  // Answer.
  uint8_t status = 0;
  std::optional<Sense> sense;
  size_t transferred = 0;

  std::span<const uint8_t> dataOut() const;
  // Copies at most the host's buffer length; returns the number of bytes copied.
  size_t reply(std::span<const uint8_t> bytes);
  void checkCondition(Sense s);
  // A refused vendor command: records {errorNumber, command code} as the drive's last error.
  void refuse(uint16_t errorNumber, Sense s = kSenseVendorRefused);
  // The same with the command code the firmware records for this operation.
  void refuseAs(uint16_t command, uint16_t errorNumber);
  // Command code recorded in the last-error record: the code byte of grouped forms, else byte 0.
  uint16_t commandCode() const { return grouped ? code : cdb[0]; }
};

using Handler = std::function<void(Command&)>;

class Emulator {
 public:
  Emulator();

  State& state() { return m_state; }
  const State& state() const { return m_state; }

  // A drive with the given number of LUNs, personalised from the SDK configuration in force.
  int addDrive(const std::string& serial, int lunCount);
  void mapNode(int node, int drive, int lun);
  bool nodeExists(int node) const;
  Drive& driveAt(int node);
  Lun& lunAt(int node);

  bool save(const std::string& path) const;
  bool load(const std::string& path);
  // The file's text, and the state read from such a text (false, leaving the state, when it is none).
  std::string text() const;
  bool parse(const std::string& text);
  // Replaces the file at path with text, through a temporary file and a rename.
  static bool saveText(const std::string& path, const std::string& text);

  void on(uint8_t opcode, Handler h);
  void onSub(uint8_t opcode, uint8_t sub, Handler h);
  void onGrouped(uint8_t group, uint8_t code, Handler h);

  // Runs one SG_IO exchange for a node; returns what the ioctl returns (0 or -1).
  int execute(int node, sg_io_hdr_t* header);
  // Transport-neutral entry of the other front ends: a block of up to 16 bytes for one LUN of a
  // drive; direction 0 none, 1 to the drive (data read), 2 from it (data filled).
  ExchangeResult exchange(int drive, int lun, std::span<const uint8_t> block, int direction, std::span<uint8_t> data,
                          const char* via);

  // Fails the n-th command from now (1 = the next one).
  void failCommand(uint64_t n, Failure how);

  const std::vector<LoggedCommand>& log() const { return m_log; }
  void clearLog() { m_log.clear(); }

 private:
  ExchangeResult run(int driveIndex, int lunIndex, int node, std::span<const uint8_t> block, int sgDirection,
                     std::span<uint8_t> data, const char* via);
  const Handler* find(const std::array<uint8_t, 12>& cdb, bool& grouped, uint8_t& group, uint8_t& code) const;

  State m_state;
  std::map<uint8_t, Handler> m_single;
  std::map<std::pair<uint8_t, uint8_t>, Handler> m_sub;
  std::map<std::pair<uint8_t, uint8_t>, Handler> m_grouped;
  std::vector<LoggedCommand> m_log;
  std::map<uint64_t, Failure> m_failures;
  uint64_t m_commands = 0;
  uint32_t m_timeout = 0;  // of the SG exchange in progress
};

// Handlers of the standard SCSI commands, the information pages and the last-error record.
void registerStandardCommands(Emulator& emu);
// Auxiliary set (F7 01), information-page writes (C6 06) and the UART pass-through (F7 08 01).
void registerAuxCommands(Emulator& emu);
// Private-area parameters, domain table, service queries and random numbers (F7 00).
void registerPrivateAreaCommands(Emulator& emu);
// Older-firmware forms 06, 0D, C6 04 and C6 0C.
void registerOlderFirmwareCommands(Emulator& emu);
// Hidden pages (F7 00 60-6E), CD-ROM lock and write buffer (F7 00 40-42), one-sector and clear
// commands (F7 01 05-07) and the hidden-disk transfers (C6 0A/0B).
void registerHiddenStorageCommands(Emulator& emu);
// Error number with which F7 00 8B refuses a type-2 access to the area: 4 when it is not a locked
// CD-ROM domain, 8 when the session's host key is not the one it is locked to; 0 when allowed.
uint16_t cdAccessError(const Drive& drive, uint8_t area);

// 512-byte pieces of a unit's sector store, whatever its block size; zero pieces are dropped.
std::vector<uint8_t> readPiece(const Lun& lun, uint64_t piece);
void writePiece(Lun& lun, uint64_t piece, std::span<const uint8_t> data512);
uint64_t pieceCount(const Lun& lun);

// Writes one unit's sectors [first, first + count) as a sparse image file: holes where nothing is
// stored. False when the file cannot be written.
bool exportImage(const Lun& lun, const std::string& path, uint64_t firstSector, uint64_t sectorCount);
// The Mac build's forms: HID and SCSI information pages, HID sectors, the Mac UART, trusted host
// ids and the smart-card group.
void registerMacCommands(Emulator& emu);

// Lays out the "INFO", "RD" and "IF2F" pages of every unit of a drive from its serial, DriveInfo
// and unit number (the unit's own sizes included), and a domain table from its units when none is
// set. The secure-mark bits of "RD" byte 74 are kept.
void buildInfoPages(Drive& drive);
// True for the command forms an "FFAP1234" unit refuses until vendor commands are unlocked.
bool isVendorCommand(const std::array<uint8_t, 12>& cdb);

// "/dev/sg<N>" → N (N >= 0); anything else → -1.
int parseSgPath(const char* path);

}  // namespace mvkemu
