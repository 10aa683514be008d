// Helpers of the cookie tests: byte strings and the contents of a container.
#ifndef CORE_TESTS_COOKIE_SUPPORT_H
#define CORE_TESTS_COOKIE_SUPPORT_H

#include "cookie.h"
#include "ram_area.h"
#include "session.h"

#include <openssl/evp.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "0B 00 20" -> bytes.
inline Bytes hex(const std::string &text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Bytes slice(const Bytes &bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + count));
}

// The MD5 digest of a UTF-16LE text, by OpenSSL directly.
inline Bytes md5Utf16(const std::u16string &text) {
  Bytes digest(16);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size() * 2, digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}

// The payload stream of a run of pages (page statuses left out).
inline Bytes payloadOf(RamArea &area, uint32_t first, uint32_t pages) {
  Bytes out;
  for (uint32_t i = 0; i < pages; ++i) {
    Bytes page = area.page(first + i);
    out.insert(out.end(), page.begin() + 4, page.end());
  }
  return out;
}

// "section/name/type:value-hex" per cookie, in list order.
inline std::vector<std::string> contents(CookieContainer *container) {
  std::vector<std::string> out;
  ContainerLock lock(container);
  for (ListNode *n = container->cookies; n; n = n->next) {
    auto *c = static_cast<Cookie *>(n->data);
    std::string text =
        std::string(cookieSection(c)) + "/" + cookieName(c) + "/" + std::to_string(c->header->type) + ":";
    uint32_t length = cookieGetValueSize(c);
    char digits[3];
    for (uint32_t i = 0; i < length; ++i) {
      std::snprintf(digits, sizeof digits, "%02X", cookieValue(c)[i]);
      text += digits;
    }
    out.push_back(text);
  }
  return out;
}

// A session record with a driver table, enough for the container's reader and writer.
struct TableSession {
  DeviceVTable table{};
  DeviceSession session;
  TableSession() { session.table = &table; }
  DeviceSession *get() { return &session; }
};

#endif
