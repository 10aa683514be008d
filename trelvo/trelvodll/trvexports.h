// The exported functions of the sharing library.
#pragma once

#include <wchar.h>

#include "trvapi.h"

// Default visibility keeps a symbol in the library's dynamic symbol table even when the build uses
// -fvisibility=hidden. A function declared below without this macro would then still link inside
// the library but could not be found by programs that load it.
#define TRV_EXPORT __attribute__((visibility("default")))

extern "C" {

// Library lifecycle and utilities.
TRV_EXPORT TrelvoError trvAPIInitialize(void);
TRV_EXPORT void trvAPIFinalize(void);
// C linkage exports the literal name, so this and trvAPIFinalize are two separate symbols.
// Renaming either breaks callers that look it up by name, and a changed parameter list still links
// without an error.
TRV_EXPORT void __trvAPIFinalize(void);
TRV_EXPORT void __SetupMiniDump(void);
TRV_EXPORT TrelvoError trvFree(void* handle);
TRV_EXPORT TrelvoError trvSetLogLevel(int level, const wchar_t* folder);
TRV_EXPORT TrelvoError trvSetFlags(int flags);
TRV_EXPORT const wchar_t* trvGetText(int code);
TRV_EXPORT TrelvoHandle trvIsObjectHandle(void* value);
TRV_EXPORT bool trvIsObjectHandleSame(void* a, void* b);
TRV_EXPORT TrelvoError trvGUIDCreate(const wchar_t* text, TrelvoGUID** out);
TRV_EXPORT const wchar_t* trvGUIDStringGet(TrelvoGUID* guid);
// Hands the GUID back directly, so there is no TrelvoError to tell a caller why it failed, unlike
// trvGUIDCreate, which returns a status and passes the GUID through out.
TRV_EXPORT TrelvoGUID* trvHashStringToGuid(const wchar_t* text);
TRV_EXPORT TrelvoError __trvTestVersion(int version);
TRV_EXPORT const wchar_t* trvServerHostGet(TrelvoServer* server);
// The port is a signed int here but an unsigned int in trvServerOpen, so comparing the two mixes
// signedness.
TRV_EXPORT int trvServerPortGet(TrelvoServer* server);
TRV_EXPORT const wchar_t* trvServerDeviceIDGet(TrelvoServer* server);
// Why the last trvServerOpen of the server failed, when the library knows it: TVE_NOT_FOUND, a trust anchor
// (TRELVO_TRUST_ANCHOR) that cannot be loaded; TVE_ACCESS_DENIED, a server certificate that does not verify
// against it. Empty otherwise.
TRV_EXPORT const wchar_t* trvServerLastErrorGet(TrelvoServer* server);

// Servers.
TRV_EXPORT TrelvoError trvServerOpen(const wchar_t* address, unsigned int port, const wchar_t* deviceId,
                                     TrelvoServer** out);
// Yields the GUID of the account and not an open account. trvAccountOpen takes that GUID to get a
// TrelvoAccount; a caller that has just the name can ask trvServerAccountLocate for the GUID.
TRV_EXPORT TrelvoError trvServerAccountCreate(TrelvoServer* server, const wchar_t* name, const wchar_t* password,
                                              TrelvoGUID** out);
TRV_EXPORT TrelvoError trvAccountOpen(TrelvoServer* server, TrelvoGUID* account, const wchar_t* password,
                                      TrelvoAccountNotification callback, void* context, TrelvoAccount** out);
TRV_EXPORT TrelvoError trvServerAccountLocate(TrelvoServer* server, const wchar_t* name, TrelvoGUID** out);
// Works from the two GUIDs without a TrelvoShare or a key, so a share can be described before
// trvShareOpen.
TRV_EXPORT TrelvoError trvServerShareDescribe(TrelvoServer* server, TrelvoGUID* owner, TrelvoGUID* share,
                                              const wchar_t** name, const wchar_t** description, TrelvoShareType* type,
                                              time_t* expiry);
TRV_EXPORT TrelvoError trvShareOpen(TrelvoServer* server, TrelvoGUID* owner, TrelvoGUID* share,
                                    const TrelvoShareKey* key, TrelvoShareNotification callback, void* context,
                                    TrelvoShare** out);
// One key goes in through keyIn and another comes out through keyOut, for which the caller
// provides the storage; trvShareInvitationCreate has a similar pair.
TRV_EXPORT TrelvoError trvShareInvitationAccept(TrelvoServer* server, TrelvoGUID* invitation,
                                                const TrelvoShareKey* keyIn, TrelvoShareKey* keyOut);

// Accounts.
TRV_EXPORT TrelvoServer* trvAccountServerGet(TrelvoAccount* account);
TRV_EXPORT TrelvoGUID* trvAccountGUIDGet(TrelvoAccount* account);
TRV_EXPORT const wchar_t* trvAccountEMailGet(TrelvoAccount* account);
TRV_EXPORT TrelvoError trvAccountEMailSet(TrelvoAccount* account, const wchar_t* name);
TRV_EXPORT TrelvoError trvAccountDelete(TrelvoAccount* account);
// As with account creation, the result is a GUID. To work with the share through a TrelvoShare,
// pass the owner and share GUIDs to trvShareOpen.
TRV_EXPORT TrelvoError trvAccountShareCreate(TrelvoAccount* account, const wchar_t* name, const wchar_t* description,
                                             TrelvoShareType type, int active, time_t expiry, const TrelvoShareKey* key,
                                             TrelvoGUID** out);
TRV_EXPORT TrelvoError trvAccountShareDelete(TrelvoAccount* account, TrelvoGUID* share);
TRV_EXPORT TrelvoError trvAccountShareClone(TrelvoAccount* account, TrelvoGUID* owner, TrelvoGUID* share,
                                            const TrelvoShareKey* key, const wchar_t* name, const wchar_t* description,
                                            TrelvoGUID** out);
TRV_EXPORT TrelvoError trvAccountShareNodeCreate(TrelvoAccount* account, TrelvoGUID* share, const wchar_t* deviceId,
                                                 const wchar_t* text);
TRV_EXPORT TrelvoError trvAccountShareNodeDelete(TrelvoAccount* account, const TrelvoGUID* owner,
                                                 const TrelvoGUID* share, const wchar_t* deviceId);
// Takes a text where trvAccountShareNodeDelete takes a device ID. Both are const wchar_t*, so the
// compiler will not notice if one is passed for the other.
TRV_EXPORT TrelvoError trvAccountShareNodeDeleteAll(TrelvoAccount* account, const TrelvoGUID* owner,
                                                    const TrelvoGUID* share, const wchar_t* text);

// Shares.
TRV_EXPORT TrelvoError trvShareInvitationCreate(TrelvoShare* share, const TrelvoShareKey* key, time_t expiry,
                                                unsigned int attempts, const wchar_t* receiver, TrelvoGUID** invitation,
                                                TrelvoShareKey* keyOut);
TRV_EXPORT TrelvoGUID* trvShareGUIDGet(TrelvoShare* share);
TRV_EXPORT TrelvoGUID* trvShareOwnerGUIDGet(TrelvoShare* share);
TRV_EXPORT const wchar_t* trvShareNameGet(TrelvoShare* share);
TRV_EXPORT const wchar_t* trvShareDescriptionGet(TrelvoShare* share);
TRV_EXPORT TrelvoError trvShareDescriptionSet(TrelvoShare* share, const wchar_t* text);
TRV_EXPORT TrelvoShareType trvShareTypeGet(TrelvoShare* share);
TRV_EXPORT TrelvoError trvShareTypeSet(TrelvoShare* share, TrelvoShareType type);
TRV_EXPORT TrelvoError trvShareTypeSetNode(TrelvoShare* share, const wchar_t* deviceId, int master);
TRV_EXPORT int trvShareStateGet(TrelvoShare* share);
TRV_EXPORT TrelvoError trvShareStateSet(TrelvoShare* share, int state);
TRV_EXPORT time_t trvShareExpiryGet(TrelvoShare* share);
TRV_EXPORT TrelvoError trvShareExpirySet(TrelvoShare* share, time_t expiry);
TRV_EXPORT const char* trvShareSyncPathGet(TrelvoShare* share);
// The sync folder is a narrow string, while trvSetLogLevel takes its folder as wchar_t.
TRV_EXPORT TrelvoError trvShareSyncStart(TrelvoShare* share, const char* folder);
// Needs no TrelvoShare: the owner and share GUIDs and the key bytes stand in for it. The key comes
// as a bare pointer without a length, so the compiler cannot check its size.
TRV_EXPORT TrelvoError trvShareSyncStartLocal(const TrelvoGUID* owner, const TrelvoGUID* share,
                                              const unsigned char* key, const char* folder);
TRV_EXPORT TrelvoError trvShareSyncStop(TrelvoShare* share);
TRV_EXPORT TrelvoError trvShareSetRule(TrelvoShare* share, int kind, const wchar_t* text);
TRV_EXPORT TrelvoError trvShareSetExtensionRule(TrelvoShare* share, const wchar_t* extension);
TRV_EXPORT TrelvoError trvShareClearAllRules(TrelvoShare* share);
}
