/*
 * Keeps JSON values as a tree of tagged structs and converts that tree from and to text. Reading
 * goes through nlohmann's SAX events, which Builder turns straight into nodes; writing copies the
 * tree into an ordered_json, dumps it as UTF-8 and, for wide output, converts the result. The
 * setters take over the value they are given, while lookups return nodes that still belong to the
 * tree. Objects keep their members in a Map and so preserve insertion order. stringFormat works
 * apart from the tree: it fills {name} placeholders through a callback, and JSONValueFormatter is
 * such a callback, reading the members of an object.
 */
#include "data/json.h"

#include <openssl/evp.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "map_internal.h"
#include "utf.h"

// Static storage, unlike the nodes that make() allocates, so it must not reach std::free.
JSONValue jsonNullValue = {JSON_TYPE_NULL};

namespace {

using Ordered = nlohmann::ordered_json;

// Largest text that the parser reads from a file.
constexpr size_t kMaxFileText = 64u << 20;

// In this struct and the four after it, base has to stay the first member: as() and the casts in
// toOrdered and cloneValue turn a JSONValue pointer into the full struct without any offset.
struct Number {
  JSONValue base;
  double value;
};
struct Boolean {
  JSONValue base;
  int value;
};
struct String {
  JSONValue base;
  wchar_t *text;
};
struct List {
  JSONValue base;
  ListNode *items;
};
struct Object {
  JSONValue base;
  Map *members;
};
struct Reference {
  JSONValue base;
  void *pointer;
};

// The cast matters because mapConstruct is variadic: it reads its terminating key as a pointer, so
// a plain 0 could be passed with the wrong width.
Map *newMap() { return mapConstruct(8, static_cast<const wchar_t *>(nullptr)); }

// calloc leaves the payload zeroed, so a new list already has a valid empty chain, and freeing a
// half-built node finds null pointers instead of garbage.
template <typename T>
T *make(int type) {
  auto *value = static_cast<T *>(std::calloc(1, sizeof(T)));
  if (value) value->base.type = type;
  return value;
}

// Gives null both for a null value and for another type, so callers need a single test before they
// touch the payload.
template <typename T>
const T *as(const JSONValue *value, int type) {
  return value && value->type == type ? reinterpret_cast<const T *>(value) : nullptr;
}
template <typename T>
T *as(JSONValue *value, int type) {
  return value && value->type == type ? reinterpret_cast<T *>(value) : nullptr;
}

// length excludes the terminator, and text need not be terminated. The copy is made before the
// node, so a failed node allocation has only the copy to give back.
JSONValue *makeString(const wchar_t *text, size_t length) {
  auto *copy = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  std::wmemcpy(copy, text, length);
  copy[length] = L'\0';
  auto *value = make<String>(JSON_TYPE_STRING);
  if (!value) {
    std::free(copy);
    return nullptr;
  }
  value->text = copy;
  return &value->base;
}

JSONValue *makeReference(void *pointer) {
  auto *value = make<Reference>(JSON_TYPE_REFERENCE);
  if (value) value->pointer = pointer;
  return value ? &value->base : nullptr;
}

// Frees one value's own storage and hands its children to pending.
void freeShallow(JSONValue *value, std::vector<JSONValue *> &pending);

// Allocates nothing, which is why freeTree can fall back on it when the work list cannot grow. The
// price is stack use that rises with the nesting depth.
void freeRecursive(JSONValue *value) {
  if (!value || value == JSON_NULL) return;
  if (auto *list = as<List>(value, JSON_TYPE_LIST)) {
    listRelease(list->items, [](void *item) { freeRecursive(static_cast<JSONValue *>(item)); });
  } else if (auto *object = as<Object>(value, JSON_TYPE_OBJECT)) {
    mapRelease(object->members, [](void *item) { freeRecursive(static_cast<JSONValue *>(item)); });
  } else if (auto *string = as<String>(value, JSON_TYPE_STRING)) {
    std::free(string->text);
  }
  std::free(value);
}

void freeShallow(JSONValue *value, std::vector<JSONValue *> &pending) {
  if (auto *list = as<List>(value, JSON_TYPE_LIST)) {
    // The children are queued before the nodes go, and the release below gets no free function;
    // otherwise each child would be freed here and again when it is taken from pending.
    for (ListNode *node = list->items; node; node = node->next) pending.push_back(static_cast<JSONValue *>(node->data));
    listRelease(list->items, nullptr);
  } else if (auto *object = as<Object>(value, JSON_TYPE_OBJECT)) {
    if (object->members)
      for (MapEntry &entry : object->members->entries) pending.push_back(static_cast<JSONValue *>(entry.value));
    mapRelease(object->members, nullptr);
  } else if (auto *string = as<String>(value, JSON_TYPE_STRING)) {
    std::free(string->text);
  }
  std::free(value);
}

// Frees without recursion, so that no nesting depth can exhaust the stack.
void freeTree(JSONValue *root) {
  if (!root || root == JSON_NULL) return;
  std::vector<JSONValue *> pending;
  try {
    pending.reserve(64);
    pending.push_back(root);
    while (!pending.empty()) {
      JSONValue *value = pending.back();
      pending.pop_back();
      // JSON_NULL can sit in many places of many trees, so it is skipped here rather than freed.
      if (value && value != JSON_NULL) freeShallow(value, pending);
    }
  } catch (...) {
    // Out of memory for the work list: free what is left the plain way.
    for (JSONValue *value : pending) freeRecursive(value);
  }
}

// Builds values from the parser's events.
class Builder {
 public:
  // The references map is only borrowed and must outlive the parse; its values end up as plain
  // pointers inside reference nodes.
  explicit Builder(const Map *references) : references_(references) {}
  ~Builder() { freeTree(root_); }

  // Clearing root_ hands the tree to the caller. Without it the destructor would free the tree
  // that was just returned; on a failed parse that same destructor removes the partial tree.
  JSONValue *release() {
    JSONValue *root = root_;
    root_ = nullptr;
    return root;
  }

  bool null() { return add(JSON_NULL); }
  bool boolean(bool flag) { return add(jsonBooleanCreate(flag)); }
  // Numbers are kept as double, so integers beyond 2^53 may be rounded: 9007199254740993 is stored
  // as 9007199254740992.
  bool number_integer(Ordered::number_integer_t n) { return add(jsonNumberCreate(double(n))); }
  bool number_unsigned(Ordered::number_unsigned_t n) { return add(jsonNumberCreate(double(n))); }
  bool number_float(Ordered::number_float_t n, const std::string &) { return add(jsonNumberCreate(n)); }
  bool string(std::string &text) {
    std::wstring wide;
    if (!toWide(text, wide)) return false;
    // A string value whose whole text equals a key of references_ becomes a reference to that
    // entry's pointer. Member names go through key() and are not replaced.
    if (references_) {
      auto found = references_->index.find(std::wstring_view(wide));
      if (found != references_->index.end()) return add(makeReference(references_->entries[found->second].value));
    }
    return add(makeString(wide.data(), wide.size()));
  }
  bool binary(Ordered::binary_t &) { return false; }
  bool start_object(size_t) { return open(reinterpret_cast<JSONValue *>(make<Object>(JSON_TYPE_OBJECT))); }
  // Only remembers the name; the value event that follows makes add() store the member under it. A
  // nested container gets a frame of its own, so the outer name is not disturbed.
  bool key(std::string &text) { return toWide(text, frames_.back().key); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(reinterpret_cast<JSONValue *>(make<List>(JSON_TYPE_LIST))); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

 private:
  // One frame per container that is still open, innermost last. The container is not owned here,
  // since it already hangs in the tree under root_.
  struct Frame {
    JSONValue *container;
    ListNode **tail;   // lists: where the next element goes
    std::wstring key;  // objects: name of the member being read
  };

  static bool toWide(const std::string &text, std::wstring &wide) {
    // The parser has checked the UTF-8; a NUL would cut the text short.
    return data::utf8ToWide(text, wide) && wide.find(L'\0') == std::wstring::npos;
  }

  bool open(JSONValue *container) {
    if (!container) return false;
    if (auto *object = as<Object>(container, JSON_TYPE_OBJECT)) {
      object->members = newMap();
      if (!object->members) {
        std::free(container);
        return false;
      }
    }
    // This test has to come before add(): until then the container belongs to this function and
    // may be freed, afterwards the tree points to it.
    if (frames_.size() >= JSON_MAX_DEPTH) {
      freeTree(container);
      return false;
    }
    // The container enters its parent while still empty and is filled in place. If push_back then
    // throws, the destructor still reaches it through root_.
    if (!add(container)) return false;
    auto *list = as<List>(container, JSON_TYPE_LIST);
    frames_.push_back(Frame{container, list ? &list->items : nullptr, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Puts a new value into its place; the value is owned by the tree (or
  // freed) afterwards.
  bool add(JSONValue *value) {
    if (!value) return false;
    // With no open container the value is the root of the document, and a second root is refused.
    if (frames_.empty()) {
      if (root_) {
        freeTree(value);
        return false;
      }
      root_ = value;
      return true;
    }
    Frame &frame = frames_.back();
    if (auto *object = as<Object>(frame.container, JSON_TYPE_OBJECT)) {
      void *previous = nullptr;
      if (!mapSet(object->members, frame.key.c_str(), value, &previous)) {
        freeTree(value);
        return false;
      }
      // A repeated name replaces the earlier value, which has to be freed here.
      // {"a":1,"b":2,"a":3} yields a=3, b=2, with a still in first place.
      freeTree(static_cast<JSONValue *>(previous));
      return true;
    }
    auto *node = static_cast<ListNode *>(std::malloc(sizeof(ListNode)));
    if (!node) {
      freeTree(value);
      return false;
    }
    node->next = nullptr;
    node->data = value;
    *frame.tail = node;
    // tail points at the link to fill next, first the list's items field and then the next field
    // of the newest node, so appending needs no walk through the list.
    frame.tail = &node->next;
    return true;
  }

  const Map *references_;
  JSONValue *root_ = nullptr;
  std::vector<Frame> frames_;
};

JSONValue *parseUtf8(const std::string &text, const Map *references) {
  try {
    Builder builder(references);
    // The last two arguments make the parser reject text after the document and treat comments as
    // errors.
    if (!Ordered::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false)) return nullptr;
    return builder.release();
  } catch (...) {
    return nullptr;
  }
}

// Conversion into nlohmann's form for writing; false when too deep or when a
// text is not valid.
bool toOrdered(const JSONValue *value, Ordered &out, int depth) {
  // A null pointer inside a container is written as null, whereas serializeUtf8 refuses a null
  // root.
  switch (value ? value->type : JSON_TYPE_NULL) {
    case JSON_TYPE_NUMBER: {
      double n = reinterpret_cast<const Number *>(value)->value;
      // Whole numbers are written without a fraction: 3.0 gives 3, while 2.5 stays a double. The
      // bound 9.2e18 lies just under the int64_t maximum of about 9.223e18, so the cast cannot
      // overflow. Infinity and NaN take the other branch, and nlohmann dumps them as null.
      if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9.2e18)
        out = static_cast<int64_t>(n);
      else
        out = n;
      return true;
    }
    case JSON_TYPE_BOOLEAN: out = reinterpret_cast<const Boolean *>(value)->value != 0; return true;
    case JSON_TYPE_STRING: {
      std::string text;
      if (!data::wideToUtf8(reinterpret_cast<const String *>(value)->text, text)) return false;
      out = std::move(text);
      return true;
    }
    case JSON_TYPE_LIST: {
      // depth counts the enclosing containers, so JSON_MAX_DEPTH nested containers pass and one
      // more fails. Builder::open sets the same limit for reading, so what is written here can be
      // read again.
      if (depth >= JSON_MAX_DEPTH) return false;
      out = Ordered::array();
      for (ListNode *node = reinterpret_cast<const List *>(value)->items; node; node = node->next) {
        Ordered element;
        if (!toOrdered(static_cast<JSONValue *>(node->data), element, depth + 1)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case JSON_TYPE_OBJECT: {
      if (depth >= JSON_MAX_DEPTH) return false;
      out = Ordered::object();
      for (const MapEntry &entry : reinterpret_cast<const Object *>(value)->members->entries) {
        std::string key;
        Ordered member;
        if (!data::wideToUtf8(entry.key, key) || !toOrdered(static_cast<JSONValue *>(entry.value), member, depth + 1))
          return false;
        out[key] = std::move(member);
      }
      return true;
    }
    // References land here: a pointer has no JSON form, so it is written as null.
    default: out = nullptr; return true;
  }
}

bool serializeUtf8(const JSONValue *value, std::string &text) {
  if (!value) return false;
  try {
    Ordered tree;
    if (!toOrdered(value, tree, 0)) return false;
    // Gives compact output with non-ASCII characters left unescaped; the strict handler throws on
    // invalid UTF-8, which the catch turns into false.
    text = tree.dump(-1, ' ', false, Ordered::error_handler_t::strict);
    return true;
  } catch (...) {
    return false;
  }
}

bool serializeWide(const JSONValue *value, std::wstring &text) {
  std::string utf8;
  return serializeUtf8(value, utf8) && data::utf8ToWide(utf8, text);
}

// Makes a deep copy, except that JSON_NULL is shared and a reference keeps pointing at the same
// target. A null result means failure, also for a null value inside a container, and no partial
// copy survives.
JSONValue *cloneValue(const JSONValue *value, int depth) {
  switch (value ? value->type : -1) {
    case JSON_TYPE_NULL: return JSON_NULL;
    case JSON_TYPE_NUMBER: return jsonNumberCreate(reinterpret_cast<const Number *>(value)->value);
    case JSON_TYPE_BOOLEAN: return jsonBooleanCreate(reinterpret_cast<const Boolean *>(value)->value);
    case JSON_TYPE_STRING: return jsonStringCreate(reinterpret_cast<const String *>(value)->text);
    case JSON_TYPE_REFERENCE: return makeReference(reinterpret_cast<const Reference *>(value)->pointer);
    case JSON_TYPE_LIST: {
      if (depth >= JSON_MAX_DEPTH) return nullptr;
      JSONValue *copy = jsonListCreate(nullptr);
      size_t index = 0;
      for (ListNode *node = reinterpret_cast<const List *>(value)->items; copy && node; node = node->next, ++index) {
        JSONValue *element = cloneValue(static_cast<JSONValue *>(node->data), depth + 1);
        // index equals the current length of the copy, so jsonListSet appends. When it fails it
        // has already freed element, which leaves only copy to free.
        if (!element || !jsonListSet(copy, index, element)) {
          freeTree(copy);
          copy = nullptr;
        }
      }
      return copy;
    }
    case JSON_TYPE_OBJECT: {
      if (depth >= JSON_MAX_DEPTH) return nullptr;
      JSONValue *copy = jsonObjectCreate(nullptr);
      for (const MapEntry &entry : reinterpret_cast<const Object *>(value)->members->entries) {
        if (!copy) break;
        JSONValue *member = cloneValue(static_cast<JSONValue *>(entry.value), depth + 1);
        if (!member || !jsonObjectSet(copy, entry.key.c_str(), member)) {
          freeTree(copy);
          copy = nullptr;
        }
      }
      return copy;
    }
    default: return nullptr;
  }
}

// Collects the characters of a formatted text, writing those that fit.
class Output {
 public:
  // With size 0 the buffer is dropped and put() merely counts, so a caller can measure first.
  Output(wchar_t *buffer, size_t size) : buffer_(size ? buffer : nullptr), size_(size) {}
  void put(const wchar_t *text, size_t length) {
    for (size_t i = 0; i < length; ++i, ++needed_)
      if (buffer_ && needed_ + 1 < size_) buffer_[needed_] = text[i];
  }
  size_t finish() {
    if (buffer_) buffer_[needed_ + 1 < size_ ? needed_ : size_ - 1] = L'\0';
    return needed_ + 1;
  }

 private:
  wchar_t *buffer_;
  size_t size_;
  size_t needed_ = 0;
};

// Cuts the text to fit but returns its full length without the terminator, so a result of size or
// more tells the caller that the text was cut.
size_t copyOut(const std::wstring &text, wchar_t *buffer, size_t size) {
  if (buffer && size) {
    size_t n = text.size() < size ? text.size() : size - 1;
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
  }
  return text.size();
}

}  // namespace

extern "C" {

// Takes over members in every case: on failure the map and its values are freed. A null argument
// starts an empty object.
JSONValue *jsonObjectCreate(Map *members) {
  if (!members) members = newMap();
  auto *object = members ? make<Object>(JSON_TYPE_OBJECT) : nullptr;
  if (!object) {
    mapRelease(members, [](void *value) { freeTree(static_cast<JSONValue *>(value)); });
    return nullptr;
  }
  // Stored nulls become JSON_NULL, so that a null from jsonObjectGet on an object keeps meaning
  // that the member is absent.
  for (MapEntry &entry : members->entries)
    if (!entry.value) entry.value = JSON_NULL;
  object->members = members;
  return &object->base;
}

// Takes over the chain and its values, also on failure; a null chain is simply the empty list.
JSONValue *jsonListCreate(ListNode *elements) {
  auto *list = make<List>(JSON_TYPE_LIST);
  if (!list) {
    listRelease(elements, [](void *value) { freeTree(static_cast<JSONValue *>(value)); });
    return nullptr;
  }
  for (ListNode *node = elements; node; node = node->next)
    if (!node->data) node->data = JSON_NULL;
  list->items = elements;
  return &list->base;
}

JSONValue *jsonStringCreate(const wchar_t *text) { return text ? makeString(text, std::wcslen(text)) : nullptr; }

// Stores the bytes as Base64 text. The limit keeps the encoded length within the int that
// EVP_EncodeBlock returns.
JSONValue *jsonStringCreateFromBinary(const void *bytes, size_t length) {
  if (!bytes && length) return nullptr;
  if (length > static_cast<size_t>(INT_MAX) / 4 * 3) return nullptr;
  // Each started group of 3 bytes gives 4 characters, plus one for the terminator that
  // EVP_EncodeBlock writes: 5 bytes need (5 + 2) / 3 * 4 + 1 = 9.
  std::string text((length + 2) / 3 * 4 + 1, '\0');
  int written = length ? EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                         static_cast<const unsigned char *>(bytes), static_cast<int>(length))
                       : 0;
  std::wstring wide(text.begin(), text.begin() + written);
  return makeString(wide.data(), wide.size());
}

JSONValue *jsonNumberCreate(double number) {
  auto *value = make<Number>(JSON_TYPE_NUMBER);
  if (value) value->value = number;
  return value ? &value->base : nullptr;
}

JSONValue *jsonBooleanCreate(int flag) {
  auto *value = make<Boolean>(JSON_TYPE_BOOLEAN);
  if (value) value->value = flag ? 1 : 0;
  return value ? &value->base : nullptr;
}

JSONValue *jsonObjectGet(const JSONValue *object, const wchar_t *key) {
  const auto *o = as<Object>(object, JSON_TYPE_OBJECT);
  return o ? static_cast<JSONValue *>(mapGet(o->members, key)) : nullptr;
}

const wchar_t *jsonStringDef(const JSONValue *value, const wchar_t *defaultValue) {
  const auto *s = as<String>(value, JSON_TYPE_STRING);
  return s ? s->text : defaultValue;
}

double jsonNumberDef(const JSONValue *value, double defaultValue) {
  const auto *n = as<Number>(value, JSON_TYPE_NUMBER);
  return n ? n->value : defaultValue;
}

int jsonBooleanDef(const JSONValue *value, int defaultValue) {
  const auto *b = as<Boolean>(value, JSON_TYPE_BOOLEAN);
  return b ? b->value : defaultValue;
}

// An empty list returns its null chain, not defaultValue, so with a null default the result does
// not tell an empty list from a value of another type.
ListNode *jsonListDef(const JSONValue *value, ListNode *defaultValue) {
  const auto *l = as<List>(value, JSON_TYPE_LIST);
  return l ? l->items : defaultValue;
}

Map *jsonObjectDef(const JSONValue *value, Map *defaultValue) {
  const auto *o = as<Object>(value, JSON_TYPE_OBJECT);
  return o ? o->members : defaultValue;
}

void *jsonReferenceDef(const JSONValue *value, void *defaultValue) {
  const auto *r = as<Reference>(value, JSON_TYPE_REFERENCE);
  return r ? r->pointer : defaultValue;
}

JSONValue *jsonListGet(const JSONValue *list, size_t index) {
  return static_cast<JSONValue *>(listGet(jsonListDef(list, nullptr), index));
}

// The nodes belong to the caller but the texts belong to the object, so release the list without a
// free function and before the object is freed. An empty object and a failure both give null.
ListNode *jsonObjectGetKeys(const JSONValue *object) {
  const auto *o = as<Object>(object, JSON_TYPE_OBJECT);
  if (!o) return nullptr;
  ListNode *head = nullptr;
  ListNode **tail = &head;
  for (const MapEntry &entry : o->members->entries) {
    auto *node = static_cast<ListNode *>(std::malloc(sizeof(ListNode)));
    if (!node) {
      listRelease(head, nullptr);
      return nullptr;
    }
    node->next = nullptr;
    node->data = const_cast<wchar_t *>(entry.key.c_str());
    *tail = node;
    tail = &node->next;
  }
  return head;
}

// Follows a dotted path, taking each part as a member name or as a decimal list index. "a.2.b"
// reads member a, its third element, then that element's member b. An empty path returns value
// itself, and a name that contains a dot cannot be reached. The result stays owned by the tree.
JSONValue *jsonValueLocateMany(const JSONValue *value, const wchar_t *path, int flags) {
  if (!value || !path || flags != 0) return nullptr;
  const JSONValue *current = value;
  const wchar_t *part = path;
  while (current && *part) {
    const wchar_t *end = std::wcschr(part, L'.');
    size_t length = end ? size_t(end - part) : std::wcslen(part);
    if (const auto *o = as<Object>(current, JSON_TYPE_OBJECT)) {
      try {
        current = static_cast<JSONValue *>(mapGet(o->members, std::wstring(part, length).c_str()));
      } catch (...) {
        return nullptr;
      }
    } else if (current->type == JSON_TYPE_LIST && length > 0 && length < 10) {
      size_t index = 0;
      for (size_t i = 0; i < length; ++i) {
        if (part[i] < L'0' || part[i] > L'9') return nullptr;
        index = index * 10 + size_t(part[i] - L'0');
      }
      current = jsonListGet(current, index);
    } else {
      return nullptr;
    }
    if (!end) break;
    part = end + 1;
  }
  return const_cast<JSONValue *>(current);
}

// Consumes value even on failure, when it is freed, so the caller must not use it after a 0. The
// exception is passing the object as its own member, which leaves it untouched.
int jsonObjectSet(JSONValue *object, const wchar_t *key, JSONValue *value) {
  auto *o = as<Object>(object, JSON_TYPE_OBJECT);
  if (!value || value == object) return 0;
  void *previous = nullptr;
  if (!o || !key || !mapSet(o->members, key, value, &previous)) {
    freeTree(value);
    return 0;
  }
  // Storing the same pointer under its key again must not free it, as the map still holds it.
  if (previous != value) freeTree(static_cast<JSONValue *>(previous));
  return 1;
}

// Replaces the element at index, or appends when index equals the length: for a list of two, 2
// appends, while 5 fails and frees value.
int jsonListSet(JSONValue *list, size_t index, JSONValue *value) {
  auto *l = as<List>(list, JSON_TYPE_LIST);
  if (!value || value == list) return 0;
  if (!l) {
    freeTree(value);
    return 0;
  }
  // slot addresses the link rather than the node, so an empty list and the end of a longer one are
  // extended by the same assignment.
  ListNode **slot = &l->items;
  for (size_t i = 0; *slot && i < index; ++i) slot = &(*slot)->next;
  if (*slot) {
    if ((*slot)->data != value) freeTree(static_cast<JSONValue *>((*slot)->data));
    (*slot)->data = value;
    return 1;
  }
  if (listCount(l->items) != index) {
    freeTree(value);
    return 0;
  }
  auto *node = static_cast<ListNode *>(std::malloc(sizeof(ListNode)));
  if (!node) {
    freeTree(value);
    return 0;
  }
  node->next = nullptr;
  node->data = value;
  *slot = node;
  return 1;
}

// Members of source overwrite those with the same name in target; nested objects are replaced as a
// whole, not merged. After a failure the members already copied stay in target.
int jsonObjectMerge(JSONValue *target, const JSONValue *source) {
  auto *t = as<Object>(target, JSON_TYPE_OBJECT);
  const auto *s = as<Object>(source, JSON_TYPE_OBJECT);
  if (!t || !s || t == s) return t && t == s;
  for (const MapEntry &entry : s->members->entries) {
    // Starts at depth 1 because the copy will sit inside target.
    JSONValue *copy = cloneValue(static_cast<JSONValue *>(entry.value), 1);
    if (!copy || !jsonObjectSet(target, entry.key.c_str(), copy)) return 0;
  }
  return 1;
}

// Reads from the current position to the end and leaves the file open for the caller.
JSONValue *jsonValueParseFile(FILE *file, const Map *references) {
  if (!file) return nullptr;
  try {
    std::string text;
    char chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      if (text.size() + n > kMaxFileText) return nullptr;
      text.append(chunk, n);
    }
    // fread returns 0 for an error as well as at the end, so this keeps a partly read file from
    // being parsed.
    if (std::ferror(file)) return nullptr;
    return parseUtf8(text, references);
  } catch (...) {
    return nullptr;
  }
}

JSONValue *jsonValueParseWcs(const wchar_t *text, const Map *references, int flags) {
  if (!text || flags != 0) return nullptr;
  std::string utf8;
  if (!data::wideToUtf8(text, utf8)) return nullptr;
  return parseUtf8(utf8, references);
}

// Gives the length without the terminator, so a buffer needs one unit more. 0 can only mean
// failure, since every JSON text has at least one character.
size_t jsonValueSerialize(const JSONValue *value, const void *reserved) {
  std::wstring text;
  if (reserved || !serializeWide(value, text)) return 0;
  return text.size();
}

size_t jsonValueSerializeWcs(const JSONValue *value, wchar_t *buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = L'\0';
  std::wstring text;
  // Nothing is cut: a text of 10 characters needs size 11, and with less the buffer stays empty
  // and the result is 0.
  if (!serializeWide(value, text) || text.size() >= size) return 0;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return text.size();
}

// Size and result count UTF-8 bytes here, not characters.
size_t jsonValueSerializeStr(const JSONValue *value, char *buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  std::string text;
  if (!serializeUtf8(value, text) || text.size() >= size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return text.size();
}

void jsonValueFree(JSONValue *value) { freeTree(value); }

JSONValue *jsonValueClone(const JSONValue *value) { return cloneValue(value, 0); }

// Strings are inserted without quotes or escapes, a null member as empty text, and other values as
// JSON. An absent member or a reference gives (size_t)-1, on which stringFormat leaves the
// placeholder as it is.
size_t JSONValueFormatter(void *context, const wchar_t *name, size_t nameLength, wchar_t *buffer, size_t size) {
  const size_t none = static_cast<size_t>(-1);
  if (!name) return none;
  try {
    const JSONValue *member =
        jsonObjectGet(static_cast<const JSONValue *>(context), std::wstring(name, nameLength).c_str());
    if (!member || member->type == JSON_TYPE_REFERENCE) return none;
    std::wstring text;
    if (const wchar_t *s = jsonStringDef(member, nullptr))
      text = s;
    else if (member->type != JSON_TYPE_NULL && !serializeWide(member, text))
      return none;
    return copyOut(text, buffer, size);
  } catch (...) {
    return none;
  }
}

// Returns the size needed including the terminator, even when the output was cut, or 0 on failure.
// Inserted text is not searched for placeholders again.
size_t stringFormat(wchar_t *buffer, size_t size, const wchar_t *format, StringFormatter formatter, void *context) {
  if (!format || !formatter) {
    if (buffer && size) buffer[0] = L'\0';
    return 0;
  }
  Output out(buffer, size);
  try {
    const wchar_t *p = format;
    while (*p) {
      const wchar_t *open = std::wcschr(p, L'{');
      if (!open) {
        out.put(p, std::wcslen(p));
        break;
      }
      out.put(p, size_t(open - p));
      const wchar_t *name = open + 1;
      const wchar_t *close = name;
      while (*close && *close != L'{' && *close != L'}') ++close;
      // In "{a{b}" the scan from the first brace stops at the second, so "{" and "a" are copied
      // and {b} is then handled as a placeholder.
      if (*close != L'}') {  // no placeholder here: the "{" is plain text
        out.put(open, 1);
        p = name;
        continue;
      }
      size_t nameLength = size_t(close - name);
      // The first call only measures and the second fills a buffer of that length plus the
      // terminator, so the formatter has to give the same text both times.
      size_t length = formatter(context, name, nameLength, nullptr, 0);
      if (length == static_cast<size_t>(-1) || length >= (SIZE_MAX / sizeof(wchar_t)) - 1) {
        out.put(open, size_t(close - open) + 1);
      } else {
        std::wstring text(length + 1, L'\0');
        size_t again = formatter(context, name, nameLength, text.data(), text.size());
        // The smaller count wins, so a second result that is longer cannot make put() read past
        // text.
        out.put(text.c_str(), again < length ? again : length);
      }
      p = close + 1;
    }
  } catch (...) {
    if (buffer && size) buffer[0] = L'\0';
    return 0;
  }
  return out.finish();
}

}  // extern "C"
