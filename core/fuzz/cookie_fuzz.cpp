// Feeds arbitrary page images to the cookie container reader and the stream directory reader.
// Input: mode (even: a cookie container over the pages; odd: a stream directory and the cookie
// containers of its cookie streams), page-size selector, page limit, then the page image.
#include "cookie.h"
#include "cookie_stream.h"
#include "ram_area.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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
  if (!directory) {
    if (CookieContainer *c = cookieContainerCreateFromArea(area.area())) {
      if (cookieContainerRead(c, &session) == DE_OK) {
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
        cookieContainerRead(c, &session);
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
