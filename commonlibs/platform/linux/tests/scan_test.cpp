/*
 * Tests the sysfs scan, the mountinfo parser and the uevent filter on made-up data, and the
 * broadcaster that tells subscribers about changes. The scans get the root of a FakeSysfs as an
 * argument, so no environment variable is involved. The broadcaster tests play the event source
 * with one end of a socket pair, or the device listing with a number, and wait on a Counter
 * because notifications arrive while the test thread sleeps.
 */
#include "device_changes.h"
#include "fake_sysfs.h"
#include "sysfs_scan.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using platform_linux::ChangeBroadcaster;
using platform_linux::SysVolume;

namespace {

// The result points into the given vector, which must stay alive and unchanged while it is used.
const SysVolume *byNode(const std::vector<SysVolume> &volumes, const std::string &node) {
  for (const SysVolume &v : volumes)
    if (v.node == node) return &v;
  return nullptr;
}

TEST(SysfsScan, VolumesOfUsbDevices) {
  FakeSysfs fs;
  fs.addTwoUnitDevice("/media/user/STORE\\040KEY");

  std::vector<SysVolume> volumes = platform_linux::scanVolumes(fs.root());
  // Two and not four: sdb counts only through its partition sdb1, and vda has no USB ancestor.
  ASSERT_EQ(volumes.size(), 2u);
  const SysVolume *cd = byNode(volumes, "sr1");
  const SysVolume *store = byNode(volumes, "sdb1");
  ASSERT_TRUE(cd && store);
  EXPECT_EQ(cd->vid, 0x1a2bu);
  EXPECT_EQ(cd->pid, 0x0020u);
  EXPECT_EQ(cd->serial, "SER1");
  EXPECT_TRUE(cd->cdrom);
  EXPECT_EQ(cd->mountPath, "?");
  EXPECT_FALSE(store->cdrom);
  // The escape "\040" of the mount table has become a space.
  EXPECT_EQ(store->mountPath, "/media/user/STORE KEY");
  EXPECT_EQ(store->serial, "SER1");
}

TEST(SysfsScan, UnpartitionedDiskIsOneVolume) {
  FakeSysfs fs;
  // The empty serial makes the fake tree leave out the serial file; the disk must be reported all
  // the same.
  fs.addUsbDevice("2-1", 0xbeef, 0x0001, "");
  fs.addUnit("2-1", 0, "sdc", 0, "8:32");
  fs.mount("8:32", "/mnt/c");
  std::vector<SysVolume> volumes = platform_linux::scanVolumes(fs.root());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].node, "sdc");
  EXPECT_EQ(volumes[0].mountPath, "/mnt/c");
  EXPECT_EQ(volumes[0].serial, "");
}

TEST(SysfsScan, MissingTreeGivesNothing) {
  // The sys folder cannot be resolved under this root, which ends the scan before the mount table
  // is read.
  EXPECT_TRUE(platform_linux::scanVolumes("/nonexistent-root-for-test").empty());
}

TEST(SysfsScan, ScsiGenericNodeOfAUnitOrItsPartition) {
  FakeSysfs fs;
  fs.addTwoUnitDevice("/media/user/STORE");
  fs.addScsiGeneric("1-1", 0, "sg2");
  fs.addScsiGeneric("1-1", 1, "sg3");
  EXPECT_EQ(platform_linux::scsiGenericName(fs.root(), "sr1"), "sg2");
  EXPECT_EQ(platform_linux::scsiGenericName(fs.root(), "sdb"), "sg3");
  EXPECT_EQ(platform_linux::scsiGenericName(fs.root(), "sdb1"), "sg3");
  // vda exists but has no scsi_generic folder, sdz does not exist, and the last three names are
  // refused before the tree is searched.
  for (const char *name : {"vda", "sdz", "", "..", "sr1/../sdb"})
    EXPECT_EQ(platform_linux::scsiGenericName(fs.root(), name), "") << name;
}

TEST(MountInfo, DecodesEscapes) {
  // "\134" is a backslash and "\011" a tab. The line "broken" has a single field and is dropped,
  // so the root mount is at index 1.
  auto mounts = platform_linux::parseMountInfo(
      "36 25 8:17 / /media/a\\134b\\011c rw - vfat /dev/sdb1 rw\nbroken\n37 25 8:1 / / rw - ext4 /dev/sda1 rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].first, "8:17");
  EXPECT_EQ(mounts[0].second, "/media/a\\b\tc");
  EXPECT_EQ(mounts[1].second, "/");
}

TEST(Uevent, Relevance) {
  // The texts contain zero bytes between their fields, so the length comes from the array size
  // less the final zero; strlen would stop after the first field.
  const char block[] = "add@/devices/x/block/sdb\0ACTION=add\0SUBSYSTEM=block\0DEVNAME=sdb";
  const char usb[] = "remove@/devices/x/1-1\0ACTION=remove\0SUBSYSTEM=usb";
  const char net[] = "add@/devices/virtual/net/tap0\0ACTION=add\0SUBSYSTEM=net";
  // Names a wanted subsystem but does not open with an action@path string, and so must be refused.
  const char notKernel[] = "libudev\0SUBSYSTEM=block";
  EXPECT_TRUE(platform_linux::ueventIsRelevant(block, sizeof block - 1));
  EXPECT_TRUE(platform_linux::ueventIsRelevant(usb, sizeof usb - 1));
  EXPECT_FALSE(platform_linux::ueventIsRelevant(net, sizeof net - 1));
  EXPECT_FALSE(platform_linux::ueventIsRelevant(notKernel, sizeof notKernel - 1));
}

// Counts notifications and lets a test wait for them.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void bump() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // Accepts more than n notifications, and the condition is tested before sleeping, so a bump that
  // came earlier is not missed. False means that 20 seconds passed.
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }
  int value() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(ChangeBroadcaster, DeliversRelevantUevents) {
  int fds[2];
  // Datagrams keep message bounds, so one send is one event for the reader.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  Counter counter;
  {
    // The inner scope ends the broadcaster before the peer socket is closed, so this test does not
    // run into the fallback to polling. counter is declared outside and outlives the callback.
    ChangeBroadcaster broadcaster(fds[0], -1, nullptr);
    EXPECT_FALSE(broadcaster.polling());
    int id = broadcaster.subscribe([&] { counter.bump(); });
    const char net[] = "add@/devices/virtual/net/tap0\0SUBSYSTEM=net";
    const char block[] = "add@/devices/x/block/sdb\0SUBSYSTEM=block";
    ASSERT_EQ(send(fds[1], net, sizeof net - 1, 0), static_cast<ssize_t>(sizeof net - 1));
    ASSERT_EQ(send(fds[1], block, sizeof block - 1, 0), static_cast<ssize_t>(sizeof block - 1));
    ASSERT_TRUE(counter.waitFor(1));
    broadcaster.unsubscribe(id);
    EXPECT_EQ(broadcaster.subscriberCount(), 0u);
  }
  close(fds[1]);
}

TEST(ChangeBroadcaster, PollsTheListingWithoutUevents) {
  // Its value serves as the text of the listing, so storing a new number looks like a device
  // change. Declared before the broadcaster, it also outlives it.
  std::atomic<int> generation{0};
  Counter counter;
  ChangeBroadcaster broadcaster(
      -1, -1, [&] { return std::to_string(generation.load()); }, 1);
  EXPECT_TRUE(broadcaster.polling());
  broadcaster.subscribe([&] { counter.bump(); });
  generation = 1;
  // Waiting between the two changes matters: a poll that came after both would see a single
  // difference.
  ASSERT_TRUE(counter.waitFor(1));
  generation = 2;
  ASSERT_TRUE(counter.waitFor(2));
}

TEST(ChangeBroadcaster, FallsBackToPollingWhenTheSourceCloses) {
  int fds[2];
  // A connected socket type that keeps message bounds; the reader sees the closing of the peer as
  // the end of its source.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::atomic<int> generation{0};
  Counter counter;
  ChangeBroadcaster broadcaster(
      fds[0], -1, [&] { return std::to_string(generation.load()); }, 1);
  broadcaster.subscribe([&] { counter.bump(); });
  close(fds[1]);
  // generation is still 0 here, so this first notification comes from losing the source and not
  // from a changed listing.
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_TRUE(broadcaster.polling());
  generation = 5;
  ASSERT_TRUE(counter.waitFor(2));
}

}  // namespace
