#pragma once
// Platform paths and files. A platform path is a wide text (UTF-32 here)
// allocated by these functions and freed with pathFree; it is handed to the
// system in UTF-8.
#include <stdio.h>
#include <sys/stat.h>
#include <wchar.h>

#include "data/list.h"
#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// folder joined with name by "/" (no separator is added after an empty
// folder or one ending in "/"), then "." and extension when extension is
// neither NULL nor empty (an extension starting with "." gets no second dot).
// NULL for a NULL name or when memory runs out.
PLATFORM_API wchar_t *pathCreate(const wchar_t *folder, const wchar_t *name, const wchar_t *extension);
// The absolute form of path: relative paths are taken from the working
// folder; "." and empty parts are dropped and ".." removes the part before it
// (never above "/"). Symbolic links are not resolved. NULL on failure.
PLATFORM_API wchar_t *pathMakeAbsolute(const wchar_t *path);
PLATFORM_API void pathFree(void *path);

// What pathListFilesEx lists.
#define PATH_LIST_FOLDERS 1
#define PATH_LIST_FILES 2  // everything that is not a folder

// Makes the element for one listed entry: a new value for the list, or NULL
// to leave the entry out.
typedef void *(*PathListGenerator)(const wchar_t *folder, const wchar_t *name, void *context);
// Copy of the name, freed with pathFree.
PLATFORM_API void *listFilesFileNameGenerator(const wchar_t *folder, const wchar_t *name, void *context);
// A new list with one element per entry of folder whose name matches pattern
// (shell wildcards; NULL: "*") and whose kind is in flags, in ascending order
// of the names. Names starting with "." are listed only when the pattern
// starts with "."; "." and ".." never. Entries whose names are not valid
// UTF-8 are left out. A NULL generator means listFilesFileNameGenerator.
// An unreadable folder gives an empty list.
PLATFORM_API ListNode *pathListFilesEx(const wchar_t *folder, const wchar_t *pattern, int flags,
                                       PathListGenerator generator, void *context);

// fopen of path (the file is not inherited by programs this process starts).
PLATFORM_API FILE *pfopen(const wchar_t *path, const char *mode);
// stat of path: 0 on success, -1 with errno set.
PLATFORM_API int pstat(const wchar_t *path, struct stat *info);
// Non-zero when path names a regular file (symbolic links followed).
PLATFORM_API int pathIsFile(const wchar_t *path);
// Makes path the working folder: 0 on success, -1 with errno set.
PLATFORM_API int pchdir(const wchar_t *path);
// Reads an open file from its current position to its end into a new buffer
// (freed with free) and sets *length. NULL when the file is not a regular
// file, holds more than limit bytes, cannot be read or memory runs out.
PLATFORM_API void *fileRead(FILE *file, unsigned long long limit, size_t *length);

#ifdef __cplusplus
}
#endif
