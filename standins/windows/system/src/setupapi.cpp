/*
 * Answers the SetupAPI, configuration manager and HID calls from the model behind system(). A
 * caller takes a set of interface paths for a class GUID, enumerates it by index, fetches each
 * path and, through its device node, the parent's id. The HID calls map a device handle to the
 * model's object number and copy the model's answer out. Sets and preparsed data are heap objects
 * handed out as opaque pointers and tracked in g_sets and g_preparsed, which g_lock guards
 * together with g_nodes.
 */
#include "objects.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace win {
namespace {

// A snapshot of the paths taken when the set is created; enumeration indexes refer to this list,
// so they stay stable for the life of the set.
struct InterfaceSet {
  std::string guid;
  std::vector<std::string> paths;
};
// Remembers the object number, so HidP_GetCaps can ask the model without a device handle.
struct Preparsed {
  int device;
};

// Not recursive: nodeOf and setOf lock it themselves and must be called without it held.
std::mutex g_lock;
std::set<void*> g_sets;
// Device nodes handed out for interfaces: node n is the interface path at n - 1; its parent is
// n | kParentBit.
constexpr DEVINST kParentBit = 0x10000000;
// Entries are only appended, because a node number is a position in this list.
std::vector<std::string> g_nodes;

// Returns the same node for the same path. The first path gets node 1, and its parent is then
// 0x10000001; 0 is never handed out.
DEVINST nodeOf(const std::string& path) {
  std::lock_guard guard(g_lock);
  for (size_t i = 0; i < g_nodes.size(); ++i)
    if (g_nodes[i] == path) return DEVINST(i + 1);
  g_nodes.push_back(path);
  return DEVINST(g_nodes.size());
}
std::set<void*> g_preparsed;

// Checks membership before the cast, so an unknown handle or INVALID_HANDLE_VALUE gives null.
InterfaceSet* setOf(HDEVINFO h) {
  std::lock_guard guard(g_lock);
  return g_sets.count(h) ? static_cast<InterfaceSet*>(h) : nullptr;
}

// Returns FALSE so that callers can set the error and leave in one statement.
BOOL failWith(DWORD error) {
  detail::setLastError(error);
  return FALSE;
}

// UTF-16 text into a caller's byte buffer, terminated when there is room.
BOOL copyWide(const std::u16string& text, void* buffer, ULONG length) {
  if (!buffer) return failWith(ERROR_INVALID_PARAMETER);
  size_t bytes = text.size() * 2;
  // Only the text itself must fit. Four characters need 8 bytes: a length of 8 succeeds without a
  // terminator, while 10 leaves two zero bytes from the memset as one.
  if (bytes > length) return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::memset(buffer, 0, length);
  std::memcpy(buffer, text.data(), bytes);
  return TRUE;
}

}  // namespace

std::string GUID::text() const {
  // The text takes 38 characters and a terminator. Its braces and upper-case digits are the form
  // in which the model is asked for interfaces.
  char s[40];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3, Data4[0],
                Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
  return s;
}

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR /*enumerator*/, void* /*parent*/, DWORD flags) {
  // Only interface queries for a given class are answered; failure is INVALID_HANDLE_VALUE, not
  // null.
  if (!classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
    detail::setLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new InterfaceSet{classGuid->text(), system().interfaces(classGuid->text())};
  std::lock_guard guard(g_lock);
  g_sets.insert(set);
  return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, void* /*deviceInfo*/, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  InterfaceSet* set = setOf(h);
  if (!set || !classGuid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return failWith(ERROR_INVALID_PARAMETER);
  // Ends the caller's loop, which counts index up from 0.
  if (index >= set->paths.size()) return failWith(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = *classGuid;
  data->Flags = 1;
  // Carries the index to SetupDiGetDeviceInterfaceDetailA, which uses it to find the path again.
  data->Reserved = index;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* required,
                                      void* deviceInfo) {
  InterfaceSet* set = setOf(h);
  if (!set || !data || data->Reserved >= set->paths.size()) return failWith(ERROR_INVALID_PARAMETER);
  const std::string& path = set->paths[data->Reserved];
  DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  // Stored before the size check, so a first call with null detail fails with
  // ERROR_INSUFFICIENT_BUFFER but tells the caller how much to allocate.
  if (required) *required = needed;
  if (!detail || size < needed) return failWith(ERROR_INSUFFICIENT_BUFFER);
  // cbSize is the size of the fixed structure, not of the allocated buffer. It can be read only
  // once the buffer is known to be present and large enough.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return failWith(ERROR_INVALID_PARAMETER);
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  if (auto* info = static_cast<SP_DEVINFO_DATA*>(deviceInfo)) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return failWith(ERROR_INVALID_PARAMETER);
    info->DevInst = nodeOf(path);
  }
  return TRUE;
}

DWORD CM_Get_Parent(DEVINST* parent, DEVINST child, ULONG /*flags*/) {
  std::lock_guard guard(g_lock);
  // Parent nodes are rejected here, so the chain ends one level above the interface.
  if (!parent || child == 0 || (child & kParentBit) || child > g_nodes.size()) return CR_NO_SUCH_DEVNODE;
  *parent = child | kParentBit;
  return CR_SUCCESS;
}

DWORD CM_Get_Device_IDA(DEVINST node, char* buffer, ULONG length, ULONG /*flags*/) {
  // Copied under the lock, so that the model is queried after the lock is released.
  std::string path;
  {
    std::lock_guard guard(g_lock);
    // Undoes CM_Get_Parent: 0x10000001 gives child 1, which is g_nodes[0].
    DEVINST child = node & ~kParentBit;
    if (!(node & kParentBit) || child == 0 || child > g_nodes.size()) return CR_NO_SUCH_DEVNODE;
    path = g_nodes[child - 1];
  }
  std::string id = system().parentDeviceId(path);
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  if (!buffer || length < id.size() + 1) return CR_BUFFER_SMALL;
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return CR_SUCCESS;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  std::lock_guard guard(g_lock);
  // Erasing first means a handle destroyed twice fails instead of being deleted again.
  if (!g_sets.erase(h)) return failWith(ERROR_INVALID_HANDLE);
  delete static_cast<InterfaceSet*>(h);
  return TRUE;
}

void HidD_GetHidGuid(GUID* guid) {
  // The device interface class of HID devices; callers pass it on to SetupDiGetClassDevsA.
  if (guid) *guid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

BOOL HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
  int object = detail::deviceOf(device);
  System::HidAttributes a;
  if (object < 0 || !attributes || !system().hidAttributes(object, a)) return failWith(ERROR_INVALID_HANDLE);
  attributes->VendorID = a.vendorId;
  attributes->ProductID = a.productId;
  attributes->VersionNumber = a.version;
  return TRUE;
}

BOOL HidD_GetSerialNumberString(HANDLE device, void* buffer, ULONG length) {
  int object = detail::deviceOf(device);
  std::u16string serial;
  if (object < 0 || !system().hidSerial(object, serial)) return failWith(ERROR_INVALID_HANDLE);
  return copyWide(serial, buffer, length);
}

// The caller owns the result and releases it with HidD_FreePreparsedData.
BOOL HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
  int object = detail::deviceOf(device);
  if (object < 0 || !data) return failWith(ERROR_INVALID_HANDLE);
  auto* p = new Preparsed{object};
  std::lock_guard guard(g_lock);
  g_preparsed.insert(p);
  *data = p;
  return TRUE;
}

BOOL HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
  std::lock_guard guard(g_lock);
  if (!g_preparsed.erase(data)) return FALSE;
  delete static_cast<Preparsed*>(data);
  return TRUE;
}

LONG HidP_GetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps) {
  int object = -1;
  {
    std::lock_guard guard(g_lock);
    // Object stays -1 for data that was freed or never issued, which gives the invalid-data status
    // below.
    if (g_preparsed.count(data)) object = static_cast<Preparsed*>(data)->device;
  }
  System::HidCaps c;
  if (object < 0 || !caps || !system().hidCaps(object, c)) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  // Fields other than the three report lengths are reported as zero.
  std::memset(caps, 0, sizeof *caps);
  caps->InputReportByteLength = c.inputReportLength;
  caps->OutputReportByteLength = c.outputReportLength;
  caps->FeatureReportByteLength = c.featureReportLength;
  return HIDP_STATUS_SUCCESS;
}

BOOL HidD_SetNumInputBuffers(HANDLE device, ULONG count) {
  int object = detail::deviceOf(device);
  // Accepts counts from 2 up to and including the model's limit for this device.
  if (object < 0 || count < 2 || count > system().hidInputBufferLimit(object)) return failWith(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL HidD_GetIndexedString(HANDLE device, ULONG index, void* buffer, ULONG length) {
  int object = detail::deviceOf(device);
  std::u16string text;
  if (object < 0 || !system().hidIndexedString(object, index, text)) return failWith(ERROR_INVALID_PARAMETER);
  return copyWide(text, buffer, length);
}

}  // namespace win
