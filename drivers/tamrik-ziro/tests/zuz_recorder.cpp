// Records every ZUZ_ call the driver makes (linked with --wrap) and passes it on, or answers a
// scripted status in its place.
#include "zuz_recorder.h"

#include <cstring>
#include <mutex>

namespace zuzrec {

// A function-local static is built on first use, whatever the order in which other globals start
// up. Tests clear and read the list through this reference without the lock, so they must do that
// while no other thread makes calls, as after a join.
std::vector<Call> &calls() {
  static std::vector<Call> c;
  return c;
}

// One queue for each call, under its name without the ZUZ_ prefix. Entries that no call has used
// up stay in place until they are removed, since the map lives as long as the process.
std::map<std::string, std::deque<int>> &script() {
  static std::map<std::string, std::deque<int>> s;
  return s;
}

// An empty function means no filter. A filter that is set stays in force for later calls until it
// is replaced.
std::function<void(ZUZDeviceInfo &)> &infoFilter() {
  static std::function<void(ZUZDeviceInfo &)> f;
  return f;
}

namespace {

// Gives two lower-case digits for each byte, high half first, so 0x1f becomes "1f". A null pointer
// gives an empty string whatever n says; otherwise n bytes must be readable.
std::string hexOf(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  if (!bytes) return s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Calls may come from several threads at once.
std::mutex &recorderLock() {
  static std::mutex m;
  return m;
}

// Runs after the status is known, so with several threads the list is in the order in which calls
// finished, not the order in which they began. Adding an entry may move the others, so a reference
// to an entry does not survive the next call.
void record(const Call &call) {
  std::lock_guard hold(recorderLock());
  calls().push_back(call);
}

// The scripted status of the next call of name, if any (kPass lets the call through).
bool scripted(const std::string &name, int &status) {
  std::lock_guard hold(recorderLock());
  // Uses find, not operator[], so that asking about a call without a script does not create an
  // empty queue for it.
  auto it = script().find(name);
  if (it == script().end() || it->second.empty()) return false;
  status = it->second.front();
  // The entry is used up even when it is kPass. With {kPass, 53} the first call goes to the SDK
  // and the second is answered with 53; a third finds the queue empty and goes to the SDK again.
  it->second.pop_front();
  return status != kPass;
}

}  // namespace
}  // namespace zuzrec

extern "C" {
// With --wrap the linker sends calls of ZUZ_InitAPI to __wrap_ZUZ_InitAPI and resolves
// __real_ZUZ_InitAPI to the SDK's function. This works on symbol names, hence the C linkage. C
// symbols carry no parameter types, so a signature that differs from the SDK's would still link.
int __real_ZUZ_InitAPI(int *version);
// The pattern of all the wrappers: note the arguments, take a scripted status or make the real
// call, store the status, record. A scripted status replaces the call entirely, so here version is
// not written and no session is started.
int __wrap_ZUZ_InitAPI(int *version) {
  zuzrec::Call call{"InitAPI", {}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_InitAPI(version);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_CloseAPI(void);
// A scripted status leaves the SDK session running. The thread test relies on the recorded order
// and status: one CloseAPI with status 0, last in the list.
int __wrap_ZUZ_CloseAPI(void) {
  zuzrec::Call call{"CloseAPI", {}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_CloseAPI();
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ListTokens(ZUZTokenListInfos *list);
int __wrap_ZUZ_ListTokens(ZUZTokenListInfos *list) {
  // The size is read before the real call, so the entry shows what the driver filled in, not what
  // the SDK may have left there. -1 marks a null list.
  zuzrec::Call call{
      "ListTokens", {list ? int64_t(list->dwTokenListInfosStructSize) : -1}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_ListTokens(list);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_MacOpenDevice(uint8_t token);
// A scripted 0 reports an opened device although the SDK has opened none, so later calls for the
// token that are passed on meet an unopened one.
int __wrap_ZUZ_MacOpenDevice(uint8_t token) {
  zuzrec::Call call{"MacOpenDevice", {int64_t(token)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_MacOpenDevice(token);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_MacCloseDevice(uint8_t token);
// A scripted status, even 0, means the SDK was not told to close the device.
int __wrap_ZUZ_MacCloseDevice(uint8_t token) {
  zuzrec::Call call{"MacCloseDevice", {int64_t(token)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_MacCloseDevice(token);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_GetDeviceInfo(uint8_t token, ZUZDeviceInfo *info);
int __wrap_ZUZ_GetDeviceInfo(uint8_t token, ZUZDeviceInfo *info) {
  zuzrec::Call call{"GetDeviceInfo", {int64_t(token)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_GetDeviceInfo(token, info);
  // The filter applies to a scripted success as well as a real one; after a scripted 0 it sees
  // whatever the caller had in the structure. It runs outside the lock, so a filter used with
  // several threads has to look after its own state.
  if (status == 0 && info && zuzrec::infoFilter()) zuzrec::infoFilter()(*info);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_OpenContinuousAccess(uint8_t token, int type);
// Tests that fail the reopening of the hidden area script this call; the access then stays as it
// was on the SDK's side.
int __wrap_ZUZ_OpenContinuousAccess(uint8_t token, int type) {
  zuzrec::Call call{"OpenContinuousAccess", {int64_t(token), int64_t(type)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_OpenContinuousAccess(token, type);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_CloseContinuousAccess(uint8_t token, int type);
// Recorded with its type, so an entry can be paired with the OpenContinuousAccess of the same
// token and type.
int __wrap_ZUZ_CloseContinuousAccess(uint8_t token, int type) {
  zuzrec::Call call{"CloseContinuousAccess", {int64_t(token), int64_t(type)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_CloseContinuousAccess(token, type);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ReadHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char *buffer);
// Only the position and the count are kept, not the data. A scripted 0 leaves the buffer as the
// caller passed it, so the driver would hand on its old contents.
int __wrap_ZUZ_ReadHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char *buffer) {
  zuzrec::Call call{
      "ReadHiddenArea", {int64_t(token), int64_t(firstSector), int64_t(count)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_ReadHiddenArea(token, firstSector, count, buffer);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_WriteHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char *buffer);
// The data is not recorded; to check what was written, look at the emulated drive, as the thread
// test does with hiddenSectors.
int __wrap_ZUZ_WriteHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char *buffer) {
  zuzrec::Call call{
      "WriteHiddenArea", {int64_t(token), int64_t(firstSector), int64_t(count)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_WriteHiddenArea(token, firstSector, count, buffer);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ReadProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char *buffer,
                                 const unsigned char *password, uint32_t length);
// The password goes into bytes as hex and only its length into args. It is converted before the
// script is consulted, so the pointer has to be good for length bytes, or null, even when the call
// is answered by a script.
int __wrap_ZUZ_ReadProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char *buffer,
                                 const unsigned char *password, uint32_t length) {
  zuzrec::Call call{"ReadProtectHidden",
                    {int64_t(token), int64_t(firstPage), int64_t(count), int64_t(length)},
                    zuzrec::hexOf(password, length),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_ReadProtectHidden(token, firstPage, count, buffer, password, length);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_WriteProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *buffer,
                                  const unsigned char *password, uint32_t length);
// Laid out like ReadProtectHidden, with the password length as the fourth argument. The page
// contents are left out of the entry.
int __wrap_ZUZ_WriteProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *buffer,
                                  const unsigned char *password, uint32_t length) {
  zuzrec::Call call{"WriteProtectHidden",
                    {int64_t(token), int64_t(firstPage), int64_t(count), int64_t(length)},
                    zuzrec::hexOf(password, length),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_WriteProtectHidden(token, firstPage, count, buffer, password, length);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_SetPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                                    uint32_t length, int mode);
// The mode is the last argument recorded, so tests can read it with args.back(). Setting a
// seven-byte code gives {token, first page, count, 7, mode} and 14 hex digits in bytes.
int __wrap_ZUZ_SetPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                                    uint32_t length, int mode) {
  zuzrec::Call call{"SetPWS_ProtectHidden",
                    {int64_t(token), int64_t(firstPage), int64_t(count), int64_t(length), int64_t(mode)},
                    zuzrec::hexOf(password, length),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_SetPWS_ProtectHidden(token, firstPage, count, password, length, mode);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_DisablePWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count,
                                        const unsigned char *password, uint32_t length, int mode);
// The same layout as SetPWS_ProtectHidden, so a test can step through the two side by side. The
// status matters here: the re-keying test tells the refused code (30) from the accepted one (0) by
// it.
int __wrap_ZUZ_DisablePWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count,
                                        const unsigned char *password, uint32_t length, int mode) {
  zuzrec::Call call{"DisablePWS_ProtectHidden",
                    {int64_t(token), int64_t(firstPage), int64_t(count), int64_t(length), int64_t(mode)},
                    zuzrec::hexOf(password, length),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_DisablePWS_ProtectHidden(token, firstPage, count, password, length, mode);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ClearPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count);
// This call takes no password, so bytes stays empty.
int __wrap_ZUZ_ClearPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count) {
  zuzrec::Call call{
      "ClearPWS_ProtectHidden", {int64_t(token), int64_t(firstPage), int64_t(count)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_ClearPWS_ProtectHidden(token, firstPage, count);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(uint8_t token, uint32_t page, uint8_t *readAttempts,
                                                            uint8_t *writeAttempts, uint8_t *readMaximum,
                                                            uint8_t *writeMaximum);
// None of the four counters is recorded, and a scripted status leaves them unwritten; the caller
// sees the values it set beforehand.
int __wrap_ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(uint8_t token, uint32_t page, uint8_t *readAttempts,
                                                            uint8_t *writeAttempts, uint8_t *readMaximum,
                                                            uint8_t *writeMaximum) {
  zuzrec::Call call{
      "Get_Current_Number_of_Attempts_ProtectHidden", {int64_t(token), int64_t(page)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(token, page, readAttempts, writeAttempts,
                                                                     readMaximum, writeMaximum);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char *modulus, const unsigned char *publicExponent,
                         const unsigned char *privateExponent);
int __wrap_ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char *modulus, const unsigned char *publicExponent,
                         const unsigned char *privateExponent) {
  // Always takes 64 bytes of the modulus, 128 hex digits, whatever bits says, so a shorter modulus
  // must not be passed. The exponents are not recorded.
  zuzrec::Call call{"LockCDROM", {int64_t(token), int64_t(bits)}, zuzrec::hexOf(modulus, 64), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_LockCDROM(token, bits, modulus, publicExponent, privateExponent);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char *modulus,
                                               const unsigned char *publicExponent,
                                               const unsigned char *privateExponent, unsigned char *sessionKey,
                                               uint32_t keySize);
// The session key is written by the real call only: after a scripted 0 the caller still holds what
// was in its buffer. The entry keeps the size of that key and the first 64 bytes of the modulus,
// which tests compare with the configured one.
int __wrap_ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char *modulus,
                                               const unsigned char *publicExponent,
                                               const unsigned char *privateExponent, unsigned char *sessionKey,
                                               uint32_t keySize) {
  zuzrec::Call call{"OpenLockedCDROMContinuousAccess",
                    {int64_t(token), int64_t(bits), int64_t(keySize)},
                    zuzrec::hexOf(modulus, 64),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_OpenLockedCDROMContinuousAccess(token, bits, modulus, publicExponent, privateExponent,
                                                        sessionKey, keySize);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode);
// A scripted failure leaves the access open on the SDK's side, so a test that goes on using the
// area should allow for that.
int __wrap_ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode) {
  zuzrec::Call call{"CloseLockedCDROMContinuousAccess", {int64_t(token), int64_t(mode)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_CloseLockedCDROMContinuousAccess(token, mode);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_WriteBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, const unsigned char *data,
                               const unsigned char *key, uint32_t keyLength);
// Of the key only the length is kept, and of the data nothing. A run of 32 blocks from block 100
// is recorded as {token, 100, 32, 16}, which is how the split into runs is checked.
int __wrap_ZUZ_WriteBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, const unsigned char *data,
                               const unsigned char *key, uint32_t keyLength) {
  zuzrec::Call call{"WriteBlockCDROM",
                    {int64_t(token), int64_t(firstBlock), int64_t(count), int64_t(keyLength)},
                    std::string(),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_WriteBlockCDROM(token, firstBlock, count, data, key, keyLength);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_SetWriteProtect(uint8_t token, uint8_t protect);
// The flag is recorded as passed, so {0x10, 0} is the lifting of the protection on token 0x10. A
// scripted status leaves the drive's protection as it was.
int __wrap_ZUZ_SetWriteProtect(uint8_t token, uint8_t protect) {
  zuzrec::Call call{"SetWriteProtect", {int64_t(token), int64_t(protect)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_SetWriteProtect(token, protect);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_GetWriteProtect(uint8_t token, uint8_t *protect);
// On a scripted status the flag is not written, so the driver's answer then depends on how it
// handles the error, not on the drive.
int __wrap_ZUZ_GetWriteProtect(uint8_t token, uint8_t *protect) {
  zuzrec::Call call{"GetWriteProtect", {int64_t(token)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_GetWriteProtect(token, protect);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_GetStatus(uint8_t token, int area, uint8_t *flag, int *attempts, uint32_t *maximum);
// The three results are left out of the entry and stay unwritten when the status is scripted; only
// the token and the area are recorded.
int __wrap_ZUZ_GetStatus(uint8_t token, int area, uint8_t *flag, int *attempts, uint32_t *maximum) {
  zuzrec::Call call{"GetStatus", {int64_t(token), int64_t(area)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_GetStatus(token, area, flag, attempts, maximum);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_SetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, int formatFlag,
                           const char *hint, int hintFlag);
int __wrap_ZUZ_SetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, int formatFlag,
                           const char *hint, int hintFlag) {
  // A std::string must not be built from a null pointer, hence the check. A null hint and an empty
  // one therefore look the same in text.
  zuzrec::Call call{"SetPassword",
                    {int64_t(token), int64_t(area), int64_t(length), int64_t(formatFlag), int64_t(hintFlag)},
                    zuzrec::hexOf(digest, length),
                    hint ? std::string(hint) : std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_SetPassword(token, area, digest, length, formatFlag, hint, hintFlag);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_Login(uint8_t token, int area, const unsigned char *digest, uint32_t length, int autoLogout);
// A scripted 0 does not open the area on the drive, and a scripted refusal does not add to the
// drive's count of attempts. Tests that look at either must let the call through.
int __wrap_ZUZ_Login(uint8_t token, int area, const unsigned char *digest, uint32_t length, int autoLogout) {
  zuzrec::Call call{"Login",
                    {int64_t(token), int64_t(area), int64_t(length), int64_t(autoLogout)},
                    zuzrec::hexOf(digest, length),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_Login(token, area, digest, length, autoLogout);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_Logout(uint8_t token, int area, int flag);
// Answered from a script, the drive's area keeps its state, so an area that was open stays open.
int __wrap_ZUZ_Logout(uint8_t token, int area, int flag) {
  zuzrec::Call call{"Logout", {int64_t(token), int64_t(area), int64_t(flag)}, std::string(), std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_Logout(token, area, flag);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ChangePassword(uint8_t token, int area, const unsigned char *oldDigest, uint32_t oldLength,
                              const unsigned char *newDigest, uint32_t newLength);
int __wrap_ZUZ_ChangePassword(uint8_t token, int area, const unsigned char *oldDigest, uint32_t oldLength,
                              const unsigned char *newDigest, uint32_t newLength) {
  // bytes holds the new digest; of the old one only the length is recorded. A test that has to
  // know which old password was tried must tell it from the status.
  zuzrec::Call call{"ChangePassword",
                    {int64_t(token), int64_t(area), int64_t(oldLength), int64_t(newLength)},
                    zuzrec::hexOf(newDigest, newLength),
                    std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status))
    status = __real_ZUZ_ChangePassword(token, area, oldDigest, oldLength, newDigest, newLength);
  call.status = status;
  zuzrec::record(call);
  return status;
}

int __real_ZUZ_ResetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, const char *hint);
// The hint goes into text, with null recorded as an empty string. Because every attempt gets its
// own entry, a retry shows as a second ResetPassword whose digest and hint can be checked
// separately.
int __wrap_ZUZ_ResetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, const char *hint) {
  zuzrec::Call call{"ResetPassword",
                    {int64_t(token), int64_t(area), int64_t(length)},
                    zuzrec::hexOf(digest, length),
                    hint ? std::string(hint) : std::string()};
  int status = 0;
  if (!zuzrec::scripted(call.name, status)) status = __real_ZUZ_ResetPassword(token, area, digest, length, hint);
  call.status = status;
  zuzrec::record(call);
  return status;
}

}  // extern "C"
