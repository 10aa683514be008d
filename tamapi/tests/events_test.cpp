// Event mappers and their converters, the access rules, the list mappers, tunnel names and the trust
// anchors, called directly.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commonlibs_test/temp_folder.h"
#include "tamapi/tamapi.h"

namespace {

// Checks the parts of the client library that need no running service, by calling them directly
// with small JSON texts and byte buffers. The mapper tests fill a map, look converters up by event
// name and carry values from JSON to the binary record and back, which fixes the record layouts.
// The access tests run tables of privileges against expected answers, and the rest covers list
// conversion, tunnel names, buffer sizes and trust anchors. MapHolder and JsonHolder release what
// they hold at the end of a scope, while converted data and values are freed by each test.
struct MapHolder {
  Map *map = mapConstruct(521, nullptr);
  ~MapHolder() { tamapiEventMapperFinalize(map); }
};

JSONValue *parse(const wchar_t *text) { return jsonValueParseWcs(text, nullptr, 0); }

// Owns the parsed value for its scope. The case tables below borrow value from such holders, so a
// holder must be declared before the table and outlive it.
struct JsonHolder {
  JSONValue *value;
  explicit JsonHolder(const wchar_t *text) : value(parse(text)) {}
  ~JsonHolder() { jsonValueFree(value); }
};

// The first call only measures. The count leaves out the terminator, so one place is added for it
// and removed again at the end: {"flags":2} has 11 characters, is written into 12 and returned as
// 11.
std::wstring serialised(const JSONValue *value) {
  std::wstring text(jsonValueSerialize(value, nullptr) + 1, L'\0');
  jsonValueSerializeWcs(value, text.data(), text.size());
  text.pop_back();
  return text;
}

// Reads the number low byte first, byte by byte, so any offset works whatever its alignment: 00 01
// 00 00 gives 256.
uint32_t u32At(const uint8_t *bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

// These three are never called by the registration test; only the difference between a null and a
// non-null function matters there.
JSONValue *dummyToJson(void *, const void *, int32_t) { return nullptr; }
void *dummyToBinary(void *, const JSONValue *, int32_t *) { return nullptr; }
void dummyFree(void *, void *) {}

TEST(EventMappers, RegisteringAcceptsANewNameOnceAndRefusesHalfConverters) {
  MapHolder m;
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"X", 20, dummyToJson, dummyToBinary, dummyFree), 1);
  // A taken name is refused even with another code and without converters, so an existing mapper
  // cannot be replaced.
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"X", 21, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"Y", 20, dummyToJson, nullptr, nullptr), 0);
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"Y", 20, nullptr, dummyToBinary, nullptr), 0);
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"Y", 20, nullptr, nullptr, dummyFree), 0);
  // This succeeds only because the three refused tries above left the name Y free.
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"Y", 20, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(tamapiEventMapperRegister(nullptr, L"Z", 20, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tamapiEventMapperRegister(m.map, nullptr, 20, nullptr, nullptr, nullptr), 0);
  // Just X and Y were accepted; the refused calls, those with a null map or name included, added
  // nothing.
  EXPECT_EQ(mapCount(m.map), 2u);
}

TEST(EventMappers, InitialisationRegistersTheNineStandardEventsWithTheirCodes) {
  MapHolder m;
  tamapiEventMapperInitialize(m.map);
  // The order of this table matters, because the position of a name is the code expected for it:
  // DEV_CONNECTED is 0 and DEV_QUIT is 8.
  const wchar_t *names[] = {L"DEV_CONNECTED", L"DEV_READY",  L"DEV_DISCONNECTED",
                            L"DEV_UNLOCKED",  L"DEV_LOCKED", L"DEV_PASSWORD_CHANGED",
                            L"DEV_RESETTING", L"DEV_ERROR",  L"DEV_QUIT"};
  ASSERT_EQ(mapCount(m.map), 9u);
  for (int i = 0; i < 9; ++i) {
    auto *mapper = static_cast<EventMapper *>(mapGet(m.map, names[i]));
    ASSERT_NE(mapper, nullptr) << i;
    EXPECT_EQ(mapper->code, i);
    // Codes 3 to 7 carry parameters and need converters. Codes 6 and 7, DEV_RESETTING and
    // DEV_ERROR, keep their number in the pointer itself, so there is nothing to free.
    bool converts = i >= 3 && i <= 7, frees = i >= 3 && i <= 5;
    EXPECT_EQ(mapper->toJson != nullptr, converts) << i;
    EXPECT_EQ(mapper->toBinary != nullptr, converts) << i;
    EXPECT_EQ(mapper->free != nullptr, frees) << i;
  }
  // The standard names are taken now.
  EXPECT_EQ(tamapiEventMapperRegister(m.map, L"DEV_READY", 1, nullptr, nullptr, nullptr), 0);
}

// Gives each test a fresh map with the standard events. The lookup result is used unchecked by the
// tests, so they may only ask for names that initialisation registers.
class StandardMappers : public ::testing::Test {
 protected:
  void SetUp() override { tamapiEventMapperInitialize(m.map); }
  EventMapper *mapper(const wchar_t *name) { return static_cast<EventMapper *>(mapGet(m.map, name)); }
  MapHolder m;
};

TEST_F(StandardMappers, LockedFlagsBecomeAFourByteDatum) {
  JsonHolder parameters(L"{\"flags\":2}");
  // The odd start value makes it visible that the converter writes the size itself.
  int32_t size = -5;
  void *data = mapper(L"DEV_LOCKED")->toBinary(nullptr, parameters.value, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(u32At(static_cast<uint8_t *>(data), 0), 2u);
  JSONValue *back = mapper(L"DEV_LOCKED")->toJson(nullptr, data, 4);
  EXPECT_EQ(serialised(back), L"{\"flags\":2}");
  jsonValueFree(back);
  // The datum goes back through the mapper's own free function, because the mapper decides how it
  // was allocated.
  mapper(L"DEV_LOCKED")->free(nullptr, data);
}

TEST_F(StandardMappers, ErrorAndResettingCarryTheirNumberAsTheDataItself) {
  for (const wchar_t *name : {L"DEV_ERROR", L"DEV_RESETTING"}) {
    JsonHolder parameters(L"11");
    int32_t size = -5;
    void *data = mapper(name)->toBinary(nullptr, parameters.value, &size);
    // The pointer is the number 11 and not an address, so it must never be dereferenced or freed.
    // The size of 0 says that no bytes are behind it.
    EXPECT_EQ(reinterpret_cast<intptr_t>(data), 11);
    EXPECT_EQ(size, 0);
    JSONValue *back = mapper(name)->toJson(nullptr, data, 0);
    EXPECT_EQ(serialised(back), L"11");
    jsonValueFree(back);
  }
}

TEST_F(StandardMappers, UnlockedRecordHoldsLengthHashAndFlags) {
  // 16 bytes 00..0F in base64.
  JsonHolder parameters(L"{\"password\":\"AAECAwQFBgcICQoLDA0ODw==\",\"flags\":256}");
  int32_t size = 0;
  auto *data = static_cast<uint8_t *>(mapper(L"DEV_UNLOCKED")->toBinary(nullptr, parameters.value, &size));
  ASSERT_NE(data, nullptr);
  // The record is a 4-byte length, 32 bytes for the hash and 4 bytes of flags, 40 in all, which
  // puts the hash at offset 4 and the flags at 36.
  EXPECT_EQ(size, 40);
  EXPECT_EQ(u32At(data, 0), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[4 + i], i);
  // The unused rest of the hash field is zeroed, so no stray memory content travels with the
  // record.
  for (int i = 16; i < 32; ++i) EXPECT_EQ(data[4 + i], 0);
  EXPECT_EQ(u32At(data, 36), 256u);
  JSONValue *back = mapper(L"DEV_UNLOCKED")->toJson(nullptr, data, 40);
  EXPECT_EQ(serialised(back), L"{\"password\":\"AAECAwQFBgcICQoLDA0ODw==\",\"flags\":256}");
  jsonValueFree(back);
  mapper(L"DEV_UNLOCKED")->free(nullptr, data);
}

TEST_F(StandardMappers, UnlockedPasswordOfThirtyThreeBytesLeavesTheHashEmpty) {
  // Base64 turns 4 characters into 3 bytes, so 44 characters give 33 bytes, one more than the hash
  // field holds.
  std::wstring text = L"{\"password\":\"" + std::wstring(44, L'A') + L"\",\"flags\":5}";  // 33 zero bytes
  JsonHolder parameters(text.c_str());
  int32_t size = 0;
  auto *data = static_cast<uint8_t *>(mapper(L"DEV_UNLOCKED")->toBinary(nullptr, parameters.value, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 40);
  // A hash that is too long is dropped whole, not cut to 32 bytes, and the flags still come
  // through.
  EXPECT_EQ(u32At(data, 0), 0u);
  EXPECT_EQ(u32At(data, 36), 5u);
  mapper(L"DEV_UNLOCKED")->free(nullptr, data);
}

TEST_F(StandardMappers, PasswordChangedRecordHoldsBothHashesAtTheirOffsets) {
  // old: 01 02 03 ("AQID"), new: FF EE ("/+4=").
  JsonHolder parameters(L"{\"old-password\":\"AQID\",\"new-password\":\"/+4=\"}");
  int32_t size = 0;
  auto *data = static_cast<uint8_t *>(mapper(L"DEV_PASSWORD_CHANGED")->toBinary(nullptr, parameters.value, &size));
  ASSERT_NE(data, nullptr);
  // Two blocks of a 4-byte length and a 32-byte hash make 72 bytes; the old password's block
  // starts at 0 and the new one's at 36.
  EXPECT_EQ(size, 72);
  EXPECT_EQ(u32At(data, 0), 3u);
  EXPECT_EQ(data[4], 1);
  EXPECT_EQ(data[6], 3);
  EXPECT_EQ(u32At(data, 36), 2u);
  EXPECT_EQ(data[40], 0xFF);
  EXPECT_EQ(data[41], 0xEE);
  JSONValue *back = mapper(L"DEV_PASSWORD_CHANGED")->toJson(nullptr, data, 72);
  // The new hash is written before the old one, although the input had them the other way round.
  // The text comparison depends on that order.
  EXPECT_EQ(serialised(back), L"{\"new-password\":\"/+4=\",\"old-password\":\"AQID\"}");
  jsonValueFree(back);
  // Without an old hash there is no "old-password".
  std::memset(data, 0, 4);
  // A size of -1 means that the size is unknown, and the converter then goes by the event's own
  // layout.
  back = mapper(L"DEV_PASSWORD_CHANGED")->toJson(nullptr, data, -1);
  EXPECT_EQ(serialised(back), L"{\"new-password\":\"/+4=\"}");
  jsonValueFree(back);
  mapper(L"DEV_PASSWORD_CHANGED")->free(nullptr, data);
}

TEST_F(StandardMappers, ToJsonRefusesEverySizeButTheLayoutsAndUnknown) {
  // The buffer is larger than the longest layout, 72 bytes, so the rows of unknown size stay
  // inside it. Its zeros read as hash lengths of 0, which are valid.
  uint8_t bytes[80] = {};
  struct Case {
    const wchar_t *name;
    int32_t size;
    bool accepted;
  } cases[] = {
      {L"DEV_UNLOCKED", 40, true},
      {L"DEV_UNLOCKED", -1, true},
      {L"DEV_UNLOCKED", 39, false},
      {L"DEV_UNLOCKED", 41, false},
      {L"DEV_LOCKED", 4, true},
      {L"DEV_LOCKED", 8, false},
      {L"DEV_LOCKED", 0, false},
      {L"DEV_PASSWORD_CHANGED", 72, true},
      {L"DEV_PASSWORD_CHANGED", 40, false},
      {L"DEV_ERROR", 0, true},
      {L"DEV_ERROR", -1, true},
      {L"DEV_ERROR", 4, false},
      {L"DEV_RESETTING", 1, false},
  };
  for (const Case &c : cases) {
    // For DEV_ERROR the address of the buffer is itself taken as the number, so only whether a
    // value comes back is compared, not its content.
    JSONValue *json = mapper(c.name)->toJson(nullptr, bytes, c.size);
    EXPECT_EQ(json != nullptr, c.accepted) << c.size;
    jsonValueFree(json);
  }
}

TEST_F(StandardMappers, ToJsonRefusesAHashLengthBeyondTheRecord) {
  // Only the first byte is set, which makes the leading length 33, one above the 32 bytes
  // available. Both sizes passed below are right, so the length alone causes the refusal.
  uint8_t bytes[72] = {33};
  EXPECT_EQ(mapper(L"DEV_UNLOCKED")->toJson(nullptr, bytes, 40), nullptr);
  EXPECT_EQ(mapper(L"DEV_PASSWORD_CHANGED")->toJson(nullptr, bytes, 72), nullptr);
}

TEST(CookieAccess, EntriesAllowTheCookiesTheyName) {
  JsonHolder privileges(L"{\"cookies\":[\"S/*\",\"T/n\",\"m\"]}");
  JsonHolder all(L"{\"cookies\":[\"*\"]}");
  JsonHolder none(L"{\"version\":1}");
  struct Case {
    const JSONValue *privileges;
    const wchar_t *section, *name;
    int allowed;
  } cases[] = {
      {privileges.value, L"S", L"a", 1}, {privileges.value, L"S", L"", 1},  {privileges.value, L"S2", L"a", 0},
      {privileges.value, L"T", L"n", 1}, {privileges.value, L"T", L"o", 0}, {privileges.value, L"", L"m", 1},
      {privileges.value, L"X", L"m", 0}, {privileges.value, L"", L"n", 0},  {all.value, L"any", L"thing", 1},
      {all.value, L"", L"x", 1},         {none.value, L"S", L"a", 0},       {nullptr, L"S", L"a", 0},
  };
  // The table also covers privileges without a "cookies" list and no privileges at all; both deny
  // access.
  for (const Case &c : cases)
    EXPECT_EQ(tamapiIsCookieAccessible(c.privileges, c.section, c.name), c.allowed)
        << std::string(c.section, c.section + wcslen(c.section)) << "/" << std::string(c.name, c.name + wcslen(c.name));
}

TEST(CookieAccess, AnEntryPartOverTheLimitNeverMatches) {
  // A part may have up to 1023 characters. The section of 1024 is asked for exactly as the entry
  // spells it and is still refused, while the one of 1023 matches.
  std::wstring section(1024, L's');
  std::wstring text = L"{\"cookies\":[\"" + section + L"/*\",\"" + std::wstring(1023, L't') + L"/*\"]}";
  JsonHolder privileges(text.c_str());
  EXPECT_EQ(tamapiIsCookieAccessible(privileges.value, section.c_str(), L"a"), 0);
  EXPECT_EQ(tamapiIsCookieAccessible(privileges.value, std::wstring(1023, L't').c_str(), L"a"), 1);
}

TEST(CookieAccess, TheFilterKeepsTheAccessibleNamesOfOneSection) {
  JsonHolder privileges(L"{\"cookies\":[\"S/a\",\"S/c\"]}");
  TamapiCookieFilterContext context{privileges.value, L"S"};
  wchar_t a[] = L"a", b[] = L"b", c[] = L"c";
  // The list only borrows these local arrays, which is why the filter and the final release get no
  // function for freeing the data.
  ListNode *names = listAppend(listAppend(listAppend(nullptr, a), b), c);
  names = listFilterEx(names, tamapiIsCookieAccessibleFilter, nullptr, &context);
  ASSERT_EQ(listCount(names), 2u);
  // Comparing pointers shows that the filter keeps the original entries in their order and makes
  // no copies.
  EXPECT_EQ(listGet(names, 0), a);
  EXPECT_EQ(listGet(names, 1), c);
  listRelease(names, nullptr);
}

TEST(CustomEvents, PatternsAndBooleansDecide) {
  // A trailing star also matches nothing at all, so "ab*" allows "ab" itself as well as "abc".
  // Without the star the names must be equal.
  JsonHolder prefix(L"{\"events\":{\"DEV_CUSTOM\":[\"ab*\"]}}");
  JsonHolder exact(L"{\"events\":{\"DEV_CUSTOM\":[\"ab\"]}}");
  JsonHolder yes(L"{\"events\":{\"DEV_CUSTOM\":true}}");
  JsonHolder no(L"{\"events\":{\"DEV_CUSTOM\":false}}");
  JsonHolder missing(L"{\"events\":{}}");
  struct Case {
    const JSONValue *privileges;
    const wchar_t *event;
    int allowed;
  } cases[] = {
      {prefix.value, L"ab", 1}, {prefix.value, L"abc", 1}, {prefix.value, L"a", 0},
      {prefix.value, L"b", 0},  {exact.value, L"ab", 1},   {exact.value, L"abc", 0},
      {yes.value, L"x", 1},     {no.value, L"x", 0},       {missing.value, L"x", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(tamapiIsCustomEventAllowed(c.privileges, c.event), c.allowed);
}

TEST(ListMappers, TextsParseWhereTheyCanAndValuesBecomeTexts) {
  JSONValue *number = jsonDataMapper(nullptr, L"12");
  EXPECT_EQ(number->type, JSON_TYPE_NUMBER);
  // Text that does not parse as JSON is not an error: it becomes a JSON string with the same
  // characters.
  JSONValue *text = jsonDataMapper(nullptr, L"not json");
  EXPECT_EQ(std::wstring(jsonStringDef(text, L"")), L"not json");
  JsonHolder list(L"[\"a\",{\"x\":1}]");
  // A JSON string comes back as its bare characters without quotes, any other value as its
  // serialised text. The caller frees both results.
  wchar_t *first = jsonDataUnmapper(nullptr, jsonListGet(list.value, 0));
  wchar_t *second = jsonDataUnmapper(nullptr, jsonListGet(list.value, 1));
  EXPECT_EQ(std::wstring(first), L"a");
  EXPECT_EQ(std::wstring(second), L"{\"x\":1}");
  free(first);
  free(second);
  jsonValueFree(number);
  jsonValueFree(text);
}

TEST(TunnelNames, SlotsAreWrittenInUpperCaseHexadecimal) {
  wchar_t buffer[16];
  // The name is the prefix, a letter chosen by the fourth argument (c for 1, e for 0) and the slot
  // as a hexadecimal digit, so slot 10 ends in A.
  ASSERT_NE(tamapiMakeTunnelName(L"ABC", buffer, 16, 1, 10), 0);
  EXPECT_EQ(std::wstring(buffer), L"ABCcA");
  ASSERT_NE(tamapiMakeTunnelName(L"ABC", buffer, 16, 0, 10), 0);
  EXPECT_EQ(std::wstring(buffer), L"ABCeA");
  // The name has 5 characters and needs 6 places with its terminator, so a buffer of 4 is refused
  // with 0.
  EXPECT_EQ(tamapiMakeTunnelName(L"ABC", buffer, 4, 0, 10), 0);
}

TEST(DeviceList, BufferSizesThatHoldNoWholeRecordAreRefused) {
  EXPECT_EQ(sizeof(DeviceServiceRecord), 4228u);
  std::vector<DeviceServiceRecord> records(3);
  // The size is counted in bytes and must be a multiple of the record size; two records and one
  // extra byte are refused, not rounded down.
  EXPECT_EQ(tamapiDevicesList(records.data(), 4228 * 2 + 1), -2);
  EXPECT_EQ(tamapiDevicesList(records.data(), 0), -2);
  // A null buffer with size 0 gives 0 and not the error that size 0 gives with a real buffer.
  EXPECT_EQ(tamapiDevicesList(nullptr, 0), 0);
}

// The object list still belongs to the store, so nothing is freed here.
int storeSize(X509_STORE *store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(TrustAnchors, TheBuiltInStoreHoldsTwoCertificates) {
  // A value left in the environment would replace the built-in anchors and change the count.
  unsetenv("TAMAPI_CA_FILE");
  X509_STORE *store = tamapiGetCACertificates();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(storeSize(store), 2);
  X509_STORE_free(store);
}

TEST(TrustAnchors, TheSettingReplacesTheAnchorsAndAnUnreadableFileGivesNone) {
  commonlibs_test::TempFolder temp("tamapi-anchors");
  const std::string folder = temp.path();
  setenv("TAMAPI_CA_FILE", (folder + "/missing.pem").c_str(), 1);
  EXPECT_EQ(tamapiGetCACertificates(), nullptr);
  // The file has proper PEM markers around a body that is no certificate, so it can be opened but
  // yields no anchor.
  std::ofstream(folder + "/bad.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  setenv("TAMAPI_CA_FILE", (folder + "/bad.pem").c_str(), 1);
  EXPECT_EQ(tamapiGetCACertificates(), nullptr);
  // The environment is shared by the whole process, so the setting is removed before other tests
  // ask for the anchors.
  unsetenv("TAMAPI_CA_FILE");
}

}  // namespace
