/*
 * Walks the sysfs block folder under a given root and turns the block devices that sit below a USB
 * device into volume records joined with the mount table. scanVolumes resolves each entry to its
 * real device folder, climbs from there to the USB ancestor for the ids, then lists the partitions
 * and looks up their mount points by device number. Nothing is cached, so a new call sees the tree
 * as it is then.
 */
#include "sysfs_scan.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform_linux {
namespace {

// A missing file and an empty one both give an empty string, so optional attributes such as the
// serial need no check beforehand.
std::string readLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *dir = ::opendir(path.c_str())) {
    while (dirent *e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting keeps the order of the volumes the same from scan to scan.
  std::sort(names.begin(), names.end());
  return names;
}

std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool parseHex(const std::string &text, uint32_t &value) {
  // Eight hex digits are the most that fit 32 bits. Without the empty test strtoul would take ""
  // as 0, and the end check below refuses trailing text: "1a2b" gives 0x1a2b, "1a2g" fails.
  if (text.empty() || text.size() > 8) return false;
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The nearest ancestor of a sysfs device folder that is a USB device (has idVendor/idProduct).
bool findUsbParent(std::string dir, const std::string &stopAt, SysVolume &out) {
  // The prefix test keeps the climb inside the sysfs tree, so both paths must be canonical. Each
  // pass drops one path component, which ends the loop at stopAt at the latest.
  while (dir.size() > stopAt.size() && dir.compare(0, stopAt.size(), stopAt) == 0) {
    if (exists(dir + "/idVendor") && exists(dir + "/idProduct")) {
      // Unreadable ids end the search here; climbing further could report the ids of a hub above
      // the device.
      if (!parseHex(readLine(dir + "/idVendor"), out.vid) || !parseHex(readLine(dir + "/idProduct"), out.pid))
        return false;
      out.serial = readLine(dir + "/serial");
      return true;
    }
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) break;
    dir.erase(slash);
  }
  return false;
}

std::string decodeOctal(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands; "\040" becomes one
    // space.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string systemRoot() {
  const char *root = std::getenv("TAMRIK_SYSFS_ROOT");
  return root && *root ? std::string(root) : std::string("/");
}

std::vector<std::pair<std::string, std::string>> parseMountInfo(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint;
    // Splitting comes before decoding: a space inside a mount point is still "\040" here and
    // cannot break the field in two. Lines with fewer than five fields are skipped.
    if (!(fields >> id >> parent >> devno >> root >> mountPoint)) continue;
    mounts.emplace_back(devno, decodeOctal(mountPoint));
  }
  return mounts;
}

std::string scsiGenericName(const std::string &root, const std::string &blockName) {
  // The name must be one plain path component, or the paths built from it could lead out of
  // sys/block.
  if (blockName.empty() || blockName.find('/') != std::string::npos || blockName[0] == '.') return {};
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string blocks = base + "/sys/block/";
  std::string disk = blockName;
  // Only whole disks have an entry in sys/block. For "sdb1" each disk's folder is searched, and
  // sdb matches through sdb/sdb1/partition.
  if (!exists(blocks + disk)) {
    disk.clear();
    for (const std::string &name : listDir(blocks))
      if (exists(blocks + name + "/" + blockName + "/partition")) disk = name;
    if (disk.empty()) return {};
  }
  for (const std::string &name : listDir(blocks + disk + "/device/scsi_generic"))
    if (name.compare(0, 2, "sg") == 0) return name;
  return {};
}

std::vector<SysVolume> scanVolumes(const std::string &root) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An empty base turns "/" into "/sys" rather than "//sys".
  if (base == "/") base.clear();
  const std::string sysRoot = canonical(base + "/sys");
  std::vector<SysVolume> volumes;
  if (sysRoot.empty()) return volumes;

  std::string mountText;
  {
    std::ifstream in(base + "/proc/self/mountinfo");
    std::stringstream buffer;
    buffer << in.rdbuf();
    mountText = buffer.str();
  }
  const auto mounts = parseMountInfo(mountText);
  // When a device is mounted more than once, the first line of the mount table wins.
  auto mountOf = [&mounts](const std::string &devno) -> std::string {
    if (devno.empty()) return "?";
    for (const auto &[number, point] : mounts)
      if (number == devno) return point;
    return "?";
  };

  for (const std::string &name : listDir(base + "/sys/block")) {
    // The entries are symlinks; only the resolved path contains the USB ancestors that
    // findUsbParent climbs through.
    const std::string devDir = canonical(base + "/sys/block/" + name);
    if (devDir.empty()) continue;
    SysVolume device;
    if (!findUsbParent(devDir, sysRoot, device)) continue;
    device.cdrom = name.compare(0, 2, "sr") == 0 || readLine(devDir + "/device/type") == "5";
    std::vector<std::string> parts;
    for (const std::string &child : listDir(devDir))
      if (child.compare(0, name.size(), name) == 0 && exists(devDir + "/" + child + "/partition"))
        parts.push_back(child);
    // The empty name stands for the disk itself, so the loop below serves both cases.
    if (parts.empty()) parts.push_back("");
    for (const std::string &part : parts) {
      SysVolume v = device;
      const std::string dir = part.empty() ? devDir : devDir + "/" + part;
      v.node = part.empty() ? name : part;
      // A partition has its own device number, e.g. 8:17 on disk 8:16, so the lookup is made per
      // part.
      v.mountPath = mountOf(readLine(dir + "/dev"));
      volumes.push_back(v);
    }
  }
  return volumes;
}

}  // namespace platform_linux
