// Volume control against the emulated drive's units and DiskArbitration answers.
#include "sdk/mac/VolumeControl.h"
#include "sdk/mac/tests/mac_fixture.h"

#include "macos/diskarb.h"

using namespace zuzmactest;
using zuzmac::VolumeControl;
using Request = macos::VolumeBackend::Request;

namespace {

// LUN 5 is not among the drive's units, so the unmount has nothing to do and reports success. The
// request counter is compared with its earlier value because it need not start at zero.
TEST_F(MacDriveTest, UnmountOfAnAbsentLunSucceedsWithoutRequest) {
  front->publish(drive);
  uint64_t before = macos::diskArbitrationRequests();
  EXPECT_TRUE(VolumeControl::unmountRemovalVolume(front->usbDevice(drive), false, 5));
  EXPECT_EQ(macos::diskArbitrationRequests(), before);
}

TEST_F(MacDriveTest, MountWithoutCallbackFailsAfterFiveSeconds) {
  front->publish(drive);
  // The scripted answer never calls back. The final -1 keeps it in force for all requests, where a
  // positive number covers only that many.
  front->scriptVolume(drive, 0, {{false, 0, 0}, -1});
  double before = macos::now();
  EXPECT_FALSE(VolumeControl::mountRemovalVolume(front->usbDevice(drive), 0));
  EXPECT_NEAR(macos::now() - before, 5.0, 1e-9);  // virtual seconds, summed in floating point
}

TEST_F(MacDriveTest, UnmountAndMountThroughTheChannel) {
  startChannel(hidProfile());
  EXPECT_TRUE(channel->unmountRemovalDisk(0));
  EXPECT_FALSE(front->mounted(drive, 0));
  EXPECT_TRUE(channel->mountRemovalDisk(0));
  EXPECT_TRUE(front->mounted(drive, 0));
  // One busy answer is scripted. The channel's unmount reports failure and leaves the volume
  // mounted, and because that answer is then used up, the eject below goes through.
  front->scriptVolume(drive, 0, {{true, macos::kDAReturnBusy, 0}, 1});
  EXPECT_FALSE(channel->unmountRemovalDisk(0));
  EXPECT_TRUE(front->mounted(drive, 0));
  EXPECT_TRUE(channel->ejectRemovalDisk(0));
  auto requests = front->volumeRequests(drive);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().request, Request::Eject);
}

TEST_F(MacDriveTest, RemovableVolumePathWithFiveSecondsMakesTenLookups) {
  auto p = hidProfile();
  p.volumesMounted = false;
  startChannel(p);
  size_t before = front->volumeLookups();
  double start = macos::now();
  EXPECT_FALSE(channel->getRemovableVolumePath(0, 5));
  // Ten lookups over five virtual seconds come to one every half second, with no early return
  // while the volume stays unmounted.
  EXPECT_EQ(front->volumeLookups() - before, 10u);
  // The emulated clock is a sum of pauses in floating point: late in a process it carries rounding.
  EXPECT_NEAR(macos::now() - start, 5.0, 1e-6);
}

TEST_F(MacDriveTest, VolumePathOfPartitionOrWholeDisk) {
  auto p = hidProfile();
  startChannel(p);
  auto withPartition = channel->getRemovableVolumePath(0, 1);
  ASSERT_TRUE(withPartition);
  auto bsd = VolumeControl::getBSDName(VolumeControl::findRemovalDeviceRef(front->usbDevice(drive), 0), 0);
  EXPECT_EQ(*withPartition, "/Volumes/" + *bsd);
  // Partition index 0 corresponds to the BSD slice suffix s1, so slices count from one.
  EXPECT_EQ(bsd->substr(bsd.value().size() - 2), "s1");
  channel.reset();
  front->unplug(drive);
  // The profile is changed only after the channel is gone and the drive unplugged, so the second
  // channel starts on a freshly published drive.
  p.partitions = false;
  startChannel(p);
  auto whole = VolumeControl::getCDVolumePath(front->usbDevice(drive));
  ASSERT_TRUE(whole);  // the CD-ROM unit has no partition
  auto cdName = VolumeControl::findIOMediaClass(VolumeControl::findCDDeviceRef(front->usbDevice(drive)), 1, false)
                    ->stringProperty("BSD Name");
  EXPECT_EQ(*whole, "/Volumes/" + *cdName);
  EXPECT_EQ(VolumeControl::getLUN(front->media(drive, 1)), 1);
}

TEST_F(MacDriveTest, MountAndUnmountRetriesAreTwentyAfterOneSecond) {
  front->publish(drive);
  auto usb = front->usbDevice(drive);
  front->scriptVolume(drive, 0, {{true, macos::kDAReturnBusy, 0}, -1});
  double start = macos::now();
  EXPECT_FALSE(VolumeControl::mountRemovalVolumeRetry(usb, 0, 0));
  auto requests = front->volumeRequests(drive);
  ASSERT_EQ(requests.size(), 20u);
  // The one-second wait comes before the first request, not just between attempts.
  EXPECT_DOUBLE_EQ(requests.front().time - start, 1.0);
  start = macos::now();
  EXPECT_FALSE(VolumeControl::unmountRemovalVolumeRetry(usb, false, 0, 0));
  requests = front->volumeRequests(drive);
  // The request list keeps growing over both calls: entries 0 to 19 are the mounts and 20 to 39
  // the unmounts, so entry 20 is the first unmount.
  ASSERT_EQ(requests.size(), 40u);
  EXPECT_DOUBLE_EQ(requests[20].time - start, 1.0);
  EXPECT_EQ(requests[20].request, Request::Unmount);
}

TEST_F(MacDriveTest, CdUnmountRetryLogsFromTheSecondAttempt) {
  front->publish(drive);
  // Two busy answers, then success: three requests are sent, and the retry line is logged before
  // the second and third, which gives two lines.
  front->scriptVolume(drive, 1, {{true, macos::kDAReturnBusy, 0}, 2});
  EXPECT_TRUE(VolumeControl::unmountCDVolumeRetry(front->usbDevice(drive), false, 0));
  EXPECT_EQ(logCount("unmount CD retry.........."), 2u);
  EXPECT_EQ(front->volumeRequests(drive).size(), 3u);
}

}  // namespace
