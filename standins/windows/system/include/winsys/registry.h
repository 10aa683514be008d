// The registry of the stand-in: keys under the predefined roots, string, 32-bit and binary values,
// flushing, and keys saved to, restored from and loaded from files. One registry per process, in
// memory; names compare without regard to case. Values change only through the roots and keys
// opened with KEY_SET_VALUE.
#pragma once

#include "winsys/windows.h"

namespace win {

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;
using LPSTR = char*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t(0x80000003u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_FORCE_RESTORE = 8;

constexpr DWORD ERROR_MORE_DATA = 234;

// Results are Windows error numbers (ERROR_SUCCESS on success).
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition);
// With data null only the type and size are given; a size too small gives ERROR_MORE_DATA and the
// size needed.
LONG RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// A key with subkeys is not deleted (ERROR_ACCESS_DENIED).
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG RegDeleteValueA(HKEY key, LPCSTR name);
LONG RegFlushKey(HKEY key);
LONG RegCloseKey(HKEY key);
// The key's values and subkeys to a new file (ERROR_ALREADY_EXISTS when it exists), back from one
// (replacing the key's contents), or loaded from one as a new subkey of a root.
LONG RegSaveKeyA(HKEY key, LPCSTR file, void* security);
LONG RegRestoreKeyA(HKEY key, LPCSTR file, DWORD flags);
LONG RegLoadKeyA(HKEY key, LPCSTR subKey, LPCSTR file);

// The wide forms: key and value names in UTF-16, held as UTF-8 by the model. Value data is kept
// as given, so string values written here are UTF-16 bytes.
LONG RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD reserved, WCHAR* keyClass, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition);
LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// The model's own: empties every root (a fresh machine).
void registryClear();
// A value put in place or read back directly, whatever the key's access; false when absent.
void registryPut(HKEY root, LPCSTR subKey, LPCSTR name, DWORD type, const std::vector<BYTE>& data);
bool registryGet(HKEY root, LPCSTR subKey, LPCSTR name, DWORD& type, std::vector<BYTE>& data);
// A key (made when absent) whose opening fails with the error, or whose value reads or writes do (0 ends it).
void registryDenyOpen(HKEY root, LPCSTR subKey, DWORD error);
void registryFailReads(HKEY root, LPCSTR subKey, DWORD error);
void registryFailWrites(HKEY root, LPCSTR subKey, DWORD error);

}  // namespace win
