// Handles of the sharing stand-in, shared by its source files.
#pragma once

#include "winshare/winshare.h"

namespace winsh::detail {

struct Object {
  enum Kind { Event, File, Folder, Snapshot } kind;
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
};

// Registers a new object and hands out its handle.
HANDLE add(Object* object);
// The live object behind a handle when it is of the kind, else nullptr.
Object* find(HANDLE handle, Object::Kind kind);
// Takes the object out of the table (nullptr when it is not live).
Object* take(HANDLE handle);
void setLastError(DWORD error);
BOOL fail(DWORD error);
// Folder handles: opening (FILE_FLAG_BACKUP_SEMANTICS) and closing.
HANDLE openFolder(const std::string& path, DWORD& error);
void closeFolder(Object* folder);
void closeEvent(Object* event);
void closeSnapshot(Object* snapshot);

}  // namespace winsh::detail
