// The hardware database "hwids.json" and the HID-mode to admin-mode hardware id mapping.
#include "hwdb.h"

#include "platform/path.h"
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {
// Counted in characters with the terminator, so an id has at most 63.
constexpr size_t kHardwareIdMax = 64;
}

// The caller owns the result and frees it with jsonValueFree.
JSONValue *deviceLoadDeviceDatabase() {
  FILE *file = pfopen(L"hwids.json", "rb");
  if (!file) {
    CORE_ERROR("Unable to open the hardware list JSON file: %s", std::strerror(errno));
    return nullptr;
  }
  JSONValue *value = jsonValueParseFile(file, nullptr);
  std::fclose(file);
  if (!value) {
    CORE_ERROR("Failed to parse device database");
    return nullptr;
  }
  if (!jsonObjectDef(value, nullptr)) {
    CORE_ERROR("Device Database is not a JSON object");
    jsonValueFree(value);
    return nullptr;
  }
  return value;
}

// With VID "12", HID "34" and admin "5?", the entry is "1234" => "1250".
HardwareMapping deviceGetHardwareMapping(JSONValue *database) {
  HardwareMapping mapping;
  ListNode *keys = jsonObjectGetKeys(database);
  for (ListNode *k = keys; k; k = k->next) {
    const wchar_t *product = static_cast<const wchar_t *>(k->data);
    JSONValue *entry = jsonObjectGet(database, product);
    std::wstring vid = jsonStringDef(jsonObjectGet(entry, L"VID"), L"");
    for (ListNode *p = jsonListDef(jsonObjectGet(entry, L"PIDs"), nullptr); p; p = p->next) {
      JSONValue *pid = static_cast<JSONValue *>(p->data);
      std::wstring hid = jsonStringDef(jsonObjectGet(pid, L"HID"), L"");
      std::wstring admin = jsonStringDef(jsonObjectGet(pid, L"admin"), L"");
      // Equal ids need no mapping; this also skips entries where both are missing, as both then
      // read as empty.
      if (hid == admin) continue;
      // Only the key is cut to 63 characters; an overlong value stays whole so that
      // deviceNormalizeHardwareID can reject it.
      std::wstring key = (vid + hid).substr(0, kHardwareIdMax - 1);
      std::wstring value = vid + admin;
      for (wchar_t &c : value)
        if (c == L'?') c = L'0';
      auto [it, inserted] = mapping.try_emplace(key, value);
      if (!inserted) {
        CORE_ERROR("Found duplicate hardware mapping: %ls => [%ls, %ls]", key.c_str(), value.c_str(),
                   it->second.c_str());
        // The entry read last wins; the log shows the new value before the old one.
        it->second = value;
      }
    }
  }
  listRelease(keys, nullptr);
  return mapping;
}

void deviceNormalizeHardwareID(DeviceSession *session) {
  if (!session->database) {
    CORE_TRACE("No hwids map");
    return;
  }
  HardwareMapping mapping = deviceGetHardwareMapping(session->database);
  // Cleared before the lookup, so once a database is loaded a non-empty record means the id was
  // replaced in this call.
  std::memset(&session->unmappedPublic, 0, sizeof(session->unmappedPublic));
  auto it = mapping.find(session->pub.hardwareId);
  if (it == mapping.end()) return;
  // Cutting the id could make it name other hardware, so the original is kept instead.
  if (it->second.size() >= kHardwareIdMax) {
    CORE_ERROR("Unable to use mapped hardware ID %ls because it is too long", it->second.c_str());
    return;
  }
  // The whole record is saved first, because the next line overwrites its id.
  session->unmappedPublic = session->pub;
  // The length check above leaves room for the terminator, and wcsncpy fills the rest with zeros,
  // so nothing of a longer old id remains.
  std::wcsncpy(session->pub.hardwareId, it->second.c_str(), kHardwareIdMax);
}
