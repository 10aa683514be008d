#pragma once
// JSON values. A value is an opaque handle whose first word is its type.
// Texts are wide. Objects hold their members in a Map (data/map.h), lists
// hold their elements in a ListNode chain (data/list.h) whose data are the
// element values. A value handed to a container (jsonObjectCreate,
// jsonListCreate, jsonObjectSet, jsonListSet) belongs to the container, and
// the caller frees only the outermost value with jsonValueFree.
//
// Parsing uses nlohmann-json underneath. Parsed input is bounded: at most
// JSON_MAX_DEPTH nested lists and objects, strings without NUL characters,
// valid UTF-8 and escapes; anything else gives NULL. A repeated member name
// keeps its last value. Writing puts members in insertion order, integral
// numbers without a fraction and other numbers in their shortest exact form;
// non-finite numbers and references are written as null.
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#include "data/export.h"
#include "data/list.h"
#include "data/map.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JSON_MAX_DEPTH 128

typedef enum JSONValueType {
  JSON_TYPE_NULL = 0,
  JSON_TYPE_NUMBER = 1,
  JSON_TYPE_BOOLEAN = 2,
  JSON_TYPE_STRING = 3,
  JSON_TYPE_LIST = 4,
  JSON_TYPE_OBJECT = 5,
  JSON_TYPE_REFERENCE = 6,  // a pointer taken from a reference map while parsing
} JSONValueType;

typedef struct JSONValue {
  int type;  // a JSONValueType; the rest of the value is private
} JSONValue;

// The one shared null value; freeing it does nothing.
DATA_API extern JSONValue jsonNullValue;
#define JSON_NULL (&jsonNullValue)

// Creating. Each gives NULL when memory runs out.
// Takes over members (NULL: an empty object); its values become the members,
// a NULL value becomes JSON_NULL. On failure the map and its values are freed.
DATA_API JSONValue *jsonObjectCreate(Map *members);
// Takes over a chain of element values (NULL: an empty list); a NULL element
// becomes JSON_NULL. On failure the chain and its values are freed.
DATA_API JSONValue *jsonListCreate(ListNode *elements);
// Copies text; NULL for a NULL text.
DATA_API JSONValue *jsonStringCreate(const wchar_t *text);
// A string holding the base64 text (RFC 4648, padded) of the bytes.
DATA_API JSONValue *jsonStringCreateFromBinary(const void *bytes, size_t length);
DATA_API JSONValue *jsonNumberCreate(double number);
DATA_API JSONValue *jsonBooleanCreate(int flag);

// Reading. A NULL value or a value of another type gives the default.
DATA_API JSONValue *jsonObjectGet(const JSONValue *object, const wchar_t *key);
// The text is owned by the value.
DATA_API const wchar_t *jsonStringDef(const JSONValue *value, const wchar_t *defaultValue);
DATA_API double jsonNumberDef(const JSONValue *value, double defaultValue);
DATA_API int jsonBooleanDef(const JSONValue *value, int defaultValue);
// The element chain, owned by the list value.
DATA_API ListNode *jsonListDef(const JSONValue *value, ListNode *defaultValue);
// The member map, owned by the object value.
DATA_API Map *jsonObjectDef(const JSONValue *value, Map *defaultValue);
DATA_API void *jsonReferenceDef(const JSONValue *value, void *defaultValue);
// The element at index, or NULL.
DATA_API JSONValue *jsonListGet(const JSONValue *list, size_t index);
// A new list of the member names in insertion order; the names belong to the
// object, the caller releases the nodes with listRelease(keys, NULL).
DATA_API ListNode *jsonObjectGetKeys(const JSONValue *object);
// The value at a dotted path such as L"events.DEV_CUSTOM": each part names a
// member of an object, or, on a list, a decimal index. NULL when any part is
// missing. flags must be 0.
DATA_API JSONValue *jsonValueLocateMany(const JSONValue *value, const wchar_t *path, int flags);

// Changing. These take over value in every case: on failure (a NULL or
// non-container target, a NULL key, an index past the end) it is freed.
// Non-zero on success; the replaced value is freed.
DATA_API int jsonObjectSet(JSONValue *object, const wchar_t *key, JSONValue *value);
// index equal to the element count appends.
DATA_API int jsonListSet(JSONValue *list, size_t index, JSONValue *value);
// Copies every member of source into target, replacing members of equal
// names. Non-zero on success; 0 leaves target with the members copied so far.
DATA_API int jsonObjectMerge(JSONValue *target, const JSONValue *source);

// Text. Parsing reads one value; only white space may follow it.
// references: NULL, or a map from names to pointers: a string value whose
// text is a name in the map becomes a reference to that map's value.
// The file is read from its current position to its end.
DATA_API JSONValue *jsonValueParseFile(FILE *file, const Map *references);
// flags must be 0.
DATA_API JSONValue *jsonValueParseWcs(const wchar_t *text, const Map *references, int flags);
// Length of the serialised text in wide characters, without terminator;
// 0 when the value cannot be written (NULL, too deep, invalid text).
// reserved must be NULL.
DATA_API size_t jsonValueSerialize(const JSONValue *value, const void *reserved);
// Writes the text and its terminator; returns its length in characters, or 0
// when it does not fit in size characters (the buffer then holds "").
DATA_API size_t jsonValueSerializeWcs(const JSONValue *value, wchar_t *buffer, size_t size);
// The same in UTF-8; sizes and the result count bytes.
DATA_API size_t jsonValueSerializeStr(const JSONValue *value, char *buffer, size_t size);

// Lifetime. NULL and JSON_NULL are ignored.
DATA_API void jsonValueFree(JSONValue *value);
// A deep copy (references are copied as references); NULL on failure.
DATA_API JSONValue *jsonValueClone(const JSONValue *value);

// Formatting. A formatter writes the text for the placeholder name (nameLength
// characters, not terminated) into buffer (size characters with terminator,
// buffer may be NULL when size is 0) and returns the text's length without
// terminator, or (size_t)-1 when it has no text for the name.
typedef size_t (*StringFormatter)(void *context, const wchar_t *name, size_t nameLength, wchar_t *buffer, size_t size);
// Formatter over a JSON object (context): strings give their text, numbers and
// booleans their JSON text, lists and objects their serialised JSON, null the
// empty text; a missing member has no text.
DATA_API size_t JSONValueFormatter(void *context, const wchar_t *name, size_t nameLength, wchar_t *buffer, size_t size);
// Copies format, replacing each "{name}" with the formatter's text; a
// placeholder without text and a "{" without a closing "}" are kept as they
// are. Writes at most size characters including the terminator (buffer may be
// NULL with size 0) and returns the characters the whole result needs,
// terminator included; 0 for a NULL format or formatter.
DATA_API size_t stringFormat(wchar_t *buffer, size_t size, const wchar_t *format, StringFormatter formatter,
                             void *context);

#ifdef __cplusplus
}
#endif
