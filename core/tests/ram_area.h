// A hidden area in memory for the core's tests: a transfer log and injected faults.
#ifndef CORE_TESTS_RAM_AREA_H
#define CORE_TESTS_RAM_AREA_H

#include "core/driver.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

// Presents a byte vector as a HiddenArea, so that code under test can use it like a device's area.
// The area's function slots find their RamArea through the handle, and reads and writes are logged
// before faults and bounds are checked and data is copied. One mutex guards the bytes, log and
// fault settings, while hooks run after it is released. The pointer from area() is valid only as
// long as this object lives.
class RamArea {
 public:
  struct Transfer {
    bool write;
    uint32_t first;
    uint32_t count;
    bool operator==(const Transfer &) const = default;
  };

  // The bytes start as zero. limit is only reported through PageLimit; read and write do not check
  // it.
  RamArea(bool isProtected, uint32_t pages, uint32_t pageSize = 512, uint32_t limit = 16)
      : pages_(pages), pageSize_(pageSize), limit_(limit), bytes_(static_cast<size_t>(pages) * pageSize) {
    handle_.area.isProtected = isProtected;
    handle_.area.PageCount = [](HiddenArea *a) { return of(a)->pages_; };
    handle_.area.PageSize = [](HiddenArea *a) { return of(a)->pageSize_; };
    handle_.area.PageLimit = [](HiddenArea *a) { return of(a)->limit_; };
    handle_.area.Read = [](HiddenArea *a, void *b, uint32_t f, uint32_t n) { return of(a)->read(b, f, n); };
    handle_.area.Write = [](HiddenArea *a, const void *b, uint32_t f, uint32_t n) { return of(a)->write(b, f, n); };
    handle_.area.Reset = [](HiddenArea *a) { return of(a)->reset(); };
    handle_.self = this;
  }
  // A copied handle would still carry the self pointer of the original.
  RamArea(const RamArea &) = delete;
  RamArea &operator=(const RamArea &) = delete;

  HiddenArea *area() { return &handle_.area; }
  uint32_t pageSize() const { return pageSize_; }

  // Faults. Write calls are counted from 0; the failing call stores its first tornPages pages and
  // tornBytes bytes of the next one before it fails.
  void failWrite(int call, uint32_t tornPages = 0, uint32_t tornBytes = 0, DeviceError code = DE_WRITE_ERROR) {
    std::lock_guard lock(mutex_);
    // Calls are counted from construction, so passing writeCalls() makes the next write fail.
    // Later writes work again because the count has moved on.
    failWriteAt_ = call;
    tornPages_ = tornPages;
    tornBytes_ = tornBytes;
    writeError_ = code;
  }
  // Every read (DE_OK: none) fails with code.
  void failReads(DeviceError code) {
    std::lock_guard lock(mutex_);
    readError_ = code;
  }
  // Transfers that touch this page fail with code (-1: none).
  void failPage(int page, DeviceError code = DE_WRITE_ERROR) {
    std::lock_guard lock(mutex_);
    failPage_ = page;
    pageError_ = code;
  }

  std::vector<Transfer> transfers() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Transfer> writes() {
    std::vector<Transfer> out;
    // transfers() takes the mutex itself, so it must not be held here.
    for (const Transfer &t : transfers())
      if (t.write) out.push_back(t);
    return out;
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    // writeCalls_ keeps counting, so the numbering for failWrite does not restart.
    log_.clear();
  }
  int writeCalls() {
    std::lock_guard lock(mutex_);
    return writeCalls_;
  }
  // Called after each write (first page, count) and at each Reset, outside the area's lock.
  void onWrite(std::function<void(uint32_t, uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    writeHook_ = std::move(hook);
  }
  void onReset(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    resetHook_ = std::move(hook);
  }
  void failResets(DeviceError code) {
    std::lock_guard lock(mutex_);
    resetError_ = code;
  }
  int resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }

  std::vector<uint8_t> page(uint32_t index) {
    std::lock_guard lock(mutex_);
    auto at = bytes_.begin() + static_cast<ptrdiff_t>(index) * pageSize_;
    return {at, at + pageSize_};
  }
  void setPage(uint32_t index, const std::vector<uint8_t> &data) {
    std::lock_guard lock(mutex_);
    // Longer data is cut at the page's end; shorter data leaves the rest of the page as it was.
    std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), pageSize_),
              bytes_.begin() + static_cast<ptrdiff_t>(index) * pageSize_);
  }
  std::vector<uint8_t> image() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void setImage(const std::vector<uint8_t> &image) {
    std::lock_guard lock(mutex_);
    bytes_ = image;
    // Cuts or zero-fills the image to the area's size, which the bounds checks in read and store
    // rely on.
    bytes_.resize(static_cast<size_t>(pages_) * pageSize_);
  }
  // The reference is used without the mutex, so no transfer may run on another thread meanwhile.
  uint8_t &at(size_t offset) { return bytes_[offset]; }

 private:
  // area must stay the first member: of() casts its address back to the Handle.
  struct Handle {
    HiddenArea area;
    RamArea *self;
  };
  static RamArea *of(HiddenArea *a) { return reinterpret_cast<Handle *>(a)->self; }

  // Page 300 is hit by a transfer of 256 pages from page 256, as 256 <= 300 < 512. The sum is
  // taken in 64 bits so that it cannot wrap.
  bool touchesFailedPage(uint32_t first, uint32_t count) const {
    return failPage_ >= 0 && static_cast<uint32_t>(failPage_) >= first &&
           static_cast<uint64_t>(failPage_) < static_cast<uint64_t>(first) + count;
  }

  DeviceError read(void *buffer, uint32_t first, uint32_t count) {
    std::lock_guard lock(mutex_);
    log_.push_back({false, first, count});
    // Injected errors come before the range check, so they also decide the result of an
    // out-of-range read.
    if (readError_ != DE_OK) return readError_;
    if (touchesFailedPage(first, count)) return pageError_;
    if (static_cast<uint64_t>(first) + count > pages_) return DE_INVALID_ARGUMENT;
    std::memcpy(buffer, bytes_.data() + static_cast<size_t>(first) * pageSize_, static_cast<size_t>(count) * pageSize_);
    return DE_OK;
  }

  DeviceError write(const void *buffer, uint32_t first, uint32_t count) {
    // store releases the mutex before the hook runs, so a hook may call image() or writes(). The
    // hook runs after failed writes too.
    DeviceError rc = store(buffer, first, count);
    std::function<void(uint32_t, uint32_t)> hook;
    {
      std::lock_guard lock(mutex_);
      // The copy keeps the function alive if another thread replaces the hook during the call.
      hook = writeHook_;
    }
    if (hook) hook(first, count);
    return rc;
  }

  DeviceError store(const void *buffer, uint32_t first, uint32_t count) {
    std::lock_guard lock(mutex_);
    log_.push_back({true, first, count});
    // Out-of-range writes use up a number as well.
    int call = writeCalls_++;
    if (static_cast<uint64_t>(first) + count > pages_) return DE_INVALID_ARGUMENT;
    uint8_t *to = bytes_.data() + static_cast<size_t>(first) * pageSize_;
    if (call == failWriteAt_) {
      // With 512-byte pages, 1 torn page and 100 torn bytes store 612 bytes, but never more than
      // the transfer holds.
      size_t stored = std::min<size_t>(static_cast<size_t>(tornPages_) * pageSize_ + tornBytes_,
                                       static_cast<size_t>(count) * pageSize_);
      std::memcpy(to, buffer, stored);
      return writeError_;
    }
    // Unlike a torn write, this stores nothing, not even the pages before the failing one.
    if (touchesFailedPage(first, count)) return pageError_;
    std::memcpy(to, buffer, static_cast<size_t>(count) * pageSize_);
    return DE_OK;
  }

  DeviceError reset() {
    std::function<void()> hook;
    DeviceError rc;
    {
      std::lock_guard lock(mutex_);
      // A reset is counted even when it is set to fail; the stored bytes and the transfer log stay
      // as they are.
      ++resets_;
      hook = resetHook_;
      rc = resetError_;
    }
    if (hook) hook();
    return rc;
  }

  Handle handle_{};
  uint32_t pages_, pageSize_, limit_;
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<Transfer> log_;
  int writeCalls_ = 0;
  // Call numbers start at 0, so -1 matches no write.
  int failWriteAt_ = -1;
  uint32_t tornPages_ = 0, tornBytes_ = 0;
  DeviceError writeError_ = DE_WRITE_ERROR;
  DeviceError readError_ = DE_OK;
  int failPage_ = -1;
  DeviceError pageError_ = DE_WRITE_ERROR;
  int resets_ = 0;
  DeviceError resetError_ = DE_OK;
  std::function<void(uint32_t, uint32_t)> writeHook_;
  std::function<void()> resetHook_;
};

#endif
