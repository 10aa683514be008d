#pragma once
// Inside the stream library: the operation table of a stream kind K whose
// objects T begin with the table (member ops).
#include <cstddef>
#include <new>
#include <type_traits>

#include "streams/stream.h"

namespace streams {

template <typename K, typename T>
struct Kind {
  static T *self(Stream *s) { return reinterpret_cast<T *>(s); }
  // A new zeroed object with K's operations, or NULL.
  static T *make() {
    static_assert(std::is_standard_layout_v<T> && offsetof(T, ops) == 0);
    T *object = new (std::nothrow) T{};
    if (object) object->ops = Stream{K::GetError, K::Read, K::Write, K::Flush, K::Tell, K::Size, K::Seek, K::Close};
    return object;
  }
};

}  // namespace streams
