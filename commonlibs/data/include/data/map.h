#pragma once
// Hash maps with wide-text keys. The map copies its keys; the values belong
// to whoever releases the map. Keys are kept in insertion order, and that is
// the order in which the JSON functions list and write an object's members.
#include <stddef.h>
#include <wchar.h>

#include "data/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Map Map;
typedef void (*MapFreeFunction)(void *value);

// A new map. bucketCount is a size hint (521 is usual). It is followed by
// key/value pairs (const wchar_t *, void *) ended by a NULL key; a repeated
// key keeps its later value. NULL when memory runs out.
DATA_API Map *mapConstruct(size_t bucketCount, ...);
// Stores value under key. The replaced value (NULL when the key is new) goes
// to *previous when previous is not NULL; it is never freed by the map.
// Non-zero on success; 0 for a NULL map or key, or when memory runs out.
DATA_API int mapSet(Map *map, const wchar_t *key, void *value, void **previous);
// The value under key, or NULL.
DATA_API void *mapGet(const Map *map, const wchar_t *key);
DATA_API size_t mapCount(const Map *map);
// Frees the map, and each value with freeFunction when it is not NULL.
DATA_API void mapRelease(Map *map, MapFreeFunction freeFunction);

#ifdef __cplusplus
}
#endif
