#pragma once
// Client API of the device service: an application reaches the service that
// runs from its drive's public volume over two IPC tunnels, sends it JSON
// commands over the command tunnel and receives its device events over the
// event tunnel on a thread of the library.
//
// Choices of this library:
// - A service application is a signed file or "*.app" bundle (see
//   common/privileges.h) whose signed privileges hold "server": true; its
//   "version" privilege (a number, 0 when missing) is the protocol version
//   the commands are measured against.
// - The trust anchors come from the PEM file named by the environment
//   variable TAMAPI_CA_FILE; without it, two built-in certificates.
// - The service applications of a record are looked for in the folder that
//   holds the record's path; an application is started with the argument
//   vector {its checked path, "--gui-hidden"}, never through a shell. A
//   bundle is started through the executable its "bundle.json" names, and a
//   process running a bundle's executable is checked as that bundle.
// - Time-outs are measured on the Platform clock (monotonic); a connection
//   sweep that finds nothing waits 100 ms before the next one.
// - A remote cookie stream is opened on the tunnel the service names in the
//   reply's "result" member "tunnel", and only when the stream's server is
//   the verified service process.
#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "core/codes.h"
#include "data/json.h"
#include "data/list.h"
#include "data/map.h"
#include "streams/stream.h"

#define TAMAPI_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define TAMAPI_PATH_SIZE 1024
#define TAMAPI_DEVICE_ID_SIZE 32
#define TAMAPI_SLOTS 16

// One service found on a drive (4228 bytes).
typedef struct DeviceServiceRecord {
  wchar_t path[TAMAPI_PATH_SIZE];           // the service application
  wchar_t deviceId[TAMAPI_DEVICE_ID_SIZE];  // names the tunnels
  int version;                              // protocol version
} DeviceServiceRecord;

typedef struct TamapiConnection TamapiConnection;

// Receives the service's events on the connection's event thread; the data
// is valid only during the call. The result is not used.
typedef int (*TamapiCallback)(void *userData, TamapiConnection *handle, DeviceEvent event, void *data);

TAMAPI_API int tamapiInitialize(void);
TAMAPI_API void tamapiFinalize(void);

// A new store holding the trust anchors; NULL when they cannot be read. The
// caller frees it with X509_STORE_free.
TAMAPI_API X509_STORE *tamapiGetCACertificates(void);

// Fills up to size / sizeof(DeviceServiceRecord) records, one per volume
// holding a signed service, and returns their count; -2 for records with a
// size of 0 or one that is not a multiple of the record size; 0 for NULL
// records.
TAMAPI_API int tamapiDevicesList(DeviceServiceRecord *records, size_t size);

// Connects to the service of record (NULL: the service this program runs
// from), starting it when none runs and timeout (milliseconds) is not 0.
// DE_OK with *handle set; DE_INVALID_ARGUMENT (no callback or handle, no
// service for this program), DE_ERROR (own path unknown, peer not a signed
// service), DE_NOT_FOUND (no live service, none started), DE_DISCONNECTED
// (tunnels of two processes, closed before the greeting), DE_ACCESS_DENIED
// (not authenticated), DE_RESOURCE_BUSY (time-out).
TAMAPI_API DeviceError tamapiDeviceConnect(const DeviceServiceRecord *record, TamapiConnection **handle,
                                           TamapiCallback callback, void *userData, uint32_t timeout);
// Ends the connection and frees the handle once its event thread has ended.
// Must not be called from the callback.
TAMAPI_API DeviceError tamapiDeviceDisconnect(TamapiConnection *handle);

// Writes "<device id>c<slot in hexadecimal>" (command non-zero) or
// "<device id>e<slot>"; non-zero when it fits in size wide characters.
TAMAPI_API int tamapiMakeTunnelName(const wchar_t *deviceId, wchar_t *buffer, size_t size, int command, int slot);

// Sends request ({"action", "parameters"}), reads the reply, merges its
// members into request and returns the code its "error" names (DE_OK
// without one); DE_DISCONNECTED without a reply. The request stays the
// caller's.
TAMAPI_API DeviceError tamapiCommandSend(TamapiConnection *handle, JSONValue *request);

// Commands. Text results: *length is the buffer's size in characters; when
// the text and its terminator do not fit, *length becomes the text's length
// + 1 and the result is DE_BUFFER_TOO_SMALL. Binary results: *length is the
// buffer's size in bytes and becomes the count written; when they do not
// fit, *length becomes the base64 text's length + 1 and the result is
// DE_BUFFER_TOO_SMALL. Lists are new lists of wide texts: release them with
// listRelease(list, free). Outputs are written only on success.
TAMAPI_API DeviceError tamapiGetSerial(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiGetStatus(TamapiConnection *handle, DeviceStatus *status);
TAMAPI_API DeviceError tamapiGetInvalidAttempts(TamapiConnection *handle, uint32_t *used, uint32_t *total);
TAMAPI_API DeviceError tamapiGetPublicPath(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiGetProtectedPath(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiPasswordHash(TamapiConnection *handle, const wchar_t *password, uint8_t *hash,
                                          uint32_t *length);
TAMAPI_API DeviceError tamapiLogin(TamapiConnection *handle, const wchar_t *password, int flags);
TAMAPI_API DeviceError tamapiLoginHash(TamapiConnection *handle, const uint8_t *hash, uint32_t length, int flags);
TAMAPI_API DeviceError tamapiLogout(TamapiConnection *handle, int flags);
TAMAPI_API DeviceError tamapiChangePassword(TamapiConnection *handle, const uint8_t *oldHash, uint32_t oldLength,
                                            const wchar_t *newPassword, const wchar_t *hint, int flags);
TAMAPI_API DeviceError tamapiCookiesListSections(TamapiConnection *handle, ListNode **list);
TAMAPI_API DeviceError tamapiCookiesList(TamapiConnection *handle, const wchar_t *section, ListNode **list);
TAMAPI_API DeviceError tamapiCookiesFlush(TamapiConnection *handle);
TAMAPI_API DeviceError tamapiCookieRead(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                        wchar_t *buffer, uint32_t *length, int isProtected);
TAMAPI_API DeviceError tamapiCookieWrite(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                         const wchar_t *value, int isProtected);
TAMAPI_API DeviceError tamapiCookieDelete(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                          int isProtected);
TAMAPI_API DeviceError tamapiGetProductName(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiGetHardwareName(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiGetHardwareID(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
TAMAPI_API DeviceError tamapiCookieReadBinary(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                              uint8_t *buffer, uint32_t *length, int isProtected);
TAMAPI_API DeviceError tamapiCookieWriteBinary(TamapiConnection *handle, const wchar_t *section, const wchar_t *name,
                                               const uint8_t *data, uint32_t length, int isProtected);
TAMAPI_API DeviceError tamapiGetHint(TamapiConnection *handle, wchar_t *buffer, uint32_t *length);
// *stream is NULL when the command fails, when nobody serves the named
// tunnel or when its server is not the service process.
TAMAPI_API DeviceError tamapiCookieStreamOpen(TamapiConnection *handle, Stream **stream, const wchar_t *name,
                                              uint32_t size);
TAMAPI_API DeviceError tamapiCookieStreamDelete(TamapiConnection *handle, const wchar_t *name);
TAMAPI_API DeviceError tamapiCookieStreamSizeGetMax(TamapiConnection *handle, uint32_t *size);
TAMAPI_API DeviceError tamapiMayWrite(TamapiConnection *handle);
TAMAPI_API DeviceError tamapiSetWriteProtection(TamapiConnection *handle, int on);
TAMAPI_API DeviceError tamapiMayReset(TamapiConnection *handle);
TAMAPI_API DeviceError tamapiReset(TamapiConnection *handle);
TAMAPI_API DeviceError tamapiDisable(TamapiConnection *handle);

// List mappers: the JSON value text parses to, or a JSON string of text when
// it is not JSON; a new wide text (free it with free) of a string value, or
// the serialised JSON of any other value.
TAMAPI_API JSONValue *jsonDataMapper(void *context, const wchar_t *text);
TAMAPI_API wchar_t *jsonDataUnmapper(void *context, const JSONValue *value);

// Event mappers. The converters get the connection (or whatever the caller
// passes) as context. size -1: not known.
typedef JSONValue *(*TamapiEventToJson)(void *context, const void *data, int32_t size);
typedef void *(*TamapiEventToBinary)(void *context, const JSONValue *parameters, int32_t *size);
typedef void (*TamapiEventFree)(void *context, void *data);

typedef struct EventMapper {
  DeviceEvent code;
  TamapiEventToJson toJson;
  TamapiEventToBinary toBinary;
  TamapiEventFree free;
} EventMapper;

// map: a Map (data/map.h) of EventMapper values keyed by event name. 1 when
// added; 0 for a NULL map or name, one converter without the other, a free
// function without converters, or a name already registered.
TAMAPI_API int tamapiEventMapperRegister(Map *map, const wchar_t *name, DeviceEvent code, TamapiEventToJson toJson,
                                         TamapiEventToBinary toBinary, TamapiEventFree freeFunction);
// Registers the nine standard mappers, DEV_CONNECTED (0) to DEV_QUIT (8).
TAMAPI_API void tamapiEventMapperInitialize(Map *map);
// Frees the map and its mappers; NULL is ignored.
TAMAPI_API void tamapiEventMapperFinalize(Map *map);
// The connection's mappers; NULL for NULL.
TAMAPI_API Map *tamapiEventMappersGet(TamapiConnection *handle);

// Access rules over a client application's signed privileges.
TAMAPI_API int tamapiIsCookieAccessible(const JSONValue *privileges, const wchar_t *section, const wchar_t *name);
typedef struct TamapiCookieFilterContext {
  const JSONValue *privileges;
  const wchar_t *section;
} TamapiCookieFilterContext;
// A ListFilter over cookie names (wide texts) with a TamapiCookieFilterContext.
TAMAPI_API int tamapiIsCookieAccessibleFilter(void *context, void *name);
TAMAPI_API int tamapiIsCustomEventAllowed(const JSONValue *privileges, const wchar_t *event);

#ifdef __cplusplus
}
#endif
