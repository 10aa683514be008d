// Feeds arbitrary page images to the cookie container reader and the stream directory reader.
// Input: mode (even: a cookie container over the pages; odd: a stream directory and the cookie
// containers of its cookie streams; bit 1: the session counts as unlocked), page-size selector,
// page limit, then the page image. Every cookie of a container that reads is then read through
// the device API, as text and as binary, plain and protected, under a fixed key.
#include "cookie.h"
#include "cookie_stream.h"
#include "core/cookies.h"
#include "data/utf8.h"
#include "ram_area.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Every cookie of the container through the device API's readers.
void readThroughSession(CookieContainer *c, DeviceSession *session) {
  session->cookieContainers = listAppend(nullptr, c);
  for (ListNode *n = c->cookies; n; n = n->next) {
    auto *cookie = static_cast<Cookie *>(n->data);
    wchar_t section[300], name[300];
    if (!utf8ToWchar(section, 300, cookieSection(cookie)) || !utf8ToWchar(name, 300, cookieName(cookie))) continue;
    for (int isProtected = 0; isProtected < 2; ++isProtected) {
      wchar_t text[600];
      uint32_t length = 600;
      deviceCookieRead(session, section, name, text, &length, isProtected);
      uint8_t bytes[1200];
      length = sizeof bytes;
      deviceCookieReadBinary(session, section, name, bytes, &length, isProtected);
      length = 1;
      deviceCookieReadBinary(session, section, name, bytes, &length, isProtected);
    }
  }
  ListNode *sections = nullptr;
  deviceCookiesListSections(session, &sections);
  for (ListNode *n = sections; n; n = n->next) {
    ListNode *names = nullptr;
    deviceCookiesList(session, static_cast<const wchar_t *>(n->data), &names);
    listRelease(names, std::free);
  }
  listRelease(sections, std::free);
  listRelease(session->cookieContainers, nullptr);
  session->cookieContainers = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static const uint32_t kPageSizes[] = {16, 32, 64, 512};
  bool directory = data[0] & 1;
  uint32_t pageSize = kPageSizes[data[1] % 4];
  uint32_t limit = data[2] % 8;
  std::vector<uint8_t> image(data + 3, data + size);
  uint32_t pages = static_cast<uint32_t>((image.size() + pageSize - 1) / pageSize);
  if (pages < 2) pages = 2;
  RamArea area(false, pages, pageSize, limit);
  area.setImage(image);
  loggingLogLevel = 0;
  DeviceVTable table{};
  DeviceSession session;
  session.table = &table;
  static LMutex *mutex = lmutexCreate();
  session.mutex = mutex;
  session.status = (data[0] & 2) ? DS_OPEN : DS_LOCKED;
  std::memset(session.keySpec, 0x42, sizeof session.keySpec);
  std::memset(session.saltedKeySpec, 0x24, sizeof session.saltedKeySpec);
  if (!directory) {
    if (CookieContainer *c = cookieContainerCreateFromArea(area.area())) {
      if (cookieContainerRead(c, &session) == DE_OK) {
        readThroughSession(c, &session);
        ListNode *sections = nullptr;
        cookieContainerListSections(c, &sections);
        listRelease(sections, std::free);
        cookieContainerWrite(c, &session);
      }
      cookieContainerFree(c);
    }
    return 0;
  }
  StreamContainer *streams = streamContainerCreateFromArea(area.area());
  if (!streams) return 0;
  if (streamContainerRead(streams, &session) == DE_OK) {
    ListNode *cookieStreams = streamContainerCookieStreams(streams);
    for (ListNode *n = cookieStreams; n; n = n->next) {
      if (CookieContainer *c = cookieContainerCreateFromStream(static_cast<CookieStream *>(n->data))) {
        if (cookieContainerRead(c, &session) == DE_OK) readThroughSession(c, &session);
        cookieContainerFree(c);
      }
    }
    listRelease(cookieStreams, nullptr);
    Stream *s = nullptr;
    if (streamContainerOpenStream(streams, &session, &s, L"a", 0) == DE_OK) {
      uint8_t buffer[700];
      s->Read(s, buffer, sizeof buffer);
      s->Seek(s, 1, -1);
      s->Write(s, buffer, 3);
      s->Close(s);
    }
    uint32_t max = 0;
    streamContainerSizeGetMax(streams, &max);
  }
  streamContainerFree(streams);
  return 0;
}
