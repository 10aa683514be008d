// The foundation, crypto and settings services the network layer relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "isblock.h"
#include "isguid.h"
#include "istime.h"
#include "apiharness.h"
#include "assertprobe.h"
#include "defines.h"
#include "isfastfile.h"
#include "tracercapture.h"
#include "rectest_util.h"
#include "xdevicemgr.h"
#include "xpack.h"
#include "xparams.h"
#include "xsettings.h"
#include "xversion.h"

using namespace rectest;

namespace {

// These tests pin down the behaviour that the network layer builds on: the exact bytes of
// parameter streams, their encryption, GUID arithmetic and text, times, versions and default
// settings. Expected streams are mostly written out as hex, so a change of encoding shows up even
// when writer and reader still agree with each other. Where a call is expected to report a
// problem, a CAssertProbe made before it counts the assertions. The cases share nothing but this
// constant key.
const Bytes kKey = Seq(32, 0x60);

// Each small item takes two bytes here: 1A with the communication code, 28 with the number. The
// key block is 1E, then D0 20 for its length of 32, so the total is 13 + 32 = 45 bytes.
TEST(Services, OpeningStreamIsFortyFiveBytes) {
  CXParams p;
  p.AddParam(ECommunication(5));
  p.AddParam(2);
  p.AddParam(4);
  p.AddParam(ECommunication(9));
  p.AddParam(ECommunication(4));
  p.AddParamBlock(kKey.data(), 32);
  const Bytes want = Cat(H("1A 05 28 02 28 04 1A 09 1A 04 1E D0 20"), kKey);
  EXPECT_EQ(Of(p), want);
  EXPECT_EQ(want.size(), 45u);
}

// XTS needs at least one 16-byte block. The 10 bytes are therefore filled with three two-byte end
// tags, and one assertion reports it. Decryption returns all 16 bytes, so a reader has to cope
// with the tags at the end.
TEST(Services, TenByteStreamIsPaddedWithEndTagsAndNothingRemovesThem) {
  CXParams p;
  p.AddParam(CLBText("abcdefgh"));  // 22 A8 + 8 bytes
  ASSERT_EQ(Of(p).size(), 10u);
  const Bytes padded = Cat(Of(p), H("81 F9 81 F9 81 F9"));
  CAssertProbe a;
  EXPECT_TRUE(p.EncryptBlock(kKey.data(), 32));
  EXPECT_EQ(a.Count(), 1);
  const Bytes enc = Of(p);
  EXPECT_EQ(enc, OracleXts(kKey, padded, true));
  a.Reset();
  CXParams r;
  r.SetBuffGet(enc.data(), int(enc.size()));
  EXPECT_TRUE(r.DecryptBlock(kKey.data(), 32));
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + r.GetReadLength()), padded);
  EXPECT_EQ(a.Count(), 0);
}

// A 16-byte key is refused before anything is changed: the stream still holds its plain bytes
// after the failure.
TEST(Services, SixteenByteKeyLeavesTheStream) {
  CXParams p;
  p.AddParam(CLBText("abcdefgh"));
  const Bytes before = Of(p);
  CAssertProbe a;
  EXPECT_FALSE(p.EncryptBlock(kKey.data(), 16));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(Of(p), before);
}

TEST(Services, ControlBlockHeader) {
  CISBlockHdr h;
  h.Clear();
  h.SetType(EISBlock(20));
  // 1234 is 0x04D2 and is stored low byte first, as D2 04 in bytes 4 and 5. The type 20 is the
  // leading 14.
  h.SetPart(1234);
  h.SetSubCode(2);
  EXPECT_EQ(Bytes(h.m_aRaw, h.m_aRaw + 8), H("14 00 00 00 D2 04 02 00"));
  CAssertProbe a;
  CISBlockHdr big;
  big.Clear();
  big.SetSize(0x100000);
  EXPECT_EQ(a.Count(), 1);
}

TEST(Services, PackedNumbers) {
  CXPack pack;
  // The lowest digit comes first: 35 is the single digit Z, and zeros fill the text up to 13
  // characters.
  EXPECT_STREQ(pack.ToString(35), "Z000000000000");
  long long v = 0;
  int pos = 0;
  EXPECT_FALSE(CXPack::ToInt(v, "#", pos));
}

// The low half is all FF, so adding 1 turns it to zero. A carry would make byte 8 0x39 instead of
// 0x38; it is dropped.
TEST(Services, GuidSumHasNoCarryBetweenHalves) {
  CISGuidBase a, one;
  for (int i = 0; i < 16; i++) a.GetBytes()[i] = uint8_t(i < 8 ? 0xFF : 0x30 + i);
  one.GetBytes()[0] = 1;
  const CISGuidBase s = a.AddGuid(one);
  for (int i = 0; i < 8; i++) EXPECT_EQ(s.GetBytes()[i], 0) << i;
  for (int i = 8; i < 16; i++) EXPECT_EQ(s.GetBytes()[i], 0x30 + i) << i;
}

TEST(Services, TimeForFileNames) {
  char b[64];
  EXPECT_STREQ(ISTime::ISTimeFormat_ForFileName(b, 64, 0xFFFFE), "first");
  EXPECT_STREQ(ISTime::ISTimeFormat_ForFileName(b, 64, -5), "first");
  const char* old = getenv("TZ");
  // The copy is taken before setenv, which may invalidate the text getenv returned. Later on, old
  // only tells whether the variable existed.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2023-09-05 14:03:07 UTC in 100-ns units since 1601.
  const long long t = (1693922587LL + 11644473600LL) * 10000000LL;
  EXPECT_STREQ(ISTime::ISTimeFormat_ForFileName(b, 64, t), "05-Sept-2023_14.03.07");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library has to read the restored zone again, or later cases in this process would keep
  // UTC.
  tzset();
  EXPECT_FALSE(ISTime::MustWeSynchronizeTimeWithServer());
}

TEST(Services, SettingsDefaults) {
  CXPointer<CXSettings> s = CXSettings::NewObject(false);
  ASSERT_TRUE(s->__LoadDefault());
  auto str = [&](int row) { return std::string(reinterpret_cast<const char*>(s->__GetString(row).BufferUTF8Const())); };
  EXPECT_EQ(str(11), "11234");
  EXPECT_EQ(str(20), "11234");
  EXPECT_EQ(s->GetServerDefaultThreads(), 0);
  EXPECT_EQ(s->GetServerMaxThreads(), 10);
  EXPECT_EQ(str(2), "NO");
  EXPECT_EQ(str(10), "This is the entry point for Trelvo devices.");
  EXPECT_EQ(str(30), "%temp%");
  EXPECT_EQ(s->GetCreateListVersionFiles(), 1);
  EXPECT_EQ(str(8), "0");
  // The limit is kept in megabytes and returned in bytes: 20480 * 1048576 = 21474836480, which
  // needs more than 32 bits.
  EXPECT_EQ(s->GetSyncLimitSizeMax(), 20480LL * 1048576LL);
  EXPECT_EQ(s->GetSyncLimitSizeMin(), 0);
}

TEST(Services, OwnAndPeerVersion) {
  EXPECT_EQ(CXVersion::GetMajorVersion(), 2);
  EXPECT_EQ(CXVersion::GetMinorVersion(), 4);
  CXVersion client(false);
  EXPECT_EQ(client.GetServerMajorVersion(), 0);
  EXPECT_EQ(client.GetServerMinorVersion(), 0);
  // A peer that has not announced itself counts as 0.0, so it fails the check for minor version 5,
  // as 2.4 does below.
  EXPECT_FALSE(client.IsVersionAboveEqual(5));
  client.SetServerVersion(2, 4);
  EXPECT_EQ(client.GetServerMinorVersion(), 4);
  EXPECT_FALSE(client.IsVersionAboveEqual(5));
}

TEST(Services, EmptyDiskPathReports) {
  CAssertProbe a;
  EXPECT_FALSE(CXDeviceMgr::VerifyDiskAvailable(CLBText("")));
  EXPECT_EQ(a.Count(), 1);
}

TEST(Services, EndTagAndGuidAtoms) {
  CXParams p;
  p.AddTag(EParamTag_End);
  EXPECT_EQ(Of(p), H("81 F9"));
  CXParams g;
  CISGuidBase guid;
  for (int i = 0; i < 16; i++) guid.GetBytes()[i] = uint8_t(0xA0 + i);
  g.AddParam(guid);
  EXPECT_EQ(Of(g), Cat(H("1F D0 10"), Bytes(guid.GetBytes(), guid.GetBytes() + 16)));
}

TEST(Services, SpecialGuids) {
  const CISGuidBase invalid(EObjectType_Invalid);
  EXPECT_EQ(Bytes(invalid.GetBytes(), invalid.GetBytes() + 16), Rep(0xFF, 16));
  const CISGuidBase none(EObjectType_NoValue);
  EXPECT_EQ(none.GetWord(0), 0xFFFFFFFFu);
  EXPECT_EQ(none.GetWord(1), 0xFFFFFFFFu);
  // The no-value GUID differs from the invalid one only in this word, so a comparison must cover
  // all 16 bytes.
  EXPECT_EQ(none.GetWord(2), 0xFFFFFFFEu);
  EXPECT_EQ(none.GetWord(3), 0xFFFFFFFFu);
  const CISGuidBase sum(EObjectType_Summarypath);
  EXPECT_EQ(Bytes(sum.GetBytes(), sum.GetBytes() + 16), Rep(0x11, 16));
  CISGuidBase g;
  for (int i = 0; i < 16; i++) g.GetBytes()[i] = uint8_t(i * 0x11 / 3 + 0xA);
  char text[40];
  g.GuidToString(text, 40, 0);
  std::string want = "{";
  char hex[3];
  for (int i = 0; i < 16; i++) {
    // The bytes are printed in memory order, without swapping the first groups: this GUID starts
    // {0A0F151B-2026-.
    if (i == 4 || i == 6 || i == 8 || i == 10) want += '-';
    snprintf(hex, sizeof hex, "%02X", g.GetBytes()[i]);
    want += hex;
  }
  EXPECT_EQ(std::string(text), want + "}");
}

TEST(Services, SocketErrorsOfTheConnectPath) {
  CAssertProbe a;
  for (int e : {EADDRNOTAVAIL, ETIMEDOUT, ECONNREFUSED}) {
    errno = e;
    EXPECT_EQ(WSAGetLastError(), e);
  }
  EXPECT_EQ(a.Count(), 0);
}

TEST(Services, ZeroFileSizeReports) {
  CAssertProbe a;
  CISFastFile_Calculation c(nullptr);
  c.AddFileSize(0);
  EXPECT_EQ(a.Count(), 1);
}

TEST(Services, ApiHarnessGenericRule) {
  CXParams cmd;
  CISGuidBase account;
  account.GetBytes()[0] = 7;
  EXPECT_TRUE(apiharness::WriteCommand(cmd, EParamTag(2), CLBText("alice"), account, 3));
  CXParams want;
  want.AddTag(EParamTag(2));
  want.AddParam(CLBText("alice"));
  want.AddParam(account);
  want.AddParam(3);
  want.AddTag(EParamTag_End);
  EXPECT_EQ(Of(cmd), Of(want));
  const Bytes written = Of(cmd);
  // The expected stream comes from the same writer, so the end tag is also checked as literal
  // bytes.
  EXPECT_EQ(Bytes(written.end() - 2, written.end()), H("81 F9"));

  CXParams answer;
  answer.AddParam(CLBText("text"));
  answer.AddParam(int32_t(-12));
  answer.AddStatus(EParamStat(5));
  const Bytes stream = Of(answer);
  CXParams in;
  in.SetBuffGet(stream.data(), int(stream.size()));
  CLBText text;
  int number = 0;
  CLBText missing("unchanged");
  TracerCapture capture;
  // Three results are asked for but the answer has two before its status. Reading stops at the
  // status and returns it.
  EXPECT_EQ(apiharness::ReadResult(in, text, number, missing), EParamStat(5));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.BufferUTF8Const())), "text");
  EXPECT_EQ(number, -12);
  // Results after the status stay as they were.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(missing.BufferUTF8Const())), "unchanged");
  EXPECT_EQ(capture.Assertions(), 0);
}

}  // namespace
