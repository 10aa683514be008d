// The command functions: one request {"action", "parameters"} and one reply each.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/base64.h"
#include "internal.h"
#include "logging/logging.h"
#include "streams/ipcstream.h"

namespace {

// One request under construction; it owns its parameters and, after the exchange, the reply's members.
class Request {
 public:
  // Once "parameters" is stored, request_ owns that object and parameters_ is just a borrowed
  // pointer through which the setters add members. The destructor therefore frees request_ alone.
  explicit Request(const wchar_t *action)
      : request_(jsonObjectCreate(nullptr)), parameters_(jsonObjectCreate(nullptr)) {
    ok_ = request_ && parameters_ && jsonObjectSet(request_, L"action", jsonStringCreate(action));
    if (ok_) {
      ok_ = jsonObjectSet(request_, L"parameters", parameters_) != 0;
    } else {
      jsonValueFree(parameters_);
    }
  }
  ~Request() { jsonValueFree(request_); }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  // A null value is sent as an empty string, so callers can pass on optional texts such as a hint
  // unchecked.
  Request &text(const wchar_t *key, const wchar_t *value) { return set(key, jsonStringCreate(value ? value : L"")); }
  Request &number(const wchar_t *key, double value) { return set(key, jsonNumberCreate(value)); }
  Request &boolean(const wchar_t *key, int value) { return set(key, jsonBooleanCreate(value != 0)); }
  Request &binary(const wchar_t *key, const uint8_t *bytes, uint32_t length) {
    return set(key, jsonStringCreateFromBinary(bytes, length));
  }

  // A request that could not be built is not sent. The reply's members land in request_ itself,
  // which is why result() looks there; its pointers are borrowed and must be copied out before the
  // Request is destroyed.
  DeviceError send(TamapiConnection *handle) {
    if (!ok_) return DE_ERROR;
    return tamapiCommandSend(handle, request_);
  }
  // A member of the reply's "result" object.
  const JSONValue *result(const wchar_t *key) const { return jsonObjectGet(jsonObjectGet(request_, L"result"), key); }

 private:
  // A value that could not be created or stored clears ok_. The setters return the Request for
  // chaining and report nothing themselves; the failure surfaces as DE_ERROR from send.
  Request &set(const wchar_t *key, JSONValue *value) {
    if (!value || !jsonObjectSet(parameters_, key, value)) ok_ = false;
    return *this;
  }

  JSONValue *request_;
  JSONValue *parameters_;
  bool ok_ = false;
};

// The frame of every command: a handle with a command tunnel, at the command's version, and usable
// arguments.
DeviceError frame(TamapiConnection *handle, int minimumVersion, bool argumentsUsable = true) {
  if (!handle) return DE_INVALID_ARGUMENT;
  {
    // The command tunnel is tested under the same lock that tamapiDeviceDisconnect takes to cancel
    // reads. The inner block ends the hold before the request is sent.
    std::lock_guard<std::mutex> hold(handle->state);
    if (!handle->command) return DE_INVALID_ARGUMENT;
  }
  // The version is judged before the arguments, so a service that is too old gives
  // DE_UNSUPPORTED_VERSION even when the arguments are bad too.
  if (handle->record.version < minimumVersion) return DE_UNSUPPORTED_VERSION;
  return argumentsUsable ? DE_OK : DE_INVALID_ARGUMENT;
}

// Anything that does not fit a uint32_t becomes 0 rather than the nearest limit, because the cast
// would be undefined for it: 3.9 gives 3, while -1 and 4294967296 give 0.
uint32_t word(const JSONValue *value) {
  double number = jsonNumberDef(value, 0);
  if (!std::isfinite(number) || number < 0 || number > double(UINT32_MAX)) return 0;
  return uint32_t(number);
}

// *length counts wide characters including the terminator. For the text "abc" a capacity of 3
// fails and *length becomes 4; a retry with 4 succeeds. On success *length keeps the caller's
// capacity.
DeviceError copyText(const JSONValue *value, wchar_t *buffer, uint32_t *length) {
  const wchar_t *text = jsonStringDef(value, nullptr);
  if (!text) return DE_ERROR;
  size_t needed = std::wcslen(text) + 1;
  if (needed > *length) {
    *length = needed > UINT32_MAX ? UINT32_MAX : uint32_t(needed);
    return DE_BUFFER_TOO_SMALL;
  }
  std::wmemcpy(buffer, text, needed);
  return DE_OK;
}

// Here *length counts bytes. On success it receives the exact number decoded, unlike in copyText.
DeviceError copyBinary(const JSONValue *value, uint8_t *buffer, uint32_t *length) {
  const wchar_t *text = jsonStringDef(value, nullptr);
  // -1 stands for a missing or non-string member, so it shares the error path with text whose
  // decoded size is negative.
  long size = text ? base64DecodedSize(text) : -1;
  if (size < 0) return DE_ERROR;
  // The size reported back is the length of the encoded text plus one, an upper bound for the
  // decoded bytes. 32 bytes arrive as 44 padded Base64 characters: a capacity of 16 fails and
  // reports 45, and a retry with 45 succeeds and sets *length to 32. A null buffer asks for the
  // size whatever the capacity.
  if (uint64_t(size) > *length || (!buffer && size > 0)) {
    size_t needed = std::wcslen(text) + 1;
    *length = needed > UINT32_MAX ? UINT32_MAX : uint32_t(needed);
    return DE_BUFFER_TOO_SMALL;
  }
  long written = base64Decode(text, buffer, *length);
  if (written < 0) return DE_ERROR;
  *length = uint32_t(written);
  return DE_OK;
}

// *list is assigned only after the whole reply has been converted, so a failure leaves the
// caller's pointer as it was. An empty reply list gives DE_OK with a null *list. The strings come
// from malloc, and the caller must release them with free.
DeviceError copyList(const JSONValue *value, ListNode **list) {
  if (!value || value->type != JSON_TYPE_LIST) return DE_ERROR;
  ListNode *out = nullptr;
  for (ListNode *node = jsonListDef(value, nullptr); node; node = node->next) {
    wchar_t *text = jsonDataUnmapper(nullptr, static_cast<const JSONValue *>(node->data));
    // An append that fails shows only in an unchanged count, so the count is compared before and
    // after. In that case text belongs to no node and has to be freed separately from the list.
    size_t before = listCount(out);
    if (text) out = listAppend(out, text);
    if (!text || listCount(out) == before) {
      std::free(text);
      listRelease(out, std::free);
      return DE_ERROR;
    }
  }
  *list = out;
  return DE_OK;
}

// A command with a text result.
DeviceError textCommand(TamapiConnection *handle, int version, const wchar_t *action, const wchar_t *member,
                        wchar_t *buffer, uint32_t *length) {
  // length is tested before *length is read. A null buffer is accepted only with a capacity of 0,
  // the way to ask for the size: copyText needs at least 1, so it answers DE_BUFFER_TOO_SMALL
  // before it touches the buffer.
  DeviceError code = frame(handle, version, length && (buffer || !*length));
  if (code != DE_OK) return code;
  Request request(action);
  code = request.send(handle);
  return code == DE_OK ? copyText(request.result(member), buffer, length) : code;
}

// A command without parameters and results.
DeviceError plainCommand(TamapiConnection *handle, int version, const wchar_t *action) {
  // The outcome is the returned code alone; nothing is read from the reply here.
  DeviceError code = frame(handle, version);
  if (code != DE_OK) return code;
  Request request(action);
  return request.send(handle);
}

// The parameters every cookie command has, after the frame.
DeviceError cookieCommand(TamapiConnection *handle, const wchar_t *section, const wchar_t *name, int isProtected,
                          Request &request) {
  // The caller owns the Request and passes it by reference, so it can read the result afterwards.
  // Any further parameter, such as a value to write, must be added before this call because it
  // sends.
  request.text(L"section", section).text(L"name", name).boolean(L"isProtected", isProtected);
  return request.send(handle);
}

}  // namespace

extern "C" {

// Text the parser accepts becomes the parsed value and all other text becomes a JSON string, so
// malformed JSON is no error here. The caller owns the result.
JSONValue *jsonDataMapper(void *, const wchar_t *text) {
  if (!text) return nullptr;
  JSONValue *value = jsonValueParseWcs(text, nullptr, 0);
  return value ? value : jsonStringCreate(text);
}

// The result comes from malloc and is released with free, as copyList does. A JSON string is
// returned as its bare characters, without quotes or escapes; other values are returned as JSON
// text.
wchar_t *jsonDataUnmapper(void *, const JSONValue *value) {
  if (!value) return nullptr;
  if (const wchar_t *text = jsonStringDef(value, nullptr)) {
    size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto *copy = static_cast<wchar_t *>(std::malloc(size));
    // size is in bytes and covers the terminator: "abc" takes 4 wide characters, which is 16 bytes
    // where wchar_t has four.
    if (copy) std::memcpy(copy, text, size);
    return copy;
  }
  // The first pass only measures and the second writes. Their counts must agree, otherwise the
  // text is dropped instead of being returned cut short.
  size_t length = jsonValueSerialize(value, nullptr);
  if (length == 0) return nullptr;
  auto *text = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (text && jsonValueSerializeWcs(value, text, length + 1) != length) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// Version 0 admits every service, since versionOf yields no negative version. The text getters
// below differ only in minimum version, action and result member.
DeviceError tamapiGetSerial(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 0, L"GetSerial", L"serial", buffer, length);
}

DeviceError tamapiGetStatus(TamapiConnection *handle, DeviceStatus *status) {
  DeviceError code = frame(handle, 0);
  if (code != DE_OK) return code;
  Request request(L"GetStatus");
  code = request.send(handle);
  // A missing status member is converted as an empty string. status may be null, and the exchange
  // still takes place.
  if (code == DE_OK && status) *status = wtost(jsonStringDef(request.result(L"status"), L""));
  return code;
}

DeviceError tamapiGetInvalidAttempts(TamapiConnection *handle, uint32_t *used, uint32_t *total) {
  DeviceError code = frame(handle, 0);
  if (code != DE_OK) return code;
  Request request(L"GetInvalidAttempts");
  code = request.send(handle);
  if (code == DE_OK) {
    // Either output may be null. A counter missing from the reply reads as 0, and after a failed
    // exchange neither output is written.
    if (used) *used = word(request.result(L"used"));
    if (total) *total = word(request.result(L"total"));
  }
  return code;
}

DeviceError tamapiGetPublicPath(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 0, L"GetPublicPath", L"path", buffer, length);
}

DeviceError tamapiGetProtectedPath(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 0, L"GetProtectedPath", L"path", buffer, length);
}

DeviceError tamapiPasswordHash(TamapiConnection *handle, const wchar_t *password, uint8_t *hash, uint32_t *length) {
  // hash may be null even with a non-zero *length, because copyBinary then reports a size instead
  // of writing.
  DeviceError code = frame(handle, 0, password && length);
  if (code != DE_OK) return code;
  Request request(L"PasswordHash");
  code = request.text(L"password", password).send(handle);
  return code == DE_OK ? copyBinary(request.result(L"hash"), hash, length) : code;
}

DeviceError tamapiLogin(TamapiConnection *handle, const wchar_t *password, int flags) {
  // Null is refused here because text() would otherwise turn it into an empty password; an empty
  // string from the caller is passed on.
  DeviceError code = frame(handle, 0, password != nullptr);
  if (code != DE_OK) return code;
  Request request(L"Login");
  return request.text(L"password", password).number(L"flags", flags).send(handle);
}

DeviceError tamapiLoginHash(TamapiConnection *handle, const uint8_t *hash, uint32_t length, int flags) {
  // A null hash is allowed only with length 0, so binary() is not given a null pointer with bytes
  // to read.
  DeviceError code = frame(handle, 0, hash || !length);
  if (code != DE_OK) return code;
  Request request(L"LoginHash");
  return request.binary(L"hash", hash, length).number(L"flags", flags).send(handle);
}

DeviceError tamapiLogout(TamapiConnection *handle, int flags) {
  DeviceError code = frame(handle, 0);
  if (code != DE_OK) return code;
  Request request(L"Logout");
  return request.number(L"flags", flags).send(handle);
}

DeviceError tamapiChangePassword(TamapiConnection *handle, const uint8_t *oldHash, uint32_t oldLength,
                                 const wchar_t *newPassword, const wchar_t *hint, int flags) {
  // The old hash may be empty, but the new password must be present. hint is left out of the test
  // since null is sent as an empty hint.
  DeviceError code = frame(handle, 0, (oldHash || !oldLength) && newPassword);
  if (code != DE_OK) return code;
  Request request(L"ChangePassword");
  return request.binary(L"oldHash", oldHash, oldLength)
      .text(L"newPassword", newPassword)
      .text(L"hint", hint)
      .number(L"flags", flags)
      .send(handle);
}

DeviceError tamapiCookiesListSections(TamapiConnection *handle, ListNode **list) {
  DeviceError code = frame(handle, 0, list != nullptr);
  if (code != DE_OK) return code;
  Request request(L"CookiesListSections");
  code = request.send(handle);
  return code == DE_OK ? copyList(request.result(L"names"), list) : code;
}

DeviceError tamapiCookiesList(TamapiConnection *handle, const wchar_t *section, ListNode **list) {
  DeviceError code = frame(handle, 0, list != nullptr);
  if (code != DE_OK) return code;
  Request request(L"CookiesList");
  // A null section is sent as an empty one and is not refused here.
  code = request.text(L"section", section).send(handle);
  return code == DE_OK ? copyList(request.result(L"names"), list) : code;
}

DeviceError tamapiCookiesFlush(TamapiConnection *handle) { return plainCommand(handle, 0, L"CookiesFlush"); }

DeviceError tamapiCookieRead(TamapiConnection *handle, const wchar_t *section, const wchar_t *name, wchar_t *buffer,
                             uint32_t *length, int isProtected) {
  // The same buffer rule as in textCommand, which cannot serve here because it sends no
  // parameters.
  DeviceError code = frame(handle, 0, length && (buffer || !*length));
  if (code != DE_OK) return code;
  Request request(L"CookieRead");
  code = cookieCommand(handle, section, name, isProtected, request);
  return code == DE_OK ? copyText(request.result(L"value"), buffer, length) : code;
}

DeviceError tamapiCookieWrite(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                              const wchar_t *value, int isProtected) {
  DeviceError code = frame(handle, 0);
  if (code != DE_OK) return code;
  Request request(L"CookieWrite");
  // The value goes in first because cookieCommand sends the request. A null value is written as an
  // empty string.
  request.text(L"value", value);
  return cookieCommand(handle, section, name, isProtected, request);
}

DeviceError tamapiCookieDelete(TamapiConnection *handle, const wchar_t *section, const wchar_t *name, int isProtected) {
  DeviceError code = frame(handle, 0);
  if (code != DE_OK) return code;
  Request request(L"CookieDelete");
  return cookieCommand(handle, section, name, isProtected, request);
}

// The commands from here on raise the minimum version, and frame turns an older service away
// before a request is built.
DeviceError tamapiGetProductName(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 1, L"GetProductName", L"name", buffer, length);
}

DeviceError tamapiGetHardwareName(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 1, L"GetHardwareName", L"name", buffer, length);
}

DeviceError tamapiGetHardwareID(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 1, L"GetHardwareID", L"id", buffer, length);
}

DeviceError tamapiCookieReadBinary(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                   uint8_t *buffer, uint32_t *length, int isProtected) {
  // Only length is required: copyBinary deals with a null buffer, so the buffer test of
  // tamapiCookieRead is not needed.
  DeviceError code = frame(handle, 1, length != nullptr);
  if (code != DE_OK) return code;
  Request request(L"CookieReadBinary");
  code = cookieCommand(handle, section, name, isProtected, request);
  return code == DE_OK ? copyBinary(request.result(L"value"), buffer, length) : code;
}

DeviceError tamapiCookieWriteBinary(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                    const uint8_t *data, uint32_t length, int isProtected) {
  DeviceError code = frame(handle, 1, data || !length);
  if (code != DE_OK) return code;
  Request request(L"CookieWriteBinary");
  request.binary(L"value", data, length);
  return cookieCommand(handle, section, name, isProtected, request);
}

DeviceError tamapiGetHint(TamapiConnection *handle, wchar_t *buffer, uint32_t *length) {
  return textCommand(handle, 2, L"GetHint", L"hint", buffer, length);
}

// The service answers with the name of a separate tunnel, and the stream is opened on that.
// *stream is null when the reply names no tunnel, the tunnel cannot be opened, or another process
// serves it.
DeviceError tamapiCookieStreamOpen(TamapiConnection *handle, Stream **stream, const wchar_t *name, uint32_t size) {
  DeviceError code = frame(handle, 2, stream != nullptr);
  if (code != DE_OK) return code;
  Request request(L"CookieStreamOpen");
  code = request.text(L"name", name).number(L"size", size).send(handle);
  if (code != DE_OK) return code;
  Stream *opened = nullptr;
  const wchar_t *tunnel = jsonStringDef(request.result(L"tunnel"), nullptr);
  if (tunnel && *tunnel) opened = ipcstreamOpen(tunnel);
  // servicePid was recorded when the service was checked at connection. A tunnel name alone does
  // not prove who listens on it, so the process at the other end must be that same one.
  if (opened && ipcstreamGetPeerPID(opened) != handle->servicePid) {
    LOG_ERROR("The cookie stream is not served by the service");
    opened->Close(opened);
    opened = nullptr;
  }
  *stream = opened;
  return code;
}

// A stream is addressed by name alone, without the section and isProtected parameters of the other
// cookies.
DeviceError tamapiCookieStreamDelete(TamapiConnection *handle, const wchar_t *name) {
  DeviceError code = frame(handle, 2);
  if (code != DE_OK) return code;
  Request request(L"CookieStreamDelete");
  return request.text(L"name", name).send(handle);
}

DeviceError tamapiCookieStreamSizeGetMax(TamapiConnection *handle, uint32_t *size) {
  DeviceError code = frame(handle, 2);
  if (code != DE_OK) return code;
  Request request(L"CookieStreamSizeGetMax");
  code = request.send(handle);
  if (code == DE_OK && size) *size = word(request.result(L"size"));
  return code;
}

// The service's answer is the returned code itself, so DE_OK stands for yes; tamapiMayReset works
// the same way.
DeviceError tamapiMayWrite(TamapiConnection *handle) { return plainCommand(handle, 2, L"MayWrite"); }

DeviceError tamapiSetWriteProtection(TamapiConnection *handle, int on) {
  DeviceError code = frame(handle, 2);
  if (code != DE_OK) return code;
  Request request(L"SetWriteProtection");
  // on is sent as a number, so values other than 0 and 1 are not reduced to a boolean as
  // isProtected is.
  return request.number(L"isWriteProtected", on).send(handle);
}

DeviceError tamapiMayReset(TamapiConnection *handle) { return plainCommand(handle, 2, L"MayReset"); }

DeviceError tamapiReset(TamapiConnection *handle) { return plainCommand(handle, 2, L"Reset"); }

// This command has the highest minimum version here: a service at version 2 accepts tamapiReset
// but gives DE_UNSUPPORTED_VERSION for this one.
DeviceError tamapiDisable(TamapiConnection *handle) { return plainCommand(handle, 3, L"Disable"); }

}  // extern "C"
