/*
 * Models volumes and the DOS device table that maps names such as "E:" to device paths. The two
 * are joined by device path: a drive letter belongs to the volume whose device equals the letter's
 * newest target, so mounting and unmounting only edit g_dos. Volume searches walk a snapshot of
 * the names held in a Find record. g_lock guards all of this state and is not recursive, so the
 * helpers that return pointers into g_volumes expect the caller to hold it.
 */
#include "winsys/volumes.h"

#include "objects.h"

#include <algorithm>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace win {
namespace {

// Compares character by character in lower case, so "e:" and "E:" share one entry in g_dos.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
      return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
    });
  }
};

// Equal when neither sorts before the other, which keeps this in step with the map's ordering.
bool same(const std::wstring& a, const std::wstring& b) { return !NoCase()(a, b) && !NoCase()(b, a); }

struct Volume {
  std::wstring name;    // "\\?\Volume{...}\"
  std::wstring device;  // "\Device\HarddiskVolume5"
  unsigned type = DRIVE_FIXED;
};

// Holds copies of the names, so volumes added or cleared later do not disturb a running search.
struct Find {
  std::vector<std::wstring> names;
  size_t next = 0;
};

std::mutex g_lock;
std::vector<Volume> g_volumes;
// A list is never left empty: whoever removes the last target also erases the name. Readers rely
// on this when they call front() unchecked.
std::map<std::wstring, std::deque<std::wstring>, NoCase> g_dos;  // name → targets, newest first
std::set<Find*> g_finds;

BOOL failWith(DWORD error) {
  detail::setLastError(error);
  return FALSE;
}

BOOL copyOut(const std::wstring& text, wchar_t* out, DWORD size) {
  // Size counts characters, terminator included.
  if (!out || size < text.size() + 1) return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return TRUE;
}

// "E:\" → "E:"; empty for anything else.
std::wstring letterName(LPCWSTR root) {
  if (!root || !std::iswalpha(static_cast<wint_t>(root[0])) || root[1] != L':') return {};
  return std::wstring(1, wchar_t(std::towupper(static_cast<wint_t>(root[0])))) + L":";
}

bool onNetwork(const std::wstring& target) {
  // rfind with position 0 tests for a prefix only.
  return target.rfind(L"\\Device\\LanmanRedirector", 0) == 0 || target.rfind(L"\\Device\\Mup", 0) == 0;
}

// The pointer goes stale once g_volumes changes, so it must not outlive the lock.
const Volume* volumeOfDevice(const std::wstring& device) {
  for (const Volume& v : g_volumes)
    if (same(v.device, device)) return &v;
  return nullptr;
}

const Volume* volumeNamed(LPCWSTR name) {
  for (const Volume& v : g_volumes)
    if (name && same(v.name, name)) return &v;
  return nullptr;
}

}  // namespace

// Gives the targets newest first, each with a terminator, then one more to end the list. The
// result counts them all: the single target "\Device\HarddiskVolume5" has 23 characters and
// returns 25. Failure returns 0.
DWORD QueryDosDeviceW(LPCWSTR name, wchar_t* targets, DWORD size) {
  std::lock_guard guard(g_lock);
  if (!name) return failWith(ERROR_INVALID_PARAMETER);
  auto it = g_dos.find(name);
  if (it == g_dos.end()) return failWith(ERROR_FILE_NOT_FOUND);
  std::wstring all;
  for (const std::wstring& t : it->second) all += t + L'\0';
  all += L'\0';
  if (!targets || size < all.size()) return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::copy(all.begin(), all.end(), targets);
  return DWORD(all.size());
}

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target) {
  std::lock_guard guard(g_lock);
  if (!name || !*name) return failWith(ERROR_INVALID_PARAMETER);
  if (!(flags & DDD_REMOVE_DEFINITION)) {
    if (!target || !*target) return failWith(ERROR_INVALID_PARAMETER);
    // A new target hides the older ones rather than replacing them; removing it brings the
    // previous one back.
    g_dos[name].push_front(target);
    return TRUE;
  }
  auto it = g_dos.find(name);
  if (it == g_dos.end()) return failWith(ERROR_FILE_NOT_FOUND);
  auto& list = it->second;
  if (flags & DDD_EXACT_MATCH_ON_REMOVE) {
    // Compares with case, unlike the name lookup, and may take a target from the middle of the
    // list.
    auto match = std::find(list.begin(), list.end(), std::wstring(target ? target : L""));
    if (match == list.end()) return failWith(ERROR_FILE_NOT_FOUND);
    list.erase(match);
  } else {
    list.pop_front();
  }
  if (list.empty()) g_dos.erase(it);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, wchar_t* name, DWORD size) {
  std::lock_guard guard(g_lock);
  std::wstring letter = letterName(mountPoint);
  // letterName looks at the first two characters only, so the rest of "E:\" is checked here. A
  // non-empty letter guarantees that index 2 exists, and index 3 is read only after a backslash.
  if (letter.empty() || mountPoint[2] != L'\\' || mountPoint[3] != L'\0') return failWith(ERROR_INVALID_NAME);
  auto it = g_dos.find(letter);
  const Volume* v = it == g_dos.end() ? nullptr : volumeOfDevice(it->second.front());
  if (!v) return failWith(ERROR_FILE_NOT_FOUND);
  return copyOut(v->name, name, size);
}

HANDLE FindFirstVolumeW(wchar_t* name, DWORD size) {
  // Registered in its own scope because FindNextVolumeW takes the same lock.
  auto* find = new Find;
  {
    std::lock_guard guard(g_lock);
    for (const Volume& v : g_volumes) find->names.push_back(v.name);
    g_finds.insert(find);
  }
  if (!FindNextVolumeW(find, name, size)) {
    // Frees the record on failure. A successful close sets no error, so the caller still sees why
    // FindNextVolumeW failed, such as ERROR_NO_MORE_FILES when there are no volumes.
    FindVolumeClose(find);
    return INVALID_HANDLE_VALUE;
  }
  return find;
}

BOOL FindNextVolumeW(HANDLE h, wchar_t* name, DWORD size) {
  std::lock_guard guard(g_lock);
  auto* find = static_cast<Find*>(h);
  if (!g_finds.count(find)) return failWith(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return failWith(ERROR_NO_MORE_FILES);
  // The position advances only after a successful copy, so a retry with a larger buffer gets the
  // same volume.
  if (!copyOut(find->names[find->next], name, size)) return FALSE;
  ++find->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE h) {
  std::lock_guard guard(g_lock);
  auto* find = static_cast<Find*>(h);
  if (!g_finds.erase(find)) return failWith(ERROR_INVALID_HANDLE);
  delete find;
  return TRUE;
}

// Lists the drive roots whose newest target is this volume's device. The two-character test leaves
// out the "Volume{...}" names. A volume mounted only at E: gives "E:\", its terminator and the
// final one, 5 characters; an unmounted one gives 1.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume, wchar_t* names, DWORD size, DWORD* returned) {
  std::lock_guard guard(g_lock);
  const Volume* v = volumeNamed(volume);
  if (!v) return failWith(ERROR_FILE_NOT_FOUND);
  std::wstring all;
  for (const auto& [dosName, targets] : g_dos)
    if (dosName.size() == 2 && dosName[1] == L':' && same(targets.front(), v->device)) all += dosName + L"\\" + L'\0';
  all += L'\0';
  // Set before the size check, so a call with null names reports the length needed.
  if (returned) *returned = DWORD(all.size());
  if (!names || size < all.size()) return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::copy(all.begin(), all.end(), names);
  return TRUE;
}

BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volume) {
  std::lock_guard guard(g_lock);
  std::wstring letter = letterName(mountPoint);
  const Volume* v = volumeNamed(volume);
  if (letter.empty() || !v) return failWith(ERROR_INVALID_PARAMETER);
  // A letter in use is refused, whether a volume or a network share holds it.
  if (g_dos.count(letter)) return failWith(ERROR_DIR_NOT_EMPTY);
  g_dos[letter].push_front(v->device);
  return TRUE;
}

BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint) {
  std::lock_guard guard(g_lock);
  std::wstring letter = letterName(mountPoint);
  if (letter.empty()) return failWith(ERROR_INVALID_NAME);
  // Drops the letter with all its targets, while DefineDosDeviceW removes one at a time.
  if (!g_dos.erase(letter)) return failWith(ERROR_FILE_NOT_FOUND);
  return TRUE;
}

unsigned GetDriveTypeW(LPCWSTR root) {
  std::lock_guard guard(g_lock);
  auto it = g_dos.find(letterName(root));
  if (it == g_dos.end()) return DRIVE_NO_ROOT_DIR;
  // Tested before the volume lookup, because volumesAddNetworkDrive adds no volume and the result
  // would be DRIVE_UNKNOWN.
  if (onNetwork(it->second.front())) return DRIVE_REMOTE;
  const Volume* v = volumeOfDevice(it->second.front());
  return v ? v->type : DRIVE_UNKNOWN;
}

// Leaves g_finds alone, so open searches can finish and must still be closed.
void volumesClear() {
  std::lock_guard guard(g_lock);
  g_volumes.clear();
  g_dos.clear();
}

// Registers the volume under its GUID name and, unless letter is 0, under a drive letter too.
// Either name hides an earlier target of the same name.
void volumesAdd(const wchar_t* guidName, const wchar_t* devicePath, unsigned type, wchar_t letter) {
  std::lock_guard guard(g_lock);
  g_volumes.push_back({guidName, devicePath, type});
  std::wstring name = guidName;
  // "\\?\Volume{...}\" is known to the DOS device table as "Volume{...}".
  if (name.rfind(L"\\\\?\\", 0) == 0) name = name.substr(4);
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  g_dos[name].push_front(devicePath);
  if (letter) g_dos[std::wstring(1, wchar_t(std::towupper(static_cast<wint_t>(letter)))) + L":"].push_front(devicePath);
}

void volumesAddNetworkDrive(wchar_t letter, const wchar_t* share) {
  std::lock_guard guard(g_lock);
  std::wstring name = std::wstring(1, wchar_t(std::towupper(static_cast<wint_t>(letter)))) + L":";
  // The prefix is what onNetwork recognises. The share is appended without a separator, so it must
  // bring its own leading backslash.
  g_dos[name].push_front(std::wstring(L"\\Device\\LanmanRedirector\\;") + name + L"0000000000001234" + share);
}

}  // namespace win
