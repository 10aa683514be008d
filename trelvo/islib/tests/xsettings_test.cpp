/*
 * Checks how settings get their values: from config.txt, from single KEY=value lines and from rows
 * a server sends to a client. A test writes its files first and then calls Make, because setting
 * the type loads the configuration. Which rows take effect depends on that type, and a row of the
 * other side is passed over without an error. Later steps change values through SetParameterValue
 * or a CXParams buffer and read them back through the getters, while CAssertProbe counts the
 * reported refusals.
 */
#include "xsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "serverstore.h"
#include "xparams.h"
#include "xgpc.h"
#include "xsharenode.h"
#include "xsyncfilter.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

// HOME is read once per process: point it at a fresh folder before anything reads it.
const std::string kHome = TestHomeFolder();

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
std::string Str(const CLBText &t) { return reinterpret_cast<const char *>(t.BufferUTF8Const()); }
// Gives the file name form, in which backslashes have become slashes; Str gives the text as it is
// held. The Macros test shows both for one path.
std::string Fs(const CLBText &t) { return reinterpret_cast<const char *>(t.BufferFileNameConst()); }

class Settings : public ::testing::Test {
 protected:
  // Places the program in the temporary folder, so config.txt and relative file names are looked
  // up there.
  Settings() : m_xProgram(m_xDir.File("program")) {}
  // A settings object of the given type (0 client, 1 server) loaded from the folder.
  CXPointer<CXSettings> Make(int storage) {
    CXPointer<CXSettings> s = CXSettings::NewObject(false);
    // Loads the configuration for this type, unless a getter called earlier has already caused the
    // load.
    s->SetType(&m_xRoot, storage);
    return s;
  }
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXX m_xRoot;
};

TEST_F(Settings, MissingConfigFileIsCreatedFromTheTemplate) {
  // Finds no config.txt, so this call writes the template that is read next.
  CXPointer<CXSettings> s = Make(1);
  const std::string text = CTempDir::Read(m_xDir.File("config.txt"));
  std::string expect =
      "# These are the default values. To change one of them - remove the leading # and set the desired value.\r\n"
      "# The rest of a line following the # is treated as a comment.\r\n\r\n"
      "# %root% and %temp% can be used for the OS specific root drive/directory and temp path.\r\n\r\n";
  // The header is compared alone; the rows after it begin with # and so leave the defaults in
  // force when the file is read back.
  EXPECT_EQ(text.substr(0, expect.size()), expect);
  EXPECT_NE(text.find("# HOSTPORT                  = 11234                  # Server: Port the trelvo server is "
                      "listening on\r\n"),
            std::string::npos);
  int lines = 0;
  // Starts behind the header and steps over each two-byte line end, so it counts one per row.
  for (size_t at = expect.size(); (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 31);
  // Its paths are in this system's form.
  EXPECT_NE(text.find("# SERVERPATH                = %root%/Trelvo          # Server: "), std::string::npos);
  EXPECT_NE(text.find("# LOGFILEPATH               = %exepath%/..           # Local: "), std::string::npos);
  EXPECT_EQ(s->GetHostPort(), 11234);
  // The default is 5 * 1024 * 1024 bytes.
  EXPECT_EQ(s->GetSmallFileSizeLimit(), 5242880);
  EXPECT_EQ(Fs(s->GetLoadConfigFile()), m_xDir.File("config.txt"));
  EXPECT_EQ(Str(s->GetDenyBrowserMessage()), "This is the entry point for Trelvo devices.");
}

TEST_F(Settings, AConfigurationFolderSettingTakesThePlaceOfTheProgramsFolder) {
  const std::string folder = m_xDir.File("state");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  CTempDir::Write(folder + "/config.txt", "hostport = 8000\r\n");
  // Must be set before Make, which loads the file, and still be set for __GetFileName, which looks
  // the folder up when called.
  setenv("TRELVO_CONFIG_DIR", folder.c_str(), 1);
  CXPointer<CXSettings> s = Make(1);
  const std::string listed = Fs(CXSettings::__GetFileName(Text("Current.txt")));
  // Removed before the checks so that later tests in this process use the program's folder again.
  // The loaded values stay in s.
  unsetenv("TRELVO_CONFIG_DIR");
  EXPECT_EQ(s->GetHostPort(), 8000);
  EXPECT_EQ(Fs(s->GetLoadConfigFile()), folder + "/config.txt");
  EXPECT_EQ(listed, folder + "/Current.txt");
}

TEST_F(Settings, ScopeOfFileLines) {
  // One file serves both sides: the port is a server row and the size limit a client row. The
  // lower-case key shows that case does not matter.
  CTempDir::Write(m_xDir.File("config.txt"), "hostport = 8000\r\nSMALLFILESIZELIMIT=10\r\n");
  CXPointer<CXSettings> server = Make(1);
  EXPECT_EQ(server->GetHostPort(), 8000);
  EXPECT_EQ(server->GetSmallFileSizeLimit(), 5242880);
  CXPointer<CXSettings> client = Make(0);
  EXPECT_EQ(client->GetHostPort(), 11234);
  // The file gives the limit in units of 1024 bytes: 10 becomes 10240.
  EXPECT_EQ(client->GetSmallFileSizeLimit(), 10240);
  // Returns true although the client ignores the server row, so the result does not tell whether a
  // value was changed.
  EXPECT_TRUE(client->SetParameterValue(Text("hostport = 9000"), true));
  EXPECT_EQ(client->GetHostPort(), 11234);
}

TEST_F(Settings, KeysMayBeAbbreviatedWhileUnambiguous) {
  CXPointer<CXSettings> s = Make(1);
  // The start of a key is enough when it fits a single row; here it reaches the server's thread
  // limit.
  EXPECT_TRUE(s->SetParameterValue(Text("SERVERMAX=50"), true));
  EXPECT_EQ(s->GetServerMaxThreads(), 50);
  CAssertProbe probe;
  // SERVER begins several keys, such as SERVERPATH and SERVERINTERFACEPORT, so it is refused and
  // reported instead of taking the first match.
  EXPECT_FALSE(s->SetParameterValue(Text("SERVER=1"), true));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(s->SetParameterValue(Text("HOSTP=1"), true));
  EXPECT_EQ(s->GetHostPort(), 1);
  EXPECT_FALSE(s->SetParameterValue(Text("HOST=x"), true));
  // The keys are spelled with one D, as in HOSTADRESS. A spelling with two is not the beginning of
  // such a key, so it does not pass as an abbreviation.
  for (const char *twoD : {"HOSTADDRESS=x", "SERVERINTERFACEADDRESS=x"})
    EXPECT_FALSE(s->SetParameterValue(Text(twoD), false));
}

TEST_F(Settings, ValuesEndAtBlanksUnlessQuoted) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_TRUE(s->SetParameterValue(Text("DENYBROWSERMESSAGE=Hello world"), true));
  // The rest of an unquoted value is dropped without an error.
  EXPECT_EQ(Str(s->GetDenyBrowserMessage()), "Hello");
  // The quotes keep the blank, and what follows the closing quote is not part of the value.
  EXPECT_TRUE(s->SetParameterValue(Text("DENYBROWSERMESSAGE=\"Hello world\" # greeting"), true));
  EXPECT_EQ(Str(s->GetDenyBrowserMessage()), "Hello world");
}

TEST_F(Settings, CommonRowsComeFromTheServerOnly) {
  CXPointer<CXSettings> server = Make(1);
  const int64_t before = server->GetSyncLimitSizeMax();
  EXPECT_TRUE(server->SetParameterValue(Text("SYNCLIMITSIZEMAX=10"), true));
  // The line is accepted, but the server keeps its own limit.
  EXPECT_EQ(server->GetSyncLimitSizeMax(), before);

  CXParams out;
  ASSERT_TRUE(server->ServerAddSettings(out));
  // The client's root context holds a node whose filter has not taken the size limits yet.
  CXPointer<CXX> root(new CXX());
  CXPointer<CXSettings> client = CXSettings::NewObject(false);
  client->SetType(root.get(), 0);
  CXParams in;
  ASSERT_TRUE(in.AddParam(Text("SYNCLIMITSIZEMAX=10\n")));
  // Makes the bytes just written the ones to be read, so the client meets them as it would a
  // server's message.
  in.SetBuffGet(std::vector<unsigned char>(in.GetWriteBuffer(), in.GetWriteBuffer() + in.GetWritePos()).data(),
                in.GetWritePos());
  // The node needs a member, the member a share and a device, and the share an account, so they
  // are created in this order.
  CXPointer<CXAccount> account = root->GetAccountPointer(CServerStore::G(1, 0xAA), EAuto_Create, false);
  CXPointer<CXGroup> share = root->GetGroupPointer(account, CServerStore::G(2, 0xBB), EAuto_Create, false);
  CXPointer<CXPC> pc = root->GetPCPointer(CServerStore::G(3, 0xCC), EAuto_Create, false);
  CXPointer<CXGPC> member = root->GetGPCPointer(share.get(), pc.get(), EAuto_Create, false);
  CXPointer<CXTcpStatus> status(new CXTcpStatus(root.get(), false));
  CXPointer<CXShareNode> node =
      root->GetShareNodeArray()->GetShareNode(member.get(), nullptr, nullptr, true, status.get(), false);
  ASSERT_TRUE(node);
  // The filter starts without a limit, so the later value must come from ClientAcceptSettings.
  ASSERT_EQ(node->GetSyncFilter()->GetMaxSize(), 0);
  ASSERT_TRUE(client->ClientAcceptSettings(in));
  // This row counts in units of 1024 * 1024 bytes: 10 becomes 10485760.
  EXPECT_EQ(client->GetSyncLimitSizeMax(), 10485760);
  // The nodes' filters took the limits of the root context's settings.
  EXPECT_EQ(node->GetSyncFilter()->GetMaxSize(), root->GetSettings()->GetSyncLimitSizeMax());
  // The comparison above would also hold if both were still 0.
  EXPECT_GT(node->GetSyncFilter()->GetMaxSize(), 0);
  // The nodes go first, then the objects they were built from.
  root->GetShareNodeArray()->FreeNodesForDevice(pc->GetGuid());
  root->ReleaseAllObjectsInList();
}

TEST_F(Settings, ServerSendsItsCommonRows) {
  CXPointer<CXSettings> server = Make(1);
  CXParams p;
  ASSERT_TRUE(server->ServerAddSettings(p));
  // Keeps the written bytes in a vector that outlives the read, since the same object is now used
  // for reading.
  const std::vector<unsigned char> bytes(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos());
  p.SetBuffGet(bytes.data(), int(bytes.size()));
  EXPECT_EQ(bytes[0], 34);
  CLBText text;
  ASSERT_TRUE(p.GetParam(text));
  // The rows travel as text in the unit of the configuration file, not in bytes, one line for each
  // row.
  EXPECT_EQ(Str(text), "SYNCLIMITSIZEMAX=20480\nSYNCLIMITSIZEMIN=0\n");
}

TEST_F(Settings, ServerCannotSetClientFilesOrPaths) {
  CXPointer<CXSettings> client = Make(0);
  CAssertProbe probe;
  // Four rows, of which the first three would write a file, move the log or redirect the client.
  // Setting LISTCURRENTSETTINGS normally writes the list at once, so the missing x.txt below shows
  // that the row had no effect.
  client->__UseParametersFromServer(Text("LISTCURRENTSETTINGS=" + m_xDir.File("x.txt") +
                                         "\nLOGFILEPATH=/etc\nHOSTADRESS=evil\nSYNCLIMITSIZEMIN=5\n"));
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_EQ(Str(client->GetHostAddress()), "server.trelvo.example");
  // A refused row does not stop the ones after it. Unlike the maximum, the minimum is taken as it
  // stands: 5 stays 5.
  EXPECT_EQ(client->GetSyncLimitSizeMin(), 5);
  struct stat st;
  EXPECT_NE(stat(m_xDir.File("x.txt").c_str(), &st), 0);
  EXPECT_EQ(Str(client->GetLogFilePath()).find("/etc"), std::string::npos);
}

TEST_F(Settings, DayValuesAndTheirTextForm) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_TRUE(s->SetParameterValue(Text("INVITEDEFAULTTIMEOUT=2"), true));
  // Days are held in units of 100 nanoseconds: 2 * 86400 * 10000000.
  EXPECT_EQ(s->GetInviteDefaultTimeout(), 1728000000000LL);
  // 16 is the number of the INVITEDEFAULTTIMEOUT row; the text form turns the units back into
  // days.
  EXPECT_EQ(Str(s->__GetString(16)), "2");
  EXPECT_TRUE(s->SetParameterValue(Text("INVITEMAXATTEMPTS=abc"), true));
  // Text that is no number is accepted and read as 0.
  EXPECT_EQ(s->GetInviteMaxAttempts(), 0);
}

TEST_F(Settings, EmptyValues) {
  CXPointer<CXSettings> client = Make(0);
  // For a row of its own side an empty value is refused and the old value stays.
  EXPECT_FALSE(client->SetParameterValue(Text("SMALLFILESIZELIMIT="), true));
  EXPECT_EQ(client->GetSmallFileSizeLimit(), 5242880);
  EXPECT_FALSE(client->SetParameterValue(Text("SMALLFILESIZELIMIT"), false));
  CXPointer<CXSettings> server = Make(1);
  // The same line succeeds on the server, where the row does not apply and its value does not
  // matter.
  EXPECT_TRUE(server->SetParameterValue(Text("SMALLFILESIZELIMIT="), true));
  // Lines starting with # or // count as handled and change nothing, so the port below is still
  // the default.
  EXPECT_TRUE(server->SetParameterValue(Text("# HOSTPORT = 1"), true));
  EXPECT_TRUE(server->SetParameterValue(Text("//HOSTPORT = 1"), true));
  EXPECT_EQ(server->GetHostPort(), 11234);
}

TEST_F(Settings, InstanceNumberOfTheInterfacePort) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_TRUE(s->SetParameterValue(Text("SERVERINTERFACEPORT=3"), true));
  // A small number is an instance, not a port: 11234 + 3. It also picks the store folder, Serv3.
  EXPECT_EQ(s->GetServerInterfacePort(), 11237);
  EXPECT_EQ(Fs(s->GetServerPath()), "/tmp/Trelvo/Serv3");
  EXPECT_TRUE(s->SetParameterValue(Text("SERVERINTERFACEPORT=10"), true));
  // 10 is taken as the port itself, and the store folder goes back to SERV.
  EXPECT_EQ(s->GetServerInterfacePort(), 10);
  EXPECT_EQ(Fs(s->GetServerPath()), "/tmp/Trelvo/SERV");
}

TEST_F(Settings, DefaultServerPath) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_EQ(Fs(s->GetServerPath()), "/tmp/Trelvo/SERV");
  s->Set____ServerPath(Text("/srv/store"));
  // This pair handles the path without the SERV folder that GetServerPath appends.
  EXPECT_EQ(Str(s->Get____ServerPath()), "/srv/store");
}

TEST_F(Settings, PathsComeWithThisSystemsSeparatorAlone) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_EQ(Str(s->GetServerPath()), "/tmp/Trelvo/SERV");
  // %root% stands for /tmp here, and the backslashes of the value become slashes when it is taken
  // over.
  EXPECT_TRUE(s->SetParameterValue(Text("SERVERPATH=%root%\\Shares\\Trelvo"), true));
  EXPECT_EQ(Str(s->Get____ServerPath()), "/tmp/Shares/Trelvo");
  EXPECT_EQ(Str(s->GetServerPath()), "/tmp/Shares/Trelvo/SERV");
  EXPECT_TRUE(s->SetParameterValue(Text("LOGFILEPATH=%exepath%\\.."), true));
  EXPECT_TRUE(s->SetParameterValue(Text("TEMPDIRECTORY=/var\\tmp"), true));
  for (const CLBText &path : {s->GetLogFilePath(), s->GetTempDirectory(), CXSettings::__GetFileName(Text("a.txt"))})
    EXPECT_EQ(Str(path).find('\\'), std::string::npos) << Str(path);
  EXPECT_EQ(Str(s->GetTempDirectory()), "/var/tmp");
  CXPointer<CXSettings> client = Make(0);
  EXPECT_TRUE(client->SetParameterValue(Text("SHAREDSERVERPATHFORCLIENT=/mnt\\store"), true));
  // The client's path to a shared store gets SERV appended in the same way.
  EXPECT_EQ(Str(client->GetSharedServerPathForClient()), "/mnt/store/SERV");
}

TEST_F(Settings, ListingBesideTheProgram) {
  CXPointer<CXSettings> s = Make(1);
  EXPECT_TRUE(s->SetParameterValue(Text("HOSTPORT=1"), true));
  // Setting this row writes the list at once; a name without a folder lands beside the program.
  EXPECT_TRUE(s->SetParameterValue(Text("LISTCURRENTSETTINGS=cur.txt"), true));
  const std::string text = CTempDir::Read(m_xDir.File("cur.txt"));
  int lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  // As many rows as in the template, but counted from the start because the list has no header.
  EXPECT_EQ(lines, 31);
  EXPECT_EQ(text.substr(0, 2), "# ");
  // The row shows the default 11234 although the port was set to 1 above.
  EXPECT_NE(text.find("# HOSTPORT                  = 11234 "), std::string::npos);
}

TEST_F(Settings, Macros) {
  CXPointer<CXSettings> s = Make(1);
  // The macro gives a folder under the home folder, not the one the program is in. It is held with
  // backslashes, which the file name form turns round.
  EXPECT_EQ(Str(s->__TranslateMacros(Text("%exepath%"))), kHome + "\\Documents\\Trelvo");
  EXPECT_EQ(Fs(s->__TranslateMacros(Text("%exepath%"))), kHome + "/Documents/Trelvo");
  struct stat st;
  EXPECT_EQ(stat((kHome + "/Documents/Trelvo").c_str(), &st), 0);
  // Just the macro is replaced; the slash behind it stays as written.
  EXPECT_EQ(Str(s->__TranslateMacros(Text("%temp%/x"))), "\\tmp/x");
  EXPECT_EQ(Str(s->__TranslateMacros(Text("%root%"))), "/tmp");
  EXPECT_EQ(Str(s->__TranslateMacros(Text("plain"))), "plain");
}

TEST_F(Settings, ConfigurationFileCannotLoadItself) {
  CTempDir::Write(m_xDir.File("config.txt"), "LOADCONFIGFILE=" + m_xDir.File("b.txt") + "\r\nHOSTPORT=5\r\n");
  CTempDir::Write(m_xDir.File("b.txt"), "HOSTPORT=6\r\nLOADCONFIGFILE=" + m_xDir.File("config.txt") + "\r\n");
  CAssertProbe probe;
  CXPointer<CXSettings> s = Make(1);
  // The nested file is loaded where its row stands: b.txt sets 6 and is refused config.txt, then
  // the remaining row of config.txt sets 5.
  EXPECT_EQ(s->GetHostPort(), 5);
  EXPECT_GE(probe.Count(), 1);
}

// Each file sets its port before it loads the next, so the deepest file loaded sets the value.
// Three files in a ring stop at the third; were the ring only stopped by the depth bound, the
// eighth file loaded would be the second of the ring.
TEST_F(Settings, AFileOfTheChainLoadedAgainIsRefusedAtOnce) {
  // The last file names the first as the program's own loading does: by its name beside the program.
  const std::vector<std::string> ring = {"config.txt", "b.txt", "c.txt"};
  // The files are named by full path except the last, so the check must see that config.txt and
  // its full path are one file.
  const std::vector<std::string> next = {m_xDir.File("b.txt"), m_xDir.File("c.txt"), "config.txt"};
  for (size_t i = 0; i < ring.size(); ++i)
    CTempDir::Write(m_xDir.File(ring[i]),
                    "HOSTPORT=" + std::to_string(5 + i) + "\r\nLOADCONFIGFILE=" + next[i] + "\r\n");
  CAssertProbe probe;
  CXPointer<CXSettings> s = Make(1);
  // The ports are 5, 6 and 7 in ring order. Had the ring run on to the eighth file, b.txt would
  // have left 6.
  EXPECT_EQ(s->GetHostPort(), 7);
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(Settings, ChainsOfConfigurationFilesEndAtEightFiles) {
  struct Case {
    int files;
    int port;      // set by the deepest file loaded
    int refusals;  // assertion reports
  };
  // With eight files f8.txt sets 108. With nine, f9.txt would set 109 but is refused with one
  // report, so 108 stays.
  for (const Case &k : {Case{8, 108, 0}, Case{9, 108, 1}}) {
    // Each case gets its own folder and program path, so files of the first case cannot lengthen
    // the second chain.
    CTempDir dir;
    CProgramPath program(dir.File("program"));
    // The first file must be config.txt, the one loaded without being named.
    auto name = [&](int i) { return i == 1 ? dir.File("config.txt") : dir.File("f" + std::to_string(i) + ".txt"); };
    for (int i = 1; i <= k.files; ++i)
      CTempDir::Write(name(i), "HOSTPORT=" + std::to_string(100 + i) + "\r\n" +
                                   (i < k.files ? "LOADCONFIGFILE=" + name(i + 1) + "\r\n" : std::string()));
    CAssertProbe probe;
    CXPointer<CXSettings> s = CXSettings::NewObject(false);
    s->SetType(&m_xRoot, 1);
    EXPECT_EQ(s->GetHostPort(), k.port) << k.files;
    EXPECT_EQ(probe.Count(), k.refusals) << k.files;
  }
}

TEST_F(Settings, LoadAtTypeZeroAppliesLocalRowsOnly) {
  CTempDir::Write(m_xDir.File("config.txt"), "HOSTPORT=5\r\nTEMPDIRECTORY=/x\r\n");
  CXPointer<CXSettings> s = CXSettings::NewObject(false);
  // Reading a value before SetType loads the file at type 0, so the local row takes effect and the
  // server's HOSTPORT is passed over.
  EXPECT_EQ(Str(s->GetTempDirectory()), "/x");
  CAssertProbe probe;
  s->SetType(&m_xRoot, 1);
  // Setting the type now does not load the file again: the port stays at its default, not 5. The
  // type has to be set before the first read.
  EXPECT_EQ(s->GetHostPort(), 11234);
  s->SetType(&m_xRoot, 0);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(SettingsScope, Texts) {
  EXPECT_STREQ(CXSettings::__GetText(ESettings_Local), L"Local");
  CAssertProbe probe;
  // A value outside the enumeration gives a placeholder text and a report, not a null pointer.
  EXPECT_STREQ(CXSettings::__GetText(ESettings(9)), L"?????");
  EXPECT_EQ(probe.Count(), 1);
}

}  // namespace
