// A fake sysfs and mount table under a temporary root (read through TAMRIK_SYSFS_ROOT).
#ifndef PLATFORM_LINUX_TESTS_FAKE_SYSFS_H
#define PLATFORM_LINUX_TESTS_FAKE_SYSFS_H

#include "commonlibs_test/temp_folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class FakeSysfs {
 public:
  FakeSysfs() {
    std::filesystem::create_directories(root_ + "/sys/block");
    std::filesystem::create_directories(root_ + "/proc/self");
    write("proc/self/mountinfo", "");
  }
  FakeSysfs(const FakeSysfs &) = delete;
  FakeSysfs &operator=(const FakeSysfs &) = delete;

  const std::string &root() const { return root_; }

  // A USB device (port names one per device) with one SCSI unit per call of addUnit.
  void addUsbDevice(const std::string &port, uint16_t vid, uint16_t pid, const std::string &serial) {
    std::string dir = usbDir(port);
    std::filesystem::create_directories(dir);
    char text[8];
    std::snprintf(text, sizeof text, "%04x\n", vid);
    write(rel(dir) + "/idVendor", text);
    std::snprintf(text, sizeof text, "%04x\n", pid);
    write(rel(dir) + "/idProduct", text);
    if (!serial.empty()) write(rel(dir) + "/serial", serial + "\n");
  }

  // A block unit of a USB device: type 5 makes it a CD-ROM unit. devno is "major:minor".
  void addUnit(const std::string &port, int lun, const std::string &name, int type, const std::string &devno) {
    std::string scsi = usbDir(port) + "/" + port + ":1.0/host6/target6:0:0/6:0:0:" + std::to_string(lun);
    std::string block = scsi + "/block/" + name;
    std::filesystem::create_directories(block);
    write(rel(scsi) + "/type", std::to_string(type) + "\n");
    write(rel(block) + "/dev", devno + "\n");
    std::filesystem::create_directory_symlink("../..", block + "/device");
    std::filesystem::create_directory_symlink("../devices/" + rel(block).substr(std::string("sys/devices/").size()),
                                              root_ + "/sys/block/" + name);
  }

  // The SCSI generic node (e.g. "sg2") of a unit added with addUnit.
  void addScsiGeneric(const std::string &port, int lun, const std::string &sg) {
    std::filesystem::create_directories(usbDir(port) + "/" + port +
                                        ":1.0/host6/target6:0:0/6:0:0:" + std::to_string(lun) + "/scsi_generic/" + sg);
  }

  void addPartition(const std::string &disk, const std::string &name, const std::string &devno) {
    std::string block = std::filesystem::canonical(root_ + "/sys/block/" + disk).string();
    std::filesystem::create_directories(block + "/" + name);
    write(rel(block) + "/" + name + "/partition", "1\n");
    write(rel(block) + "/" + name + "/dev", devno + "\n");
  }

  void addVirtualDisk(const std::string &name, const std::string &devno) {
    std::string block = root_ + "/sys/devices/virtual/block/" + name;
    std::filesystem::create_directories(block);
    write(rel(block) + "/dev", devno + "\n");
    std::filesystem::create_directory_symlink("../devices/virtual/block/" + name, root_ + "/sys/block/" + name);
  }

  // USB device 1A2B:0020 "SER1" with a CD-ROM unit sr1 and a disk sdb whose partition sdb1 is
  // mounted at the given (escaped) mount point, beside a virtual disk vda.
  void addTwoUnitDevice(const std::string &escapedMountPoint) {
    addUsbDevice("1-1", 0x1a2b, 0x0020, "SER1");
    addUnit("1-1", 0, "sr1", 5, "11:1");
    addUnit("1-1", 1, "sdb", 0, "8:16");
    addPartition("sdb", "sdb1", "8:17");
    addVirtualDisk("vda", "252:0");
    mount("8:17", escapedMountPoint);
  }

  void mount(const std::string &devno, const std::string &escapedMountPoint) {
    mounts_ += std::to_string(100 + count_++) + " 25 " + devno + " / " + escapedMountPoint +
               " rw,relatime shared:1 - vfat /dev/x rw\n";
    write("proc/self/mountinfo", mounts_);
  }

 private:
  std::string usbDir(const std::string &port) const {
    return root_ + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + port;
  }
  std::string rel(const std::string &absolute) const {
    std::string canonicalRoot = std::filesystem::canonical(root_).string();
    std::string path = std::filesystem::weakly_canonical(absolute).string();
    return path.substr(canonicalRoot.size() + 1);
  }
  void write(const std::string &relative, const std::string &text) { std::ofstream(root_ + "/" + relative) << text; }

  commonlibs_test::TempFolder folder_{"fake-sysfs"};
  std::string root_ = folder_.path();
  std::string mounts_;
  int count_ = 0;
};

#endif
