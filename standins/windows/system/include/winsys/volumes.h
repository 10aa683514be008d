// Volumes, mount points and DOS device names of the stand-in: volumes known by their GUID names
// ("\\?\Volume{...}\") and device paths, mounted at drive letters, and the DOS device table that
// maps names ("E:", "Volume{...}") to device paths, as QueryDosDeviceW and DefineDosDeviceW see it.
// One table per process. The W functions take the host's wide characters.
#pragma once

#include "winsys/windows.h"

namespace win {

using LPCWSTR = const wchar_t*;

constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;

constexpr DWORD DDD_RAW_TARGET_PATH = 1;
constexpr DWORD DDD_REMOVE_DEFINITION = 2;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 4;

// The targets of a name, each terminated, then one more terminator; the characters written, 0 on
// failure.
DWORD QueryDosDeviceW(LPCWSTR name, wchar_t* targets, DWORD size);
// A new definition goes on top of the name's others; removing takes the top one, or with
// DDD_EXACT_MATCH_ON_REMOVE the one equal to target.
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target);
// The mount point ends with a backslash ("E:\").
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, wchar_t* name, DWORD size);
HANDLE FindFirstVolumeW(wchar_t* name, DWORD size);
BOOL FindNextVolumeW(HANDLE find, wchar_t* name, DWORD size);
BOOL FindVolumeClose(HANDLE find);
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume, wchar_t* names, DWORD size, DWORD* returned);
BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volume);
BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint);
// Remote for names on the network redirectors, the volume's type for a letter on a volume.
unsigned GetDriveTypeW(LPCWSTR root);

// The model's own: an empty table, a volume (mounted at a letter unless 0) and a network drive.
void volumesClear();
void volumesAdd(const wchar_t* guidName, const wchar_t* devicePath, unsigned type, wchar_t letter);
void volumesAddNetworkDrive(wchar_t letter, const wchar_t* share);

}  // namespace win
