// An in-memory registry: keys by root and lower-cased path, values by lower-cased name.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "objects.h"

namespace winsh {
namespace {
// Keeps a registry in two maps under g_lock: one from root and lower-cased path to a key with its
// values, the other from open handles to such a path. RegCreateKeyExW makes the key and a handle;
// the value calls go from handle to path to key, so handles on the same path share values.
// RegistryPut, RegistryGet and the error setters take the path directly and need no handle. keys()
// and open() do not lock, so callers must hold g_lock.
struct Value {
  DWORD type = 0;
  std::vector<uint8_t> data;
};
struct Key {
  std::map<std::u16string, Value> values;
  DWORD denied = 0;
  DWORD readFailure = 0;
};
struct OpenKey {
  uintptr_t root;
  std::u16string path;
  bool write;
};

std::mutex g_lock;
std::map<std::pair<uintptr_t, std::u16string>, Key>& keys() {
  static std::map<std::pair<uintptr_t, std::u16string>, Key> s;
  return s;
}
std::map<HKEY, OpenKey>& open() {
  static std::map<HKEY, OpenKey> s;
  return s;
}
uintptr_t g_next = 0x1000;

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
  return s;
}
bool IsRoot(HKEY k) { return k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE; }
size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}
}  // namespace

LONG RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD /*reserved*/, char16_t* /*cls*/, DWORD /*options*/,
                     DWORD access, void* /*security*/, HKEY* result, DWORD* disposition) {
  if (!IsRoot(root) || !subKey || !result) return LONG(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(g_lock);
  const auto id = std::make_pair(uintptr_t(root), Lower(std::u16string(subKey, Length(subKey))));
  auto it = keys().find(id);
  if (it != keys().end() && it->second.denied) return LONG(it->second.denied);
  // Must be worked out before the next line, whose operator[] creates an absent key: 1 for
  // created, 2 for existing.
  if (disposition) *disposition = it == keys().end() ? 1 : 2;
  keys()[id];
  HKEY h = reinterpret_cast<HKEY>(g_next++);
  // KEY_WRITE and KEY_READ share a bit on Windows; masking it out leaves 0x20006 & ~0x20019 = 0x6,
  // so KEY_READ alone gives no write access.
  open()[h] = OpenKey{id.first, id.second, (access & KEY_WRITE & ~KEY_READ) != 0};
  *result = h;
  return 0;
}

LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
  std::lock_guard guard(g_lock);
  auto o = open().find(key);
  if (o == open().end()) return LONG(ERROR_INVALID_HANDLE);
  Key& k = keys()[{o->second.root, o->second.path}];
  if (k.readFailure) return LONG(k.readFailure);
  auto v = k.values.find(Lower(std::u16string(name ? name : u"", Length(name))));
  if (v == k.values.end()) return LONG(ERROR_FILE_NOT_FOUND);
  if (type) *type = v->second.type;
  const DWORD need = DWORD(v->second.data.size());
  // Without size a caller can still ask for the type or whether the value exists, but not for
  // data.
  if (!size) return data ? LONG(ERROR_INVALID_PARAMETER) : 0;
  if (data && *size < need) {
    *size = need;
    // Data is untouched: for a 6-byte value and a size of 4, size comes back as 6 and the caller
    // can retry.
    return LONG(ERROR_MORE_DATA);
  }
  if (data) std::memcpy(data, v->second.data.data(), need);
  *size = need;
  return 0;
}

LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard guard(g_lock);
  auto o = open().find(key);
  if (o == open().end()) return LONG(ERROR_INVALID_HANDLE);
  if (!o->second.write) return LONG(ERROR_ACCESS_DENIED);
  Key& k = keys()[{o->second.root, o->second.path}];
  // A null name is the empty name, as in the query; null data stores an empty value whatever the
  // size.
  k.values[Lower(std::u16string(name ? name : u"", Length(name)))] =
      Value{type, std::vector<uint8_t>(data, data + (data ? size : 0))};
  return 0;
}

LONG RegCloseKey(HKEY key) {
  std::lock_guard guard(g_lock);
  return open().erase(key) ? 0 : LONG(ERROR_INVALID_HANDLE);
}

void RegistryPut(HKEY root, const std::u16string& subKey, const std::u16string& name, DWORD type,
                 const std::vector<uint8_t>& data) {
  std::lock_guard guard(g_lock);
  keys()[{uintptr_t(root), Lower(subKey)}].values[Lower(name)] = Value{type, data};
}

bool RegistryGet(HKEY root, const std::u16string& subKey, const std::u16string& name, DWORD& type,
                 std::vector<uint8_t>& data) {
  std::lock_guard guard(g_lock);
  auto k = keys().find({uintptr_t(root), Lower(subKey)});
  if (k == keys().end()) return false;
  auto v = k->second.values.find(Lower(name));
  if (v == k->second.values.end()) return false;
  type = v->second.type;
  data = v->second.data;
  return true;
}

void RegistryDeny(HKEY root, const std::u16string& subKey, DWORD error) {
  std::lock_guard guard(g_lock);
  // Creates the key when absent, so after the error is lifted with 0 an open reports it as
  // existing.
  keys()[{uintptr_t(root), Lower(subKey)}].denied = error;
}

void RegistryFailReads(HKEY root, const std::u16string& subKey, DWORD error) {
  std::lock_guard guard(g_lock);
  keys()[{uintptr_t(root), Lower(subKey)}].readFailure = error;
}

void RegistryReset() {
  std::lock_guard guard(g_lock);
  keys().clear();
  // Open handles become invalid; g_next runs on, so an old handle cannot match a new one.
  open().clear();
}

}  // namespace winsh
