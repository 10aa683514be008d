// Storage volumes of USB devices as sysfs and the mount table describe them.
#ifndef PLATFORM_LINUX_SYSFS_SCAN_H
#define PLATFORM_LINUX_SYSFS_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

namespace platform_linux {

struct SysVolume {
  uint32_t vid = 0;
  uint32_t pid = 0;
  std::string serial;
  std::string node;       // block device name, e.g. "sdb1"
  std::string mountPath;  // "?" when not mounted
  bool cdrom = false;     // an sr unit (SCSI type 5): the device's public volume
};

// Root under which "sys/block" and "proc/self/mountinfo" are read: the environment variable
// TAMRIK_SYSFS_ROOT when set (tests point it at a fake tree), else "/".
std::string systemRoot();

// One record per volume of every block device that has a USB parent: the partitions of a
// partitioned disk, else the disk itself.
std::vector<SysVolume> scanVolumes(const std::string &root);

// The SCSI generic node name ("sg<N>") of a block device or partition by its name (a volume's
// unique id, e.g. "sr1" or "sdb1"): the entry of "sys/block/<disk>/device/scsi_generic"; empty
// when there is none.
std::string scsiGenericName(const std::string &root, const std::string &blockName);

// Mount points by "major:minor" from a mountinfo text (octal escapes decoded).
std::vector<std::pair<std::string, std::string>> parseMountInfo(const std::string &text);

}  // namespace platform_linux

#endif
