// Event mappers, the connection's event thread and the access rules of client applications.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "common/base64.h"
#include "internal.h"
#include "logging/logging.h"

namespace {

// A JSON number as a 32-bit value: 0 when it is missing, not finite or out of range.
uint32_t word(const JSONValue *value) {
  // The range spans signed and unsigned values, and the step through int64_t keeps negative ones
  // defined: -1 becomes 4294967295, the same bits that int32_t(-1) has. Fractions are cut off.
  double number = jsonNumberDef(value, 0);
  if (!std::isfinite(number) || number < double(INT32_MIN) || number > double(UINT32_MAX)) return 0;
  return uint32_t(int64_t(number));
}

// A size of -1 stands for a caller that does not state the size. Any other size must match
// exactly, so a longer record is refused as well.
bool sizeFits(int32_t size, int32_t expected) { return size == -1 || size == expected; }

// Decodes a password hash text into hash (32 bytes) when it is not empty and fits; its length, else 0.
uint32_t decodeHash(const JSONValue *text, uint8_t *hash) {
  // The decoded size is checked before decoding because hash has room for 32 bytes only. A
  // missing, empty, oversized or undecodable text all give 0, so callers cannot tell these cases
  // apart.
  const wchar_t *encoded = jsonStringDef(text, L"");
  if (!*encoded) return 0;
  long size = base64DecodedSize(encoded);
  if (size < 0 || size > 32) return 0;
  long written = base64Decode(encoded, hash, 32);
  return written < 0 ? 0 : uint32_t(written);
}

JSONValue *hashText(const uint8_t *hash, uint32_t length) { return jsonStringCreateFromBinary(hash, length); }

JSONValue *object() { return jsonObjectCreate(nullptr); }

JSONValue *unlockedToJson(void *, const void *data, int32_t size) {
  if (!data || !sizeFits(size, int32_t(sizeof(UnlockedEventData)))) return nullptr;
  UnlockedEventData record;
  // The copy makes the fields readable whatever the alignment of data.
  std::memcpy(&record, data, sizeof record);
  // The length comes from the caller's record, so it is checked before hashText reads that many
  // bytes from the array.
  if (record.hashLength > sizeof record.hash) return nullptr;
  JSONValue *json = object();
  // Flags are written as a signed number, so 0x80000000 appears as -2147483648; word() turns that
  // back into the same bits in unlockedToBinary.
  if (!jsonObjectSet(json, L"password", hashText(record.hash, record.hashLength)) ||
      !jsonObjectSet(json, L"flags", jsonNumberCreate(double(int32_t(record.flags))))) {
    jsonValueFree(json);
    return nullptr;
  }
  return json;
}

// Converts the parameters of a received event. Only a failed allocation gives null; an unusable
// password still gives a record, with hashLength 0.
void *unlockedToBinary(void *, const JSONValue *parameters, int32_t *size) {
  // The zeroed memory leaves defined bytes behind a hash shorter than the array. The record
  // belongs to the caller, who releases it with freeBinary.
  auto *record = static_cast<UnlockedEventData *>(std::calloc(1, sizeof(UnlockedEventData)));
  if (!record) return nullptr;
  record->flags = word(jsonObjectGet(parameters, L"flags"));
  record->hashLength = decodeHash(jsonObjectGet(parameters, L"password"), record->hash);
  if (size) *size = int32_t(sizeof *record);
  return record;
}

JSONValue *lockedToJson(void *, const void *data, int32_t size) {
  if (!data || !sizeFits(size, 4)) return nullptr;
  int32_t flags;
  std::memcpy(&flags, data, 4);
  JSONValue *json = object();
  if (!jsonObjectSet(json, L"flags", jsonNumberCreate(double(flags)))) {
    jsonValueFree(json);
    return nullptr;
  }
  return json;
}

void *lockedToBinary(void *, const JSONValue *parameters, int32_t *size) {
  auto *flags = static_cast<uint32_t *>(std::malloc(4));
  // DEV_LOCKED is registered with freeBinary, so onEvent takes this null for a failed conversion
  // and skips the callback.
  if (!flags) return nullptr;
  *flags = word(jsonObjectGet(parameters, L"flags"));
  if (size) *size = 4;
  return flags;
}

JSONValue *passwordChangedToJson(void *, const void *data, int32_t size) {
  if (!data || !sizeFits(size, int32_t(sizeof(PasswordChangedEventData)))) return nullptr;
  PasswordChangedEventData record;
  std::memcpy(&record, data, sizeof record);
  // Both lengths are checked before either hash is read, so a bad record never leaves a half-built
  // object.
  if (record.oldHashLength > sizeof record.oldHash || record.newHashLength > sizeof record.newHash) return nullptr;
  JSONValue *json = object();
  bool ok = jsonObjectSet(json, L"new-password", hashText(record.newHash, record.newHashLength));
  // An empty old hash is left out rather than written as an empty text. passwordChangedToBinary
  // reads the missing member back as length 0, so nothing is lost.
  if (ok && record.oldHashLength != 0)
    ok = jsonObjectSet(json, L"old-password", hashText(record.oldHash, record.oldHashLength));
  if (!ok) {
    jsonValueFree(json);
    return nullptr;
  }
  return json;
}

void *passwordChangedToBinary(void *, const JSONValue *parameters, int32_t *size) {
  auto *record = static_cast<PasswordChangedEventData *>(std::calloc(1, sizeof(PasswordChangedEventData)));
  if (!record) return nullptr;
  record->oldHashLength = decodeHash(jsonObjectGet(parameters, L"old-password"), record->oldHash);
  record->newHashLength = decodeHash(jsonObjectGet(parameters, L"new-password"), record->newHash);
  if (size) *size = int32_t(sizeof *record);
  return record;
}

// Events whose datum is an integer carried as the data pointer itself.
JSONValue *integerToJson(void *, const void *data, int32_t size) {
  // There is no memory behind data, so the only sizes accepted are 0 and -1. A null pointer is the
  // number 0, not an error.
  if (!sizeFits(size, 0)) return nullptr;
  return jsonNumberCreate(double(int32_t(reinterpret_cast<intptr_t>(data))));
}

void *integerToBinary(void *, const JSONValue *parameters, int32_t *size) {
  // The size is 0 because the value travels in the pointer. Here parameters is the number itself,
  // not an object: -5 becomes 4294967291 in word(), then -5 again as int32_t, and is sign-extended
  // to pointer width. The number 0 gives a null pointer, which is why these mappers are registered
  // without a free function.
  if (size) *size = 0;
  return reinterpret_cast<void *>(intptr_t(int32_t(word(parameters))));
}

// Matches the calloc and malloc of the toBinary functions above.
void freeBinary(void *, void *data) { std::free(data); }

// Matches the new in tamapiEventMapperRegister.
void freeMapper(void *mapper) { delete static_cast<EventMapper *>(mapper); }

// Mappers may be registered while a connection's event thread looks them up: every map of mappers is
// read and changed under this lock.
std::mutex mapperLock;

// Copies the mapper out instead of returning the pointer, so the caller can convert and call back
// without holding the lock, even if the map is released meanwhile.
bool findMapper(Map *map, const wchar_t *name, EventMapper *found) {
  std::lock_guard<std::mutex> hold(mapperLock);
  auto *mapper = static_cast<EventMapper *>(mapGet(map, name));
  if (mapper) *found = *mapper;
  return mapper != nullptr;
}

// Ends the connection's use of both tunnels: the event tunnel is the thread's own; the command tunnel
// is left to an exchange that is under way, after its read is cancelled.
void closeTunnels(TamapiConnection *connection) {
  // The state lock settles the race with a starting exchange: either it has already set
  // commandInUse, or it will find command null and give up.
  std::lock_guard<std::mutex> hold(connection->state);
  ipcDisconnect(connection->event);
  connection->event = nullptr;
  if (connection->command) {
    // The cancelled read wakes the exchange, and commandClosed tells it to disconnect the tunnel
    // when it is done. Disconnecting here would pull the tunnel away from a thread still using it.
    if (connection->commandInUse == connection->command) {
      ipcCancelIO(connection->command);
      connection->commandClosed = true;
    } else {
      ipcDisconnect(connection->command);
    }
    connection->command = nullptr;
  }
}

// One event message; false once the thread is to end.
bool onEvent(TamapiConnection *connection, JSONValue *message) {
  const wchar_t *name = jsonStringDef(jsonObjectGet(message, L"event"), L"");
  EventMapper found;
  // An unknown name is logged and skipped, so a service that sends further events does not end the
  // thread.
  if (!findMapper(connection->mappers, name, &found)) {
    LOG_INFO("%ls: unknown event", name);
    return true;
  }
  const EventMapper *mapper = &found;
  void *data = nullptr;
  // Events without converters, such as DEV_READY, reach the callback with null data.
  if (mapper->toBinary) {
    int32_t size = 0;
    data = mapper->toBinary(connection, jsonObjectGet(message, L"parameters"), &size);
    // Null data means failure only if the mapper has a free function. Without one it may be a
    // plain 0, as for DEV_ERROR with the number 0, and is delivered.
    if (!data && mapper->free) {
      LOG_ERROR("Failed to convert %ls event data to binary", name);
      return true;
    }
  }
  // The callback runs on the event thread, and allocated data is valid only until it returns,
  // since the next step frees it.
  connection->callback(connection->userData, connection, mapper->code, data);
  if (data && mapper->free) mapper->free(connection, data);
  // The callback has already received DEV_QUIT by the time the thread is told to end.
  return mapper->code != DEV_QUIT;
}

// Splits a cookie entry at its first '/'; each part ends at the end of the text or of its first line.
struct EntryParts {
  // The pointers lead into the entry text itself, so the parts are not terminated and must be read
  // with their lengths.
  const wchar_t *section;
  size_t sectionLength;
  const wchar_t *name;
  size_t nameLength;
  bool hasName;
};

const size_t kMaxEntryPart = 1023;

// "S/n" gives section "S" and name "n". "n" gives section "n" and no name, and "S/" likewise has
// hasName false, so allows() treats it like "S".
EntryParts split(const wchar_t *entry) {
  EntryParts parts{entry, 0, nullptr, 0, false};
  const wchar_t *slash = std::wcschr(entry, L'/');
  if (!slash) {
    parts.sectionLength = std::wcscspn(entry, L"\r\n");
    return parts;
  }
  parts.sectionLength = size_t(slash - entry);
  parts.name = slash + 1;
  parts.nameLength = std::wcscspn(parts.name, L"\r\n");
  parts.hasName = parts.nameLength != 0;
  return parts;
}

// The lengths are compared first, so "ab" does not match "abc" and wmemcmp stays within both
// texts.
bool equals(const wchar_t *part, size_t length, const wchar_t *text) {
  return std::wcslen(text) == length && std::wmemcmp(part, text, length) == 0;
}

bool allows(const wchar_t *entry, const wchar_t *section, const wchar_t *name) {
  EntryParts parts = split(entry);
  // An overlong part refuses the whole entry instead of being compared in shortened form.
  if (parts.sectionLength > kMaxEntryPart || parts.nameLength > kMaxEntryPart) return false;
  if (parts.hasName)
    return equals(parts.section, parts.sectionLength, section) &&
           (equals(parts.name, parts.nameLength, name) || equals(parts.name, parts.nameLength, L"*"));
  if (std::wcscmp(entry, L"*") == 0) return true;
  // An entry without a name part speaks only for cookies outside any section: "n" opens n when
  // section is empty, but not n in section "S".
  return !*section &&
         (equals(parts.section, parts.sectionLength, name) || equals(parts.section, parts.sectionLength, L"*"));
}

// Walks to the first difference, then accepts if both texts ended there or the pattern has a '*'
// at that place. "ab*" allows "ab" and "abc"; "ab" does not allow "abc".
bool patternAllows(const wchar_t *pattern, const wchar_t *name) {
  size_t i = 0;
  while (pattern[i] && name[i] && pattern[i] == name[i]) ++i;
  return (!pattern[i] && !name[i]) || pattern[i] == L'*';
}

}  // namespace

namespace tamapi {

int eventThread(void *argument) {
  auto *connection = static_cast<TamapiConnection *>(argument);
  // Only this thread disconnects the event tunnel; others may only cancel its reads.
  IpcConnection *tunnel = connection->event;
  for (;;) {
    JSONValue *message = ipcCommandRead(tunnel);
    // A null message ends the loop, for instance after the tunnel closes or its reads are
    // cancelled.
    if (!message) break;
    bool goOn = onEvent(connection, message);
    // Freed only after onEvent returns, because the event name and parameters point into the
    // message.
    jsonValueFree(message);
    if (!goOn) break;
  }
  // Both ways out of the loop come through here, so commands started later find no command tunnel.
  closeTunnels(connection);
  return 0;
}

}  // namespace tamapi

extern "C" {

int tamapiEventMapperRegister(Map *map, const wchar_t *name, DeviceEvent code, TamapiEventToJson toJson,
                              TamapiEventToBinary toBinary, TamapiEventFree freeFunction) {
  if (!map || !name) return 0;
  // Both converters or neither: an event that converts in one direction only is refused.
  if (!toJson != !toBinary) return 0;
  if (freeFunction && !toJson) return 0;
  std::lock_guard<std::mutex> hold(mapperLock);
  // The first registration of a name stands. Lookup and insertion share one hold of the lock, so
  // two threads cannot both add the same name.
  if (mapGet(map, name)) return 0;
  auto *mapper = new (std::nothrow) EventMapper{code, toJson, toBinary, freeFunction};
  if (!mapper) return 0;
  // Until the map has taken the mapper it is still owned here.
  if (!mapSet(map, name, mapper, nullptr)) {
    delete mapper;
    return 0;
  }
  return 1;
}

// Results are ignored: a name registered earlier keeps its mapper, and the others are still added.
void tamapiEventMapperInitialize(Map *map) {
  tamapiEventMapperRegister(map, L"DEV_CONNECTED", DEV_CONNECTED, nullptr, nullptr, nullptr);
  tamapiEventMapperRegister(map, L"DEV_READY", DEV_READY, nullptr, nullptr, nullptr);
  tamapiEventMapperRegister(map, L"DEV_DISCONNECTED", DEV_DISCONNECTED, nullptr, nullptr, nullptr);
  tamapiEventMapperRegister(map, L"DEV_UNLOCKED", DEV_UNLOCKED, unlockedToJson, unlockedToBinary, freeBinary);
  tamapiEventMapperRegister(map, L"DEV_LOCKED", DEV_LOCKED, lockedToJson, lockedToBinary, freeBinary);
  tamapiEventMapperRegister(map, L"DEV_PASSWORD_CHANGED", DEV_PASSWORD_CHANGED, passwordChangedToJson,
                            passwordChangedToBinary, freeBinary);
  // No free function for the two integer events, as their data is not allocated.
  tamapiEventMapperRegister(map, L"DEV_RESETTING", DEV_RESETTING, integerToJson, integerToBinary, nullptr);
  tamapiEventMapperRegister(map, L"DEV_ERROR", DEV_ERROR, integerToJson, integerToBinary, nullptr);
  tamapiEventMapperRegister(map, L"DEV_QUIT", DEV_QUIT, nullptr, nullptr, nullptr);
}

void tamapiEventMapperFinalize(Map *map) {
  std::lock_guard<std::mutex> hold(mapperLock);
  mapRelease(map, freeMapper);
}

// This is the connection's own map, not a copy, so a mapper registered in it applies to later
// events of the running thread.
Map *tamapiEventMappersGet(TamapiConnection *handle) { return handle ? handle->mappers : nullptr; }

// Entries can only grant: the first match decides, and a missing or empty list refuses everything.
int tamapiIsCookieAccessible(const JSONValue *privileges, const wchar_t *section, const wchar_t *name) {
  if (!section || !name) return 0;
  for (ListNode *node = jsonListDef(jsonObjectGet(privileges, L"cookies"), nullptr); node; node = node->next) {
    // Entries that are not texts are skipped.
    const wchar_t *entry = jsonStringDef(static_cast<const JSONValue *>(node->data), nullptr);
    if (entry && allows(entry, section, name)) return 1;
  }
  return 0;
}

// A null context or a null name is refused.
int tamapiIsCookieAccessibleFilter(void *context, void *name) {
  auto *filter = static_cast<const TamapiCookieFilterContext *>(context);
  return filter && tamapiIsCookieAccessible(filter->privileges, filter->section, static_cast<const wchar_t *>(name));
}

int tamapiIsCustomEventAllowed(const JSONValue *privileges, const wchar_t *event) {
  if (!event) return 0;
  const JSONValue *rule = jsonValueLocateMany(privileges, L"events.DEV_CUSTOM", 0);
  if (!rule) return 0;
  // A boolean rule decides for all custom events at once; a list is matched by patterns instead.
  if (rule->type == JSON_TYPE_BOOLEAN) return jsonBooleanDef(rule, 0) ? 1 : 0;
  for (ListNode *node = jsonListDef(rule, nullptr); node; node = node->next) {
    const wchar_t *pattern = jsonStringDef(static_cast<const JSONValue *>(node->data), nullptr);
    if (pattern && patternAllows(pattern, event)) return 1;
  }
  return 0;
}

}  // extern "C"
