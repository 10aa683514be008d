#pragma once
// Signed privileges of files and application bundles.
//
// A file at <path> is signed by "<path>.sig": a detached CMS signature (DER)
// over the file's bytes whose signer carries the privileges as a signed
// attribute (IPC_PRIVILEGES_OID, a UTF-8 text holding a JSON object). A
// bundle, a folder "<name>.app" holding "bundle.json" ({"identifier",
// "executable"}) and its executable, is signed by "<name>.app.sig" the same
// way over its manifest: one line "<relative path>\t<SHA-256 in lower-case
// hex>\n" per file of the folder and its subfolders, sorted by path (bytes
// of the UTF-8 text). A bundle holding anything but folders and regular files,
// or a name with a control character, cannot be signed.
#include <openssl/types.h>
#include <stddef.h>
#include <wchar.h>

#include "common/export.h"
#include "data/json.h"

#define IPC_PRIVILEGES_OID "2.25.103746592780714903257313818996252371745"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the file or bundle at path carries a signature that chains to
// store; the signed privileges are then added to the object privileges (when
// not NULL), replacing members of equal names. flags must be 0.
COMMON_API int ipcGetPathPrivileges(const wchar_t *path, X509_STORE *store, JSONValue *privileges, int flags);
// The same for bytes already read (one read of a file serves both the check
// and its use) and the bytes of their signature.
COMMON_API int ipcGetDataPrivileges(const void *data, size_t length, const void *signature, size_t signatureLength,
                                    X509_STORE *store, JSONValue *privileges, int flags);

#ifdef __cplusplus
}
#endif
