/*
 * Checks how CXConfigItem::GetItem turns an address text and a default port into a folder or host
 * item, or into none. A row of the table gives the item and the number of assertions expected, and
 * runs under a CAssertProbe of its own. The resolver is static, so the test swaps in NoResolve and
 * puts the earlier one back at the end.
 */
#include "xconfigitem.h"

#include <gtest/gtest.h>

#include <string>

#include "assertprobe.h"

namespace {

// Fails every lookup, so results do not depend on a name service; out becomes an empty string if
// it has room.
bool NoResolve(const char *, char *out, int size) {
  if (size > 0) out[0] = 0;
  return false;
}

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

struct Case {
  const char *address;
  int defaultPort;
  enum Kind { None, Folder, Host } kind;
  const char *host;
  uint32_t port;
  int assertions;
};

TEST(ConfigItem, AddressTable) {
  CXConfigItem::Resolver previous = CXConfigItem::SetResolver(NoResolve);
  // A default port replaces a 0 or unreadable port: host:abc with 11234 gives 11234. A number out
  // of range stays, so 70000 is kept.
  const Case cases[] = {
      {"srv.test:11234", 0, Case::Host, "srv.test", 11234, 0},
      {"srv.test:11234", 11234, Case::Host, "srv.test", 11234, 0},
      {"/data/store", 0, Case::Folder, nullptr, 0, 0},
      {"/data/store", 11234, Case::Folder, nullptr, 0, 1},
      {"\\\\srv\\x", 0, Case::Host, "\\\\srv\\x", 0, 1},
      {"\\\\srv\\x", 11234, Case::Host, "\\\\srv\\x", 11234, 0},
      {"abc", 0, Case::None, nullptr, 0, 1},
      {"abc", 11234, Case::None, nullptr, 0, 1},
      {"abcde", 0, Case::None, nullptr, 0, 1},
      {"abcde", 11234, Case::None, nullptr, 0, 1},
      {"host:0", 0, Case::Host, "host", 0, 1},
      {"host:0", 11234, Case::Host, "host", 11234, 0},
      {"host:70000", 0, Case::Host, "host", 70000, 1},
      {"host:70000", 11234, Case::Host, "host", 70000, 2},
      {"host:abc", 0, Case::Host, "host", 0, 1},
      {"host:abc", 11234, Case::Host, "host", 11234, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + std::to_string(c.defaultPort));
    CAssertProbe probe;
    CXPointer<CXConfigItem> item = CXConfigItem::GetItem(Text(c.address), c.defaultPort);
    if (c.kind == Case::None) {
      EXPECT_FALSE(item);
      // The exact count is not compared for None rows.
      EXPECT_GE(probe.Count(), 1);
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(probe.Count(), c.assertions);
    if (c.kind == Case::Folder) {
      EXPECT_TRUE(item->IsFolderItem());
      EXPECT_STREQ(item->GetFolderPath(), c.address);
      continue;
    }
    EXPECT_TRUE(item->IsAddressItem());
    EXPECT_STREQ(item->GetIPAddressName(), c.host);
    EXPECT_EQ(item->GetPortNumber(), c.port);
    EXPECT_EQ(std::string(item->GetPortText()), std::to_string(c.port));
  }
  // Longer than its field: no item.
  for (const std::string &t : {std::string("/") + std::string(300, 'd'), std::string(250, 'h') + ":1"}) {
    CAssertProbe probe;
    EXPECT_FALSE(CXConfigItem::GetItem(Text(t), 0));
    EXPECT_GE(probe.Count(), 1);
  }
  CXConfigItem::SetResolver(previous);
}

}  // namespace
