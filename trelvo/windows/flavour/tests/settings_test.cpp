// The settings of the Windows build: its two extra rows and the configuration file from the
// registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "winsys/registry.h"  // before the library's own Win32 names

#include "programpath.h"
#include "tempdir.h"
#include "xsettings.h"
#include "xtimer.h"
#include "xx.h"

namespace {
const std::string kHome = TestHomeFolder();

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }
std::string Fs(const CLBText& t) { return reinterpret_cast<const char*>(t.BufferFileNameConst()); }
// Each unit takes two bytes in the host's byte order, and the extra zero unit stays as the
// terminator: u"" becomes 2 zero bytes, a three-letter string 8 bytes.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// Registry entries are not part of the test object, so they are cleared on both sides of each
// test; a ConfigFile value left behind could otherwise reach the next one.
class WindowsSettings : public ::testing::Test {
 protected:
  WindowsSettings() : m_xProgram(m_xDir.File("program")) { win::registryClear(); }
  ~WindowsSettings() override { win::registryClear(); }
  CXPointer<CXSettings> Make(int storage) {
    CXPointer<CXSettings> s = CXSettings::NewObject(false);
    s->SetType(&m_xRoot, storage);
    return s;
  }
  // Declaration order matters: m_xProgram is built from a path inside m_xDir, so the folder must
  // be constructed first, and it is destroyed after it.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXX m_xRoot;
};

TEST_F(WindowsSettings, TheTableHas33RowsWithTheTimerAndFlushLevels) {
  // The row holding ECommandType_Count ends the table and is not counted, so 33 rows means indexes
  // 0 to 32, and 31 and 32 below are the last two.
  int rows = 0;
  while (avSettingsTable[rows].m_eCommand != ECommandType_Count) ++rows;
  EXPECT_EQ(33, rows);
  EXPECT_EQ(std::wstring(L"TIMERLEVEL"), avSettingsTable[31].m_pszKey);
  EXPECT_EQ(std::wstring(L"Time measuring the code 0=No, 1=Summary, 2=Details."), avSettingsTable[31].m_pszDescription);
  EXPECT_EQ(std::wstring(L"FLUSHLEVEL"), avSettingsTable[32].m_pszKey);
  EXPECT_EQ(std::wstring(L"Flush level. 0=build-default, 1=none, 2=more, 3=even more(used for build-default), 4=All."),
            avSettingsTable[32].m_pszDescription);
  CXPointer<CXSettings> s = Make(0);
  // The test itself never writes config.txt, so the two names can be found only if Make(0) left
  // the file there.
  const std::string text = CTempDir::Read(m_xDir.File("config.txt"));
  EXPECT_NE(std::string::npos, text.find("# TIMERLEVEL")) << text;
  EXPECT_NE(std::string::npos, text.find("# FLUSHLEVEL")) << text;
}

TEST_F(WindowsSettings, TimerLevelSwitchesTheTimers) {
  CXPointer<CXSettings> s = Make(0);
  EXPECT_TRUE(s->SetParameterValue(Text("TIMERLEVEL=2"), true));
  EXPECT_EQ(2, s->GetTimerLevel());
  // Read through the static getter as well, so a value stored in the settings object alone would
  // not pass.
  EXPECT_EQ(2, CXTimer::GetLevel());
  EXPECT_TRUE(s->SetParameterValue(Text("FLUSHLEVEL=4"), true));
  EXPECT_EQ(4, s->GetFlushLevel());
}

TEST_F(WindowsSettings, AnEmptyRegistryValueGetsTheDefaultPathWhichIsThenLoaded) {
  CXPointer<CXSettings> s = Make(0);
  win::registryPut(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelm\\Trelvo", "ConfigFile", win::REG_SZ, Utf16Bytes(u""));
  EXPECT_TRUE(s->SetParameterValue(Text("LOADCONFIGREGISTRY=1"), true));
  EXPECT_EQ(m_xDir.File("config.txt"), Fs(s->GetLoadConfigFile()));
  win::DWORD type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(win::registryGet(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelm\\Trelvo", "ConfigFile", type, data));
  std::string stored;
  // Keeps the low byte of each two-byte unit, which is enough for an ASCII path; the i + 1 test
  // stops before an odd last byte.
  for (size_t i = 0; i + 1 < data.size(); i += 2) stored += char(data[i]);
  // The library's own form of the path, as its wide text holds it.
  EXPECT_EQ(m_xDir.Path() + "\\config.txt" + std::string(1, '\0'), stored);
}

TEST_F(WindowsSettings, ARegistryValueNamesTheFileToLoad) {
  CTempDir::Write(m_xDir.File("other.txt"), "PROXY = px:3128\r\n");
  std::u16string path;
  for (char c : m_xDir.File("other.txt")) path += char16_t(c);
  win::registryPut(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelm\\Trelvo", "ConfigFile", win::REG_SZ, Utf16Bytes(path));
  CXPointer<CXSettings> s = Make(0);
  EXPECT_TRUE(s->SetParameterValue(Text("LOADCONFIGREGISTRY=yes"), true));
  EXPECT_EQ(m_xDir.File("other.txt"), Fs(s->GetLoadConfigFile()));
  // The proxy from other.txt shows that the file was read, not just that its path was noted.
  EXPECT_EQ("px:3128", std::string(reinterpret_cast<const char*>(s->GetProxy().BufferUTF8Const())));
}
}  // namespace
