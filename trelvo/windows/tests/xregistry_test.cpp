/*
 * Checks registry reads and writes against a simulated registry, along with the choice of config
 * file and proxy that rests on them. Tests put raw bytes, refused keys or failing statuses into
 * it, call CXRegistry or a helper, and compare the result with the exact trace and the assertion
 * that fired. The registry is shared between tests, so the fixture clears it around each one. The
 * tracer and probe have to exist before the call they observe.
 */
#include "xregistry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "assertprobe.h"
#include "quiettracer.h"
#include "xproxy.h"

namespace {
const char kTrelvo[] = "SOFTWARE\\Quelm\\Trelvo";
const char kInternet[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Registry strings are kept as UTF-16 bytes. Three characters give 8 bytes with the terminator and
// 6 without; the vector starts zeroed, so the copy needs to cover only the characters.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s, bool terminator = true) {
  std::vector<uint8_t> b((s.size() + (terminator ? 1 : 0)) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}
// Keeps the machine's byte order: on a little-endian machine 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> DwordBytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { win::registryClear(); }
  // Clearing again here keeps a test's entries from reaching tests outside this fixture.
  void TearDown() override { win::registryClear(); }
};

TEST_F(RegistryTest, AnAbsentDwordIsZeroWithoutAMessage) {
  CXRegistry r(win::HKEY_CURRENT_USER);
  CQuietTracer quiet;
  CAssertProbe probe;
  // A missing value is an ordinary outcome, so the caller can't tell it from a stored zero.
  EXPECT_EQ(0u, r.GetDWORD(L"Software\\Nothing", L"Missing"));
  EXPECT_EQ("", quiet.Output());
  EXPECT_EQ(0, probe.Count());
}

TEST_F(RegistryTest, DwordAndStringValuesAreRead) {
  win::registryPut(win::HKEY_CURRENT_USER, "Software\\T", "Count", win::REG_DWORD, DwordBytes(0x01020304));
  // The clef lies beyond U+FFFF and takes two UTF-16 units, so this text has 7 units, or 16 bytes
  // with its terminator. It must come back as the same wide text even where wchar_t holds a whole
  // code point.
  win::registryPut(win::HKEY_CURRENT_USER, "Software\\T", "Name", win::REG_SZ, Utf16Bytes(u"gr\u00FC\u00DF 𝄞"));
  CXRegistry r(win::HKEY_CURRENT_USER);
  EXPECT_EQ(0x01020304u, r.GetDWORD(L"Software\\T", L"Count"));
  EXPECT_EQ(L"gr\u00FC\u00DF 𝄞", r.GetString(L"Software\\T", L"Name"));
  EXPECT_EQ(L"", r.GetString(L"Software\\T", L"Other"));
}

TEST_F(RegistryTest, AWrongDwordSizeIsReported) {
  win::registryPut(win::HKEY_CURRENT_USER, "Software\\T", "Short", win::REG_BINARY, {1, 2});
  CXRegistry r(win::HKEY_CURRENT_USER);
  CQuietTracer quiet;
  CAssertProbe probe;
  // Both the type and the two-byte size are wrong here; the result is zero and not a number made
  // from the bytes that exist.
  EXPECT_EQ(0u, r.GetDWORD(L"Software\\T", L"Short"));
  EXPECT_EQ(
      "Bad type or DWORD size when reading key value Short in key Software\\T\n"
      "****** Assertion failure at line  542:XRegistry.cpp (CXRegistry::GetDWORD)" TRACE_EOL,
      quiet.Output());
  // The number tells which check in GetDWORD fired: 542 for type or size, 548 for a failed read.
  EXPECT_EQ(542, probe.LastLine());
}

TEST_F(RegistryTest, AStringReadOfAnotherTypeIsReported) {
  win::registryPut(win::HKEY_CURRENT_USER, "Software\\T", "Count", win::REG_DWORD, DwordBytes(7));
  CXRegistry r(win::HKEY_CURRENT_USER);
  CQuietTracer quiet;
  CAssertProbe probe;
  // The type is checked first, so the four bytes of the number are not taken for characters.
  EXPECT_EQ(L"", r.GetString(L"Software\\T", L"Count"));
  EXPECT_EQ(
      "Bad type when reading key value Count in key Software\\T\n"
      "****** Assertion failure at line  569:XRegistry.cpp (CXRegistry::GetString)" TRACE_EOL,
      quiet.Output());
  EXPECT_EQ(569, probe.LastLine());
}

TEST_F(RegistryTest, AStringWithoutTerminatorThatFillsTheBufferStaysInsideIt) {
  // 520 units make 1040 bytes with no zero at the end. Windows returns such a value as stored, so
  // the reader has to take the length from the byte count and not look for a terminator.
  win::registryPut(win::HKEY_CURRENT_USER, "Software\\T", "Long", win::REG_SZ,
                   Utf16Bytes(std::u16string(520, u'x'), false));
  CXRegistry r(win::HKEY_CURRENT_USER);
  EXPECT_EQ(std::wstring(520, L'x'), r.GetString(L"Software\\T", L"Long"));
}

TEST_F(RegistryTest, ReadErrorsAreReportedWithTheirStatus) {
  // The failure covers the whole key, so neither A nor B has to be stored for its read to fail.
  win::registryFailReads(win::HKEY_CURRENT_USER, "Software\\T", 1015);
  CXRegistry r(win::HKEY_CURRENT_USER);
  CQuietTracer quiet;
  EXPECT_EQ(0u, r.GetDWORD(L"Software\\T", L"A"));
  EXPECT_EQ(L"", r.GetString(L"Software\\T", L"B"));
  EXPECT_EQ(
      "Bad status 1015 when reading key value A in key Software\\T\n"
      "****** Assertion failure at line  548:XRegistry.cpp (CXRegistry::GetDWORD)" TRACE_EOL
      "Bad status 1015 when reading key value B in key Software\\T\n"
      "****** Assertion failure at line  574:XRegistry.cpp (CXRegistry::GetString)" TRACE_EOL,
      quiet.Output());
}

TEST_F(RegistryTest, AKeyThatRefusesAccessIsReportedOnEveryUse) {
  // Access denied has a message of its own, while status 1009 below gets the general one that
  // prints the number.
  win::registryDenyOpen(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", win::ERROR_ACCESS_DENIED);
  win::registryDenyOpen(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", 1009);
  CXRegistry r(win::HKEY_LOCAL_MACHINE);
  CQuietTracer quiet;
  CAssertProbe probe;
  EXPECT_EQ(L"", r.GetString(L"SOFTWARE\\Locked", L"ConfigFile"));
  // A write to a key that won't open is reported twice, by __OpenKey and again by SetString; the
  // two read methods add no assertion of their own.
  EXPECT_FALSE(r.SetString(L"SOFTWARE\\Locked", L"ConfigFile", L"x"));
  EXPECT_EQ(0u, r.GetDWORD(L"SOFTWARE\\Broken", L"V"));
  EXPECT_EQ(
      "Access denied to registry key SOFTWARE\\Locked\n"
      "****** Assertion failure at line  525:XRegistry.cpp (CXRegistry::__OpenKey)" TRACE_EOL
      "Access denied to registry key SOFTWARE\\Locked\n"
      "****** Assertion failure at line  525:XRegistry.cpp (CXRegistry::__OpenKey)" TRACE_EOL
      "****** Assertion failure at line  591:XRegistry.cpp (CXRegistry::SetString)" TRACE_EOL
      "Error 1009 when opening registry key SOFTWARE\\Broken\n"
      "****** Assertion failure at line  525:XRegistry.cpp (CXRegistry::__OpenKey)" TRACE_EOL,
      quiet.Output());
  EXPECT_EQ(4, probe.Count());  // 525 three times and 591 for the failed write
  EXPECT_EQ(525, probe.LastLine());
}

TEST_F(RegistryTest, AFailedValueWriteIsReportedAndLeavesTheValueAsItWas) {
  CXRegistry r(win::HKEY_LOCAL_MACHINE);
  // Writing the old value first also creates the key, so the later failure comes from writing the
  // value and not from opening the key.
  ASSERT_TRUE(r.SetString(L"SOFTWARE\\Full", L"ConfigFile", L"old"));
  win::registryFailWrites(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Full", 1013);
  CQuietTracer quiet;
  CAssertProbe probe;
  EXPECT_FALSE(r.SetString(L"SOFTWARE\\Full", L"ConfigFile", L"new"));
  EXPECT_EQ(
      "Bad status 1013 when writing key value ConfigFile in key SOFTWARE\\Full\n"
      "****** Assertion failure at line  591:XRegistry.cpp (CXRegistry::SetString)" TRACE_EOL,
      quiet.Output());
  // Only the write itself asserts, because this time the key opened.
  EXPECT_EQ(1, probe.Count());
  EXPECT_EQ(L"old", r.GetString(L"SOFTWARE\\Full", L"ConfigFile"));
}

TEST_F(RegistryTest, AStringIsStoredWithItsTerminator) {
  CXRegistry r(win::HKEY_CURRENT_USER);
  ASSERT_TRUE(r.SetString(L"Software\\New", L"Path", L"C:\\a b"));
  DWORD type = 0;
  std::vector<uint8_t> data;
  // Looks at the stored bytes directly, since reading through GetString would not show whether the
  // terminator was saved. The six characters of the path must take 14 bytes.
  ASSERT_TRUE(win::registryGet(win::HKEY_CURRENT_USER, "Software\\New", "Path", type, data));
  EXPECT_EQ(win::REG_SZ, type);
  EXPECT_EQ(Utf16Bytes(u"C:\\a b"), data);
}

TEST_F(RegistryTest, AnEmptyConfigFileValueIsFilledWithTheDefaultPath) {
  win::registryPut(win::HKEY_LOCAL_MACHINE, kTrelvo, "ConfigFile", win::REG_SZ, Utf16Bytes(u""));
  EXPECT_EQ(std::wstring(L"C:\\Lib\\config.txt"),
            RegistryConfigFile(CLBText(L"C:\\Lib\\config.txt")).BufferWideConst());
  DWORD type = 0;
  std::vector<uint8_t> data;
  // The default is not just returned but also written back, so the next lookup finds it stored.
  ASSERT_TRUE(win::registryGet(win::HKEY_LOCAL_MACHINE, kTrelvo, "ConfigFile", type, data));
  EXPECT_EQ(Utf16Bytes(u"C:\\Lib\\config.txt"), data);
}

TEST_F(RegistryTest, AStoredConfigFileValueNamesTheFileToLoad) {
  win::registryPut(win::HKEY_LOCAL_MACHINE, kTrelvo, "ConfigFile", win::REG_SZ, Utf16Bytes(u"D:\\cfg.txt"));
  // A stored path wins over the default passed in.
  EXPECT_EQ(std::wstring(L"D:\\cfg.txt"), RegistryConfigFile(CLBText(L"C:\\Lib\\config.txt")).BufferWideConst());
}

struct ProxyCase {
  const char* setting;
  bool enable;  // ProxyEnable for "auto"
  bool expected;
  const char* trace;
};

TEST_F(RegistryTest, TheProxySettingChoosesNoneTheSystemProxyOrItsOwnString) {
  win::registryPut(win::HKEY_CURRENT_USER, kInternet, "ProxyServer", win::REG_SZ, Utf16Bytes(u"HTTPS=10.0.0.1:8080"));
  const ProxyCase cases[] = {
      {"no", true, false, ""},
      {"NO", true, false, ""},
      {"auto", true, true, "Using automatic proxy detection\n"},
      {"AUTO", true, true, "Using automatic proxy detection\n"},
      {"Auto", false, false, "Using automatic proxy detection\nProxy disabled according to automatic detection\n"},
      {"HTTPS=10.0.0.2:3128", true, true, "Using proxystring from config file\n"},
      {"ftp=a:1", true, false, "Using proxystring from config file\nInvalid proxy setting\n"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.setting);
    win::registryPut(win::HKEY_CURRENT_USER, kInternet, "ProxyEnable", win::REG_DWORD, DwordBytes(c.enable ? 1 : 0));
    // A new proxy for each row keeps candidates of earlier rows out of the count below.
    CXProxy proxy(nullptr, nullptr);
    bool automatic = false;
    CQuietTracer quiet;
    EXPECT_EQ(c.expected, ChooseSystemProxy(proxy, c.setting, automatic));
    EXPECT_EQ(c.trace, quiet.Output());
    if (c.expected) {
      // Has to stop the test on a mismatch, because the next line reads the first candidate.
      ASSERT_EQ(1u, proxy.GetCandidates().size());
      EXPECT_STREQ(strcasecmp(c.setting, "auto") == 0 ? "10.0.0.1" : "10.0.0.2", proxy.GetCandidates()[0].m_szHost);
    }
  }
}
}  // namespace
