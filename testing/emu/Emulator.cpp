/*
 * Runs host commands against in-memory drives. SG requests enter through execute and other front
 * ends through exchange; both check their target and meet in run, which counts the command,
 * applies a planned failure or looks up a handler, and logs the outcome. Handlers work on a
 * Command that refers directly to the drive and unit, so their changes stay in the state. The
 * answer travels back as an ExchangeResult, which execute translates into SG header fields.
 */
#include "testing/emu/Emulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mvkemu {

std::array<uint8_t, 18> Sense::bytes() const {
  std::array<uint8_t, 18> s{};
  s[0] = 0x70;
  s[2] = key;
  // Additional length: the 8 bytes up to here plus 10 more make the 18.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

std::vector<uint8_t>& Lun::page(const std::string& name) {
  auto& p = pages[name];
  // Also brings an existing page of another length to full size, so callers can index all 528
  // bytes.
  p.resize(kPageSize, 0);
  return p;
}

std::span<const uint8_t> Command::dataOut() const {
  if (direction != SG_DXFER_TO_DEV) return {};
  return buffer;
}

size_t Command::reply(std::span<const uint8_t> bytes) {
  if (direction != SG_DXFER_FROM_DEV) return 0;
  size_t n = std::min(bytes.size(), buffer.size());
  if (n) std::memcpy(buffer.data(), bytes.data(), n);
  // Each reply writes from the start of the buffer, so the largest count stands instead of a sum:
  // 512 bytes and then 24 still report 512.
  transferred = std::max(transferred, n);
  return n;
}

void Command::checkCondition(Sense s) {
  status = 0x02;
  sense = s;
  // A second copy stays on the unit for a later REQUEST SENSE, while the one above goes back with
  // this exchange.
  lun.pendingSense = s;
}

void Command::refuse(uint16_t errorNumber, Sense s) {
  drive.lastError = ErrorRecord{errorNumber, commandCode()};
  checkCondition(s);
}

void Command::refuseAs(uint16_t command, uint16_t errorNumber) {
  drive.lastError = ErrorRecord{errorNumber, command};
  checkCondition(kSenseVendorRefused);
}

Emulator::Emulator() {
  // Registering a code twice replaces the earlier handler, so the order of these calls decides
  // which family wins.
  registerStandardCommands(*this);
  registerAuxCommands(*this);
  registerPrivateAreaCommands(*this);
  registerOlderFirmwareCommands(*this);
  registerHiddenStorageCommands(*this);
  registerSecureSessionCommands(*this);
  registerMacCommands(*this);
}

bool isVendorCommand(const std::array<uint8_t, 12>& cdb) {
  switch (cdb[0]) {
    case 0xF7:
    case 0xFF:
    case 0xC6:
    case 0x06:
    case 0x0D:
    case 0x0E: return true;
    default: return false;
  }
}

namespace {
bool refusedUntilUnlocked(const Lun& lun, const std::array<uint8_t, 12>& cdb) {
  // 06 1D stays allowed because it is the command that unlocks the unit; refusing it would leave
  // no command to do so.
  return lun.vendorSpecific == "FFAP1234" && !lun.vendorUnlocked && isVendorCommand(cdb) &&
         !(cdb[0] == 0x06 && cdb[1] == 0x1D);
}
}  // namespace

int Emulator::addDrive(const std::string& serial, int lunCount) {
  Drive d;
  d.serial = serial;
  d.personalisation = mvk::config();
  d.luns.resize(size_t(std::max(lunCount, 0)));
  personaliseMarks(d);
  m_state.drives.push_back(std::move(d));
  return int(m_state.drives.size()) - 1;
}

void Emulator::mapNode(int node, int drive, int lun) {
  if (node < 0 || node >= kNodeCount) return;
  // Drive and unit are not checked here, so a node may be mapped before its drive is added;
  // nodeExists checks them at each use.
  m_state.nodes[size_t(node)] = NodeMap{drive, lun};
}

bool Emulator::nodeExists(int node) const {
  if (node < 0 || node >= kNodeCount) return false;
  const NodeMap& m = m_state.nodes[size_t(node)];
  return m.mapped() && size_t(m.drive) < m_state.drives.size() && m.lun >= 0 &&
         size_t(m.lun) < m_state.drives[size_t(m.drive)].luns.size();
}

Drive& Emulator::driveAt(int node) {
  if (!nodeExists(node)) std::abort();
  // The reference points into the drives vector, so a later addDrive may invalidate it.
  return m_state.drives[size_t(m_state.nodes[size_t(node)].drive)];
}

Lun& Emulator::lunAt(int node) { return driveAt(node).luns[size_t(m_state.nodes[size_t(node)].lun)]; }

void Emulator::on(uint8_t opcode, Handler h) { m_single[opcode] = std::move(h); }

void Emulator::onSub(uint8_t opcode, uint8_t sub, Handler h) { m_sub[{opcode, sub}] = std::move(h); }

void Emulator::onGrouped(uint8_t group, uint8_t code, Handler h) { m_grouped[{group, code}] = std::move(h); }

// Stored under the absolute command number: after 5 commands, n = 1 goes under 6, the value run
// reaches by counting up before it looks.
void Emulator::failCommand(uint64_t n, Failure how) { m_failures[m_commands + n] = how; }

const Handler* Emulator::find(const std::array<uint8_t, 12>& cdb, bool& grouped, uint8_t& group, uint8_t& code) const {
  grouped = false;
  if (cdb[0] == 0xF7 || cdb[0] == 0xFF) {
    grouped = true;
    // F7 carries group then code, FF code then group: F7 01 10 and FF 10 01 both give group 01,
    // code 10.
    group = cdb[0] == 0xF7 ? cdb[1] : cdb[2];
    code = cdb[0] == 0xF7 ? cdb[2] : cdb[1];
    if (auto it = m_grouped.find({group, code}); it != m_grouped.end()) return &it->second;
  }
  // A grouped block without its own handler can still match by opcode. The grouped flag stays set,
  // so a refusal records the code byte and not F7 or FF.
  if (auto it = m_sub.find({cdb[0], cdb[1]}); it != m_sub.end()) return &it->second;
  if (auto it = m_single.find(cdb[0]); it != m_single.end()) return &it->second;
  return nullptr;
}

int Emulator::execute(int node, sg_io_hdr_t* h) {
  if (!h || h->interface_id != 'S' || !h->cmdp || !nodeExists(node)) return -1;
  const NodeMap& map = m_state.nodes[size_t(node)];
  std::span<uint8_t> data;
  if (h->dxferp && h->dxfer_len) data = {static_cast<uint8_t*>(h->dxferp), h->dxfer_len};
  // Passed to run through a member and cleared afterwards, so that commands from other front ends
  // see a time-out of 0.
  m_timeout = h->timeout;
  ExchangeResult r = run(map.drive, map.lun, node, {h->cmdp, h->cmd_len}, h->dxfer_direction, data, "sg");
  if (!m_log.empty()) m_log.back().timeout = h->timeout;
  m_timeout = 0;

  h->status = h->masked_status = 0;
  h->host_status = h->driver_status = 0;
  h->sb_len_wr = 0;
  h->resid = 0;
  h->info = 0;
  if (!r.delivered) return -1;
  if (r.driverError) {
    h->driver_status = 0x01;  // DRIVER_BUSY
    h->info = SG_INFO_CHECK;
    return 0;
  }
  h->status = r.status;
  // SG's masked form drops the lowest bit: CHECK CONDITION 0x02 becomes 0x01.
  h->masked_status = uint8_t(r.status >> 1);
  // Bytes requested but not moved: a 24-byte reply to a 512-byte request leaves 488. The cap keeps
  // the result from going below zero.
  h->resid = int(h->dxfer_len - std::min<size_t>(r.transferred, h->dxfer_len));
  if (r.sense) {
    h->driver_status = 0x08;  // DRIVER_SENSE
    h->info = SG_INFO_CHECK;
    auto bytes = r.sense->bytes();
    size_t n = std::min<size_t>(h->mx_sb_len, bytes.size());
    if (h->sbp && n) std::memcpy(h->sbp, bytes.data(), n);
    h->sb_len_wr = h->sbp ? uint8_t(n) : 0;
  }
  return 0;
}

ExchangeResult Emulator::exchange(int drive, int lun, std::span<const uint8_t> block, int direction,
                                  std::span<uint8_t> data, const char* via) {
  // run indexes without checks, so a bad target or empty block must stop here. It is neither
  // counted nor logged, and so uses up no planned failure.
  if (drive < 0 || size_t(drive) >= m_state.drives.size() || lun < 0 ||
      size_t(lun) >= m_state.drives[size_t(drive)].luns.size() || block.empty()) {
    ExchangeResult r;
    r.delivered = false;
    return r;
  }
  int sg = direction == 1 ? SG_DXFER_TO_DEV : direction == 2 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
  return run(drive, lun, -1, block, sg, direction ? data : std::span<uint8_t>{}, via);
}

ExchangeResult Emulator::run(int driveIndex, int lunIndex, int node, std::span<const uint8_t> block, int sgDirection,
                             std::span<uint8_t> data, const char* via) {
  ++m_commands;
  Drive& drive = m_state.drives[size_t(driveIndex)];
  Lun& lun = drive.luns[size_t(lunIndex)];

  Command cmd(*this, drive, lun, node, lunIndex);
  // The array starts as zeros, so a 6-byte block reads as zero from byte 6 on. A 16-byte block is
  // cut to 12 for handlers, while the log entry keeps all 16.
  std::memcpy(cmd.cdb.data(), block.data(), std::min(block.size(), cmd.cdb.size()));
  cmd.direction = sgDirection;
  cmd.buffer = data;
  cmd.via = via;
  cmd.timeoutMs = m_timeout;

  LoggedCommand entry;
  entry.node = node;
  entry.cdb = cmd.cdb;
  entry.drive = driveIndex;
  entry.lun = lunIndex;
  entry.block.assign(block.begin(), block.begin() + long(std::min<size_t>(block.size(), 16)));
  entry.direction = sgDirection == SG_DXFER_TO_DEV ? 1 : sgDirection == SG_DXFER_FROM_DEV ? 2 : 0;
  entry.length = data.size();
  entry.via = via;
  if (cmd.direction == SG_DXFER_TO_DEV) entry.dataOut.assign(cmd.buffer.begin(), cmd.buffer.end());

  ExchangeResult result;
  // A planned failure fires once and takes the place of the handler, so the command does no work
  // on the drive beyond any sense it leaves. Its log entry shows 0xFF whichever kind of failure it
  // was.
  if (auto f = m_failures.find(m_commands); f != m_failures.end()) {
    Failure how = f->second;
    m_failures.erase(f);
    entry.status = 0xFF;
    m_log.push_back(std::move(entry));
    if (how == Failure::IoctlError) {
      result.delivered = false;
      return result;
    }
    if (how == Failure::DriverError) {
      result.driverError = true;
      return result;
    }
    cmd.checkCondition(kSenseVendorRefused);
  } else {
    // The lock is tested before the lookup, so a locked unit refuses vendor commands whether or
    // not a handler exists.
    if (refusedUntilUnlocked(lun, cmd.cdb)) {
      cmd.checkCondition(kSenseVendorRefused);
    } else if (const Handler* handler = find(cmd.cdb, cmd.grouped, cmd.group, cmd.code)) {
      (*handler)(cmd);
    } else if (cmd.grouped) {
      cmd.refuse(1, kSenseInvalidOpcode);  // unknown vendor command: error 1 under its own code
    } else {
      cmd.checkCondition(kSenseInvalidOpcode);
    }
    entry.status = cmd.status;
    // Pushed after the handler has run, because the entry needs its final status.
    m_log.push_back(std::move(entry));
  }
  result.status = cmd.status;
  result.sense = cmd.sense;
  result.transferred = cmd.transferred;
  return result;
}

int parseSgPath(const char* path) {
  if (!path || std::strncmp(path, "/dev/sg", 7) != 0) return -1;
  const char* p = path + 7;
  if (*p < '0' || *p > '9') return -1;
  long n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    // Stops long digit strings before n can overflow; 1000000 itself still passes.
    if (n > 1000000) return -1;
  }
  return int(n);
}

}  // namespace mvkemu
