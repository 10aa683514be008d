/*
 * Keeps a registry in memory, a tree of keys with typed values, and serves it through the Windows
 * registry calls. A handle is either one of four predefined root numbers or a pointer to a heap
 * Open record listed in g_open; keyOf turns both into a Key, and walk follows a backslash path
 * from there. The A functions and the registry* helpers hold g_lock for their whole body, while
 * the W functions convert names to UTF-8 and forward. For save, restore and load, write and read
 * turn a subtree into lines of text and back.
 */
#include "winsys/registry.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace win {
namespace {

// Orders names without regard to case, so "Run" and "RUN" are one map entry, which keeps the
// spelling it was first inserted with. The casts to unsigned char are needed because tolower is
// undefined for negative values other than EOF.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    // When one name is a prefix of the other, the shorter sorts first: "Run" comes before
    // "RunOnce".
    return a.size() < b.size();
  }
};

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Children are shared pointers, so a key removed from its parent lives on while an Open record
// still refers to it. An error field of 0 means no forced failure; any other value is returned to
// the caller unchanged.
struct Key {
  std::map<std::string, Value, NoCase> values;
  std::map<std::string, std::shared_ptr<Key>, NoCase> children;
  DWORD openError = 0;   // set by registryDenyOpen
  DWORD readError = 0;   // set by registryFailReads
  DWORD writeError = 0;  // set by registryFailWrites
};

// Pairs a key with the access requested when it was opened; writable tests that mask later.
struct Open {
  std::shared_ptr<Key> key;
  REGSAM access;
};

std::recursive_mutex g_lock;
std::map<uintptr_t, std::shared_ptr<Key>> g_roots;
// Live handles. keyOf looks a handle up here before it dereferences the pointer, so membership
// must end before the record is deleted.
std::set<Open*> g_open;

// Resolves roots 0x80000000 to 0x80000003 and open handles; anything else gives null. A root key
// is created the first time it is asked for, also after registryClear.
std::shared_ptr<Key> keyOf(HKEY h) {
  auto value = reinterpret_cast<uintptr_t>(h);
  if (value >= 0x80000000u && value <= 0x80000003u) {
    auto& root = g_roots[value];
    if (!root) root = std::make_shared<Key>();
    return root;
  }
  auto* o = reinterpret_cast<Open*>(h);
  return g_open.count(o) ? o->key : nullptr;
}

// Splits at backslashes and drops empty parts, so "\A\\B\" gives "A" and "B". A null or empty path
// gives no parts, which makes walk return its starting key.
std::vector<std::string> partsOf(LPCSTR path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = path ? path : ""; *p; ++p) {
    if (*p == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The key at the path below a key; created on the way when create is set.
std::shared_ptr<Key> walk(std::shared_ptr<Key> key, LPCSTR path, bool create, bool* created = nullptr) {
  for (const std::string& part : partsOf(path)) {
    auto it = key->children.find(part);
    if (it == key->children.end()) {
      if (!create) return nullptr;
      it = key->children.emplace(part, std::make_shared<Key>()).first;
      // Set when any component was missing. It is never set to false here, so the caller must
      // initialise it.
      if (created) *created = true;
    }
    key = it->second;
  }
  return key;
}

// Whether a handle may change values: the roots and keys opened with KEY_SET_VALUE.
bool writable(HKEY h) {
  auto* o = reinterpret_cast<Open*>(h);
  // A handle absent from g_open counts as writable, so callers first reject unknown handles
  // through keyOf; what is left is then a root.
  return !g_open.count(o) || (o->access & KEY_SET_VALUE);
}

// The new record belongs to the handle's holder until RegCloseKey deletes it.
HKEY handleOf(std::shared_ptr<Key> key, REGSAM access) {
  auto* o = new Open{std::move(key), access};
  g_open.insert(o);
  return reinterpret_cast<HKEY>(o);
}

// Turns "AB" into "4142". Empty input becomes "-", because read splits lines at blanks and an
// empty field would vanish.
std::string hexOf(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out.empty() ? "-" : out;
}

// Reverses hexOf. On false, out may already hold the bytes decoded before the bad pair.
bool bytesOf(const std::string& hex, std::string& out) {
  out.clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(char(v));
  }
  return true;
}

// One line per value ("value <path> <name> <type> <data>") and per key ("key <path>"), names and
// data in hexadecimal.
void write(std::ostream& out, const Key& key, const std::string& path) {
  // Written even for a key without values, so empty keys survive a save. The starting key has an
  // empty path and gives "key -".
  out << "key " << hexOf(path) << "\n";
  for (const auto& [name, v] : key.values)
    out << "value " << hexOf(path) << " " << hexOf(name) << " " << v.type << " "
        << hexOf(std::string(v.data.begin(), v.data.end())) << "\n";
  // Paths are relative to the saved key, which lets the file be restored or loaded below a
  // different one.
  for (const auto& [name, child] : key.children) write(out, *child, path.empty() ? name : path + "\\" + name);
}

// Builds the tree in fresh and moves it over only after the last line, so an unreadable file or
// malformed line leaves the target unchanged. Success replaces the target's values, children and
// forced errors together.
bool read(const std::string& file, Key& into) {
  std::ifstream in(file);
  if (!in) return false;
  Key fresh;
  // walk wants a shared_ptr but fresh is a local variable, so the empty deleter stops the pointer
  // from freeing it.
  auto root = std::shared_ptr<Key>(&fresh, [](Key*) {});
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, path, name, data;
    DWORD type = 0;
    words >> kind >> path;
    std::string decoded;
    if (!bytesOf(path, decoded)) return false;
    // Creates any missing key on the way, so a "key" line needs no further work and parents need
    // not come first.
    auto key = walk(root, decoded.c_str(), true);
    if (kind == "key") continue;
    if (kind != "value" || !(words >> name >> type >> data)) return false;
    std::string n, d;
    if (!bytesOf(name, n) || !bytesOf(data, d)) return false;
    key->values[n] = Value{type, std::vector<BYTE>(d.begin(), d.end())};
  }
  into = std::move(fresh);
  return true;
}

// Converts UTF-16 to UTF-8; null gives an empty string, which the A functions treat like a null
// name or path.
std::string Utf8Of(const WCHAR* wide) {
  std::string out;
  for (size_t i = 0; wide && wide[i]; ++i) {
    uint32_t c = wide[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Looking one unit
    // ahead stays within the text because wide[i] is not the terminator. An unpaired surrogate
    // falls through to the three-byte form.
    if (c >= 0xD800 && c < 0xDC00 && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // For example, 0xE9 becomes the bytes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

LONG RegOpenKeyExA(HKEY h, LPCSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  std::lock_guard guard(g_lock);
  if (!result) return LONG(ERROR_INVALID_PARAMETER);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  auto found = walk(key, subKey, false);
  if (!found) return LONG(ERROR_FILE_NOT_FOUND);
  // Only the last key of the path is checked, so a key below a denied one can still be opened.
  if (found->openError) return LONG(found->openError);
  *result = handleOf(found, access);
  return LONG(ERROR_SUCCESS);
}

LONG RegCreateKeyExA(HKEY h, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/, DWORD /*options*/, REGSAM access,
                     void* /*security*/, HKEY* result, DWORD* disposition) {
  std::lock_guard guard(g_lock);
  if (!result) return LONG(ERROR_INVALID_PARAMETER);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  bool created = false;
  auto found = walk(key, subKey, true, &created);
  if (found->openError) return LONG(found->openError);
  *result = handleOf(found, access);
  // One missing component is enough: creating "A\B" when only A exists reports
  // REG_CREATED_NEW_KEY.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return LONG(ERROR_SUCCESS);
}

// With null data and a size pointer, this reports the byte count alone, so callers can ask first
// and allocate afterwards. The type is filled in even when the buffer turns out too small.
LONG RegQueryValueExA(HKEY h, LPCSTR name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  if (data && !size) return LONG(ERROR_INVALID_PARAMETER);
  if (key->readError) return LONG(key->readError);
  auto it = key->values.find(name ? name : "");
  if (it == key->values.end()) return LONG(ERROR_FILE_NOT_FOUND);
  const Value& v = it->second;
  if (type) *type = v.type;
  if (!size) return LONG(ERROR_SUCCESS);
  DWORD needed = DWORD(v.data.size());
  // For 10 stored bytes and a size of 4, nothing is copied, size becomes 10 and the caller can
  // retry.
  if (data && *size < needed) {
    *size = needed;
    return LONG(ERROR_MORE_DATA);
  }
  if (data && needed) std::memcpy(data, v.data.data(), needed);
  *size = needed;
  return LONG(ERROR_SUCCESS);
}

LONG RegSetValueExA(HKEY h, LPCSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  if (!writable(h)) return LONG(ERROR_ACCESS_DENIED);
  if (size && !data) return LONG(ERROR_INVALID_PARAMETER);
  if (type == REG_DWORD && size != sizeof(DWORD)) return LONG(ERROR_INVALID_PARAMETER);
  if (key->writeError) return LONG(key->writeError);
  // Overwrites type and data of an existing value. With size 0 the data pointer may be null and an
  // empty value is stored.
  key->values[name ? name : ""] = Value{type, std::vector<BYTE>(data, data + size)};
  return LONG(ERROR_SUCCESS);
}

// Finds the parent through every part but the last, then removes the last from its children. A
// path without parts is refused, since it would name the handle's own key.
LONG RegDeleteKeyA(HKEY h, LPCSTR subKey) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  std::vector<std::string> parts = partsOf(subKey);
  if (parts.empty()) return LONG(ERROR_INVALID_PARAMETER);
  std::string last = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const std::string& p : parts) parentPath += p + "\\";
  auto parent = walk(key, parentPath.c_str(), false);
  if (!parent) return LONG(ERROR_FILE_NOT_FOUND);
  auto it = parent->children.find(last);
  if (it == parent->children.end()) return LONG(ERROR_FILE_NOT_FOUND);
  // A key that still has subkeys is kept; they must be deleted first, deepest ones before their
  // parents.
  if (!it->second->children.empty()) return LONG(ERROR_ACCESS_DENIED);
  parent->children.erase(it);
  return LONG(ERROR_SUCCESS);
}

LONG RegDeleteValueA(HKEY h, LPCSTR name) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  if (!writable(h)) return LONG(ERROR_ACCESS_DENIED);
  return key->values.erase(name ? name : "") ? LONG(ERROR_SUCCESS) : LONG(ERROR_FILE_NOT_FOUND);
}

LONG RegFlushKey(HKEY h) {
  std::lock_guard guard(g_lock);
  return keyOf(h) ? LONG(ERROR_SUCCESS) : LONG(ERROR_INVALID_HANDLE);
}

LONG RegCloseKey(HKEY h) {
  std::lock_guard guard(g_lock);
  auto* o = reinterpret_cast<Open*>(h);
  // Closing a root succeeds without effect. The handle leaves g_open before the delete, so a
  // second close is not found there.
  if (!g_open.erase(o)) return keyOf(h) ? LONG(ERROR_SUCCESS) : LONG(ERROR_INVALID_HANDLE);
  delete o;
  return LONG(ERROR_SUCCESS);
}

LONG RegSaveKeyA(HKEY h, LPCSTR file, void* /*security*/) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  if (!file) return LONG(ERROR_INVALID_PARAMETER);
  struct stat st {};
  // An existing file is refused rather than overwritten.
  if (::stat(file, &st) == 0) return LONG(ERROR_ALREADY_EXISTS);
  std::ofstream out(file);
  if (!out) return LONG(ERROR_ACCESS_DENIED);
  write(out, *key, "");
  return out.good() ? LONG(ERROR_SUCCESS) : LONG(ERROR_ACCESS_DENIED);
}

LONG RegRestoreKeyA(HKEY h, LPCSTR file, DWORD /*flags*/) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(h);
  if (!key) return LONG(ERROR_INVALID_HANDLE);
  if (!file) return LONG(ERROR_INVALID_PARAMETER);
  // Every failure of read, a malformed line included, comes back as ERROR_FILE_NOT_FOUND.
  return read(file, *key) ? LONG(ERROR_SUCCESS) : LONG(ERROR_FILE_NOT_FOUND);
}

LONG RegLoadKeyA(HKEY h, LPCSTR subKey, LPCSTR file) {
  std::lock_guard guard(g_lock);
  auto value = reinterpret_cast<uintptr_t>(h);
  // Loading is accepted only directly under these two roots, not under an opened key.
  if (value != 0x80000002u && value != 0x80000003u) return LONG(ERROR_INVALID_PARAMETER);
  if (!subKey || !*subKey || !file) return LONG(ERROR_INVALID_PARAMETER);
  auto key = keyOf(h);
  if (walk(key, subKey, false)) return LONG(ERROR_ALREADY_EXISTS);
  // Read into a local key first, so a bad file does not leave an empty subKey behind.
  Key loaded;
  if (!read(file, loaded)) return LONG(ERROR_FILE_NOT_FOUND);
  *walk(key, subKey, true) = std::move(loaded);
  return LONG(ERROR_SUCCESS);
}

LONG RegCreateKeyExW(HKEY h, const WCHAR* subKey, DWORD reserved, WCHAR* /*keyClass*/, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition) {
  return RegCreateKeyExA(h, Utf8Of(subKey).c_str(), reserved, nullptr, options, access, security, result, disposition);
}

LONG RegQueryValueExW(HKEY h, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return RegQueryValueExA(h, Utf8Of(name).c_str(), reserved, type, data, size);
}

LONG RegSetValueExW(HKEY h, const WCHAR* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return RegSetValueExA(h, Utf8Of(name).c_str(), reserved, type, data, size);
}

void registryClear() {
  std::lock_guard guard(g_lock);
  // Open handles stay valid and keep their now detached keys; new lookups start from empty roots.
  g_roots.clear();
}

// Writes directly, past the access mask and writeError, and creates the path if needed.
void registryPut(HKEY root, LPCSTR subKey, LPCSTR name, DWORD type, const std::vector<BYTE>& data) {
  std::lock_guard guard(g_lock);
  if (auto key = keyOf(root)) walk(key, subKey, true)->values[name ? name : ""] = Value{type, data};
}

// Reads past openError and readError; type and data are untouched when it returns false.
bool registryGet(HKEY root, LPCSTR subKey, LPCSTR name, DWORD& type, std::vector<BYTE>& data) {
  std::lock_guard guard(g_lock);
  auto key = keyOf(root);
  if (key) key = walk(key, subKey, false);
  if (!key) return false;
  auto it = key->values.find(name ? name : "");
  if (it == key->values.end()) return false;
  type = it->second.type;
  data = it->second.data;
  return true;
}

// Creates the key if missing. Handles already open keep working, and error 0 lifts the denial.
void registryDenyOpen(HKEY root, LPCSTR subKey, DWORD error) {
  std::lock_guard guard(g_lock);
  if (auto key = keyOf(root)) walk(key, subKey, true)->openError = error;
}

void registryFailReads(HKEY root, LPCSTR subKey, DWORD error) {
  std::lock_guard guard(g_lock);
  if (auto key = keyOf(root)) walk(key, subKey, true)->readError = error;
}

void registryFailWrites(HKEY root, LPCSTR subKey, DWORD error) {
  std::lock_guard guard(g_lock);
  if (auto key = keyOf(root)) walk(key, subKey, true)->writeError = error;
}

}  // namespace win
