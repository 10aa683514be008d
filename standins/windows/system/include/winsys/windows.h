// Our own small model of the Win32 system calls the SDK's Windows layer makes: files and device
// I/O control, drive letters, named mutexes across processes, suspended threads whose timed waits
// are pauses, the version, run-time libraries, the access token and SetupAPI / HID interfaces.
// Every device question goes to a replaceable system model (win::System); the default model has
// no devices and pauses for real. Names live in namespace win so that they never meet other
// definitions of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace win {

using BOOL = int;
using BYTE = uint8_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using HANDLE = void*;
using HMODULE = void*;
using LPCSTR = const char*;
using WCHAR = char16_t;
using FARPROC = void (*)();
using PSID = void*;
using LPTHREAD_START_ROUTINE = DWORD (*)(void*);

// Code with TRUE and FALSE macros of its own may include this after them.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#undef TRUE
#undef FALSE
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(intptr_t(-1));

// Access, sharing, creation and flags of CreateFileA.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000u;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;

// Error numbers.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// I/O control codes.
constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;

// Drive types.
constexpr unsigned DRIVE_UNKNOWN = 0;
constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
constexpr unsigned DRIVE_REMOVABLE = 2;
constexpr unsigned DRIVE_FIXED = 3;
constexpr unsigned DRIVE_REMOTE = 4;
constexpr unsigned DRIVE_CDROM = 5;

// Waits.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD CREATE_SUSPENDED = 4;

// Token access and levels.
constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr int SecurityIdentification = 1;
constexpr int TokenImpersonation = 2;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};

// One security identifier as the stand-in keeps it.
struct Sid {
  BYTE revision = 1;
  SID_IDENTIFIER_AUTHORITY authority{};
  std::vector<DWORD> subAuthorities;
  std::string text() const;  // "S-1-5-32-544"
};

// The system model behind the calls. Objects opened by path are numbered by the model.
class System {
 public:
  virtual ~System() = default;

  // Drive letters: bit 0 = A.
  virtual DWORD logicalDrives() { return 0; }
  virtual unsigned driveType(char /*letter*/) { return DRIVE_NO_ROOT_DIR; }

  // Opens a path (volume "\\.\X:", device interface or hub path); a non-negative object number,
  // or -1 with the Windows error set.
  virtual int open(const std::string& /*path*/, DWORD /*access*/, DWORD /*flags*/, DWORD& error) {
    error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  virtual void close(int /*object*/) {}
  // False with the error set when the call fails.
  virtual bool ioControl(int /*object*/, DWORD /*code*/, std::span<const uint8_t> /*in*/, std::span<uint8_t> /*out*/,
                         DWORD& /*returned*/, DWORD& error) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  virtual bool read(int /*object*/, std::span<uint8_t> /*data*/, DWORD& /*done*/, DWORD& error) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  virtual bool write(int /*object*/, std::span<const uint8_t> /*data*/, DWORD& /*done*/, DWORD& error) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }

  // A timed wait that nothing ends: the stand-in's only pause.
  virtual void pause(DWORD ms);
  // Milliseconds since some start (GetTickCount).
  virtual DWORD ticks();

  // GetVersion: low byte major, next byte minor.
  virtual DWORD version() { return 0x0106; }

  // Run-time libraries and their functions ("Advapi32.DLL": "OpenProcessToken" ...).
  virtual bool libraryPresent(const std::string& name);
  virtual bool functionPresent(const std::string& library, const std::string& function);
  // The access token: which step fails (1 open, 2 duplicate, 3 membership; 0 none) and whether the
  // user is a member of the group.
  virtual int tokenFailure() { return 0; }
  virtual bool memberOf(const Sid& /*group*/) { return false; }

  // SetupAPI: paths of the present interfaces of a class GUID ("{...}" text, upper case).
  virtual std::vector<std::string> interfaces(const std::string& /*classGuid*/) { return {}; }
  // Device ID of the parent node of an interface ("USB\VID_xxxx&PID_xxxx\..."); empty for none.
  virtual std::string parentDeviceId(const std::string& /*interfacePath*/) { return {}; }

  // HID library over an opened object.
  struct HidAttributes {
    USHORT vendorId = 0, productId = 0, version = 0;
  };
  struct HidCaps {
    USHORT inputReportLength = 0, outputReportLength = 0, featureReportLength = 0;
  };
  virtual bool hidAttributes(int /*object*/, HidAttributes& /*out*/) { return false; }
  virtual bool hidSerial(int /*object*/, std::u16string& /*out*/) { return false; }
  virtual bool hidCaps(int /*object*/, HidCaps& /*out*/) { return false; }
  // Largest number of input buffers the driver accepts.
  virtual ULONG hidInputBufferLimit(int /*object*/) { return 512; }
  virtual bool hidIndexedString(int /*object*/, ULONG /*index*/, std::u16string& /*out*/) { return false; }
};

// The model in force; installing nullptr restores the default one. Returns the previous model.
System& system();
System* setSystem(System* model);

// Pointer fields of 32-bit structures: a 64-bit host gives the structure a 32-bit number for the
// buffer, which the model turns back into the pointer (0 for null).
ULONG PtrToUlong(void* pointer);
void* UlongToPtr(ULONG value);

// kernel32
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, void* overlapped);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD GetLogicalDrives();
unsigned GetDriveTypeA(LPCSTR root);
DWORD GetVersion();
DWORD GetTickCount();
void Sleep(DWORD ms);
HANDLE GetCurrentProcess();

// Named mutexes, shared by every process of the machine (robust mutexes in shared memory). An
// unnamed mutex is local to the process.
HANDLE CreateMutexA(void* security, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
// Mutexes: WAIT_OBJECT_0, WAIT_ABANDONED (the owner died), WAIT_TIMEOUT. Threads: a suspended
// thread never ends, so the wait is a pause of the whole timeout (WAIT_TIMEOUT); a resumed one
// ends when its routine returns.
DWORD WaitForSingleObject(HANDLE object, DWORD ms);
HANDLE CreateThread(void* security, size_t stack, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags,
                    DWORD* id);
DWORD ResumeThread(HANDLE thread);

int WideCharToMultiByte(unsigned codePage, DWORD flags, const WCHAR* wide, int wideLength, char* out, int outSize,
                        const char* defaultChar, BOOL* usedDefault);

// Run-time libraries.
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
HMODULE LoadLibraryA(LPCSTR name);
// Only LOAD_LIBRARY_SEARCH_SYSTEM32 is modelled: the library comes from the system folder.
HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

// Advapi32 (also reached through GetProcAddress on "Advapi32.DLL").
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL DuplicateTokenEx(HANDLE token, DWORD access, void* security, int level, int type, HANDLE* duplicate);
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* member);
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);

// GUIDs and SetupAPI.
struct GUID {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
  std::string text() const;  // "{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}"
};
using HDEVINFO = void*;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  uintptr_t Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, void* parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
using DEVINST = DWORD;
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DEVINST DevInst;
  uintptr_t Reserved;
};
// deviceInfo, when given, is an SP_DEVINFO_DATA that receives the interface's device node.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* required,
                                      void* deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// The configuration manager: a device node's parent and its device ID text.
constexpr DWORD CR_SUCCESS = 0;
constexpr DWORD CR_NO_SUCH_DEVNODE = 0x0D;
constexpr DWORD CR_BUFFER_SMALL = 0x1A;
DWORD CM_Get_Parent(DEVINST* parent, DEVINST child, ULONG flags);
DWORD CM_Get_Device_IDA(DEVINST node, char* buffer, ULONG length, ULONG flags);

// Storage device numbers (IOCTL_STORAGE_GET_DEVICE_NUMBER).
constexpr DWORD FILE_DEVICE_CD_ROM = 0x02;
constexpr DWORD FILE_DEVICE_DISK = 0x07;
struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};

// The HID library.
struct HIDD_ATTRIBUTES {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
};
struct HIDP_CAPS {
  USHORT Usage, UsagePage;
  USHORT InputReportByteLength, OutputReportByteLength, FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes, NumberInputButtonCaps, NumberInputValueCaps, NumberInputDataIndices;
  USHORT NumberOutputButtonCaps, NumberOutputValueCaps, NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps, NumberFeatureValueCaps, NumberFeatureDataIndices;
};
using PHIDP_PREPARSED_DATA = void*;
constexpr LONG HIDP_STATUS_SUCCESS = 0x00110000;
constexpr LONG HIDP_STATUS_INVALID_PREPARSED_DATA = LONG(0xC0110001);
void HidD_GetHidGuid(GUID* guid);
BOOL HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes);
BOOL HidD_GetSerialNumberString(HANDLE device, void* buffer, ULONG length);
BOOL HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data);
BOOL HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data);
LONG HidP_GetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps);
BOOL HidD_SetNumInputBuffers(HANDLE device, ULONG count);
BOOL HidD_GetIndexedString(HANDLE device, ULONG index, void* buffer, ULONG length);

}  // namespace win
