// The hidden areas and the page codes of the protected pages.
#include "driver_fixture.h"

namespace {

using zirotest::DriverTest;
using zirotest::Session;

const std::string kPassword = "ziro-pass";
// Page 0 of the drive is left out of the count: the pages an area hands out are the drive's pages
// 1 to kHiddenPages - 1, so area page n is the drive's hiddenPages[n + 1].
constexpr uint32_t kPages = zuztest::kHiddenPages - 1;

// Fixture with one emulated drive and one session on it. Loading is left to each test instead of
// SetUp, so a test can change what the device reports before the driver sees it.
class HiddenTest : public DriverTest {
 protected:
  // Has to run before s(), area() or t_ are used. The drive is added first because the session
  // looks for its serial, S1, and the drive starts with a user password set, so the driver begins
  // without knowing the log-in's code.
  void load() {
    d_ = zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
    ASSERT_NE(session_.load(), nullptr);
    t_ = session_.table();
  }
  void TearDown() override {
    if (session_.table()) session_.finalize();
  }
  DeviceSession *s() { return session_.get(); }
  HiddenArea *area(uint32_t i) { return t_->HiddenAreaGet(s(), i); }
  // The drive holds page passwords as vectors while the codes are arrays; this makes the two
  // comparable.
  std::vector<uint8_t> bytes(const std::array<uint8_t, 7> &code) { return {code.begin(), code.end()}; }
  // Keys every page's passwords with a code, as the drive itself holds them.
  void keyPages(const std::array<uint8_t, 7> &code) {
    // Starts at 1 because page 0 is not among the pages the areas expose. The passwords are set
    // straight in the emulated drive, so no SDK call is recorded and no attempt is counted.
    for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
      drive(d_).hiddenPages[p].readPassword = bytes(code);
      drive(d_).hiddenPages[p].writePassword = bytes(code);
    }
  }

  int d_ = 0;
  Session session_{L"S1"};
  // Belongs to the loaded session; a test that finalizes and loads again must fetch it anew.
  DeviceVTable *t_ = nullptr;
};

// With a null hash the code depends on the serial alone; a hash is then folded into that factory
// code by XOR.
TEST(ZiroPageCode, FactoryAndSeededCodes) {
  ZUZDeviceInfo info{};
  std::strcpy(info.a_bySerialNumber, "SN0001");
  uint8_t code[7];
  ziro::protectedAreaHash(info, code, nullptr);
  EXPECT_EQ(zirotest::hex(code, 7), "d7f1f994b85981");
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = uint8_t(0x11 * i + 3);
  uint8_t seeded[7];
  ziro::protectedAreaHash(info, seeded, hash);
  uint8_t expected[7] = {0xd7, 0xf1, 0xf9, 0x94, 0xb8, 0x59, 0x81};
  // Sixteen hash bytes go round seven code bytes, so code bytes 0 and 1 take three of them and the
  // others two. Byte 0 takes hash[0], hash[7] and hash[14]: 0xd7 ^ 0x03 ^ 0x7a ^ 0xf1 = 0x5f.
  for (int i = 0; i < 16; ++i) expected[i % 7] ^= hash[i];
  EXPECT_EQ(zirotest::hex(seeded, 7), zirotest::hex(expected, 7));
  std::strcpy(info.a_bySerialNumber, "SN0002");
  ziro::protectedAreaHash(info, code, nullptr);
  EXPECT_NE(zirotest::hex(code, 7), "d7f1f994b85981");
}

TEST_F(HiddenTest, TwoAreasAndTheirSizes) {
  load();
  EXPECT_EQ(t_->HiddenAreaCount(s()), 2u);
  HiddenArea *cookies = area(0);
  HiddenArea *streams = area(1);
  ASSERT_NE(cookies, nullptr);
  ASSERT_NE(streams, nullptr);
  // An index equal to the count yields null instead of an error code, so a lookup has to check the
  // pointer.
  EXPECT_EQ(area(2), nullptr);
  EXPECT_EQ(cookies->isProtected, 1);
  EXPECT_EQ(streams->isProtected, 0);
  EXPECT_EQ(cookies->PageSize(cookies), 512u);
  EXPECT_EQ(streams->PageSize(streams), 512u);
  EXPECT_EQ(cookies->PageLimit(cookies), 16u);
  EXPECT_EQ(streams->PageLimit(streams), 256u);
  EXPECT_EQ(cookies->PageCount(cookies), kPages);
  EXPECT_EQ(streams->PageCount(streams), kPages);
  EXPECT_NE(cookies->Reset, nullptr);
  // The unprotected area leaves this entry of its function table null; a caller must test it
  // before calling.
  EXPECT_EQ(streams->Reset, nullptr);
  EXPECT_EQ(cookies->device, s());
}

TEST_F(HiddenTest, WithoutANormalHiddenAreaOneArea) {
  // Has to be in place before load(), so that the driver already sees a device without a normal
  // hidden area.
  zuzrec::infoFilter() = [](ZUZDeviceInfo &info) { info.dwNormalHiddenSize = 0; };
  load();
  EXPECT_EQ(t_->HiddenAreaCount(s()), 1u);
  // The one area left sits at index 0 and is unprotected. An index therefore does not tell the
  // kind of area: with two areas index 0 is the protected one, so callers have to look at
  // isProtected.
  ASSERT_NE(area(0), nullptr);
  EXPECT_EQ(area(0)->isProtected, 0);
  EXPECT_EQ(area(1), nullptr);
}

TEST_F(HiddenTest, PagesStillKeyedWithTheFactoryCodeTakeTheLogInCode) {
  load();
  auto factory = factoryCode("S1");
  keyPages(factory);
  auto hash = zuztest::digestOf(kPassword);
  ASSERT_EQ(t_->ProtectedAreaLogin(s(), hash.data(), 16), DE_OK);
  // Same derivation as the factory code, but with the password's digest folded in; this is the
  // code the driver presents after the log-in.
  auto readCode = factoryCode("S1", &hash);

  std::vector<uint8_t> page(512, 0xC3);
  // Area page 2 is the drive's page 3.
  drive(d_).hiddenPages[3].data = page;
  std::vector<uint8_t> buffer(512);
  size_t mark = zuzrec::calls().size();
  ASSERT_EQ(area(0)->Read(area(0), buffer.data(), 2, 1), DE_OK);
  EXPECT_EQ(buffer, page);
  // The first read presents the log-in's code and is refused, the second gets the data with the
  // factory code, and the last two calls replace the read password.
  EXPECT_EQ(names(mark), (std::vector<std::string>{"ReadProtectHidden", "ReadProtectHidden", "DisablePWS_ProtectHidden",
                                                   "SetPWS_ProtectHidden"}));
  // Reading a single page moved the read password of every page, while the write passwords stay on
  // the factory code until the first write.
  for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
    EXPECT_EQ(drive(d_).hiddenPages[p].readPassword, bytes(readCode)) << p;
    EXPECT_EQ(drive(d_).hiddenPages[p].writePassword, bytes(factory)) << p;
  }
  // Once the pages are moved, the log-in's code is accepted at the first try, so one call is
  // enough.
  mark = zuzrec::calls().size();
  ASSERT_EQ(area(0)->Read(area(0), buffer.data(), 2, 1), DE_OK);
  EXPECT_EQ(names(mark), std::vector<std::string>{"ReadProtectHidden"});

  // Writing moves the write password the same way.
  ASSERT_EQ(area(0)->Write(area(0), page.data(), 4, 1), DE_OK);
  // The write went to the drive's page 5, yet page 1 has the new write password too: the move is
  // not limited to the pages written.
  EXPECT_EQ(drive(d_).hiddenPages[1].writePassword, bytes(readCode));
  EXPECT_EQ(drive(d_).hiddenPages[5].data, page);

  // A code the pages do not answer, not even the factory one.
  drive(d_).hiddenPages[3].readPassword = {9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 2, 1), DE_INVALID_PASSWORD);
}

TEST_F(HiddenTest, PagesWithoutPasswordsAreKeyedAndReadWithTheCurrentCode) {
  load();
  std::vector<uint8_t> page(512, 0x3C);
  drive(d_).hiddenPages[1].data = page;
  std::vector<uint8_t> buffer(512);
  size_t mark = zuzrec::calls().size();
  ASSERT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_OK);
  EXPECT_EQ(buffer, page);
  // The first read fails because the page has no password; the driver then sets one and reads
  // again, and the data comes from that second read.
  std::vector<std::string> expected = {"ReadProtectHidden", "DisablePWS_ProtectHidden", "SetPWS_ProtectHidden",
                                       "ReadProtectHidden"};
  EXPECT_EQ(names(mark), expected);
  auto factory = factoryCode("S1");
  // The last recorded call is the repeated read, and it carried the session's current read code.
  // Without a log-in that is the factory code.
  EXPECT_EQ(zuzrec::calls().back().bytes, zirotest::hex(session_.record()->readCode, 7));
  EXPECT_EQ(drive(d_).hiddenPages[1].readPassword, bytes(factory));

  // The second read's own status, as a device error code.
  script("ReadProtectHidden", {53, 28});
  // The failing result of this call does not end the sequence: the password is still set and the
  // page read again, so the 28 of the second read decides what the caller gets.
  script("DisablePWS_ProtectHidden", {53});
  script("SetPWS_ProtectHidden", {0});
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_READ_ERROR);
}

// Before log in the current code is the factory code: a page that refuses it is not asked again
// with the same code, as the drive counts every refused code against the page.
TEST_F(HiddenTest, ARefusedFactoryCodeIsNotTriedTwice) {
  load();
  keyPages({1, 2, 3, 4, 5, 6, 7});
  std::vector<uint8_t> buffer(512);
  size_t mark = zuzrec::calls().size();
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_INVALID_PASSWORD);
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_INVALID_PASSWORD);
  EXPECT_EQ(area(0)->Write(area(0), buffer.data(), 0, 1), DE_INVALID_PASSWORD);
  // Three requests lead to two calls: the second read is answered from the remembered refusal
  // without reaching the drive. Reading and writing are remembered apart, so the write still gets
  // its own single try.
  EXPECT_EQ(names(mark), (std::vector<std::string>{"ReadProtectHidden", "WriteProtectHidden"}));
  EXPECT_EQ(drive(d_).hiddenPages[1].readAttempts, 1);
  EXPECT_EQ(drive(d_).hiddenPages[1].writeAttempts, 1);

  // Moving the pages from the factory code: one refusal, no second try with the same code.
  auto hash = zuztest::digestOf(kPassword);
  mark = zuzrec::calls().size();
  script("ChangePassword", {0});
  // The password change reports success although the pages could not be moved. No
  // SetPWS_ProtectHidden follows the refusals, and page 1 keeps the password it had.
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), nullptr, 0, hash.data(), 16), DE_OK);
  EXPECT_EQ(names(mark), (std::vector<std::string>{"ChangePassword", "GetDeviceInfo", "DisablePWS_ProtectHidden",
                                                   "DisablePWS_ProtectHidden"}));
  EXPECT_EQ(drive(d_).hiddenPages[1].readPassword, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Pages keyed with the log-in's code refuse the factory code that is all the driver knows before
// log-in. Starts without log-in spend one attempt in all, however many there are, and leave the
// rest to the log-in's code.
TEST_F(HiddenTest, StartsBeforeLogInSpendOneReadAttemptInAll) {
  load();
  auto hash = zuztest::digestOf(kPassword);
  keyPages(factoryCode("S1", &hash));
  const uint8_t maximum = drive(d_).hiddenMaxAttempts;
  std::vector<uint8_t> buffer(512);

  size_t mark = zuzrec::calls().size();
  EXPECT_EQ(t_->DeviceInitialize(s(), 30000), DE_OK);
  // No attempt has been spent yet, so the factory code is presented once and refused, which raises
  // the count of page 1 to 1.
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 15), DE_INVALID_PASSWORD);
  EXPECT_EQ(names(mark),
            (std::vector<std::string>{"OpenContinuousAccess", "Get_Current_Number_of_Attempts_ProtectHidden",
                                      "ReadProtectHidden"}));
  EXPECT_EQ(drive(d_).hiddenPages[1].readAttempts, 1);
  session_.finalize();

  // One start more than the maximum: if each start spent an attempt, the page would be locked out
  // before the loop ends.
  for (int start = 0; start < maximum + 1; ++start) {
    Session next(L"S1");
    ASSERT_NE(next.load(), nullptr);
    HiddenArea *cookies = next.table()->HiddenAreaGet(next.get(), 0);
    mark = zuzrec::calls().size();
    EXPECT_EQ(next.table()->DeviceInitialize(next.get(), 30000), DE_OK);
    EXPECT_EQ(cookies->Read(cookies, buffer.data(), 0, 15), DE_INVALID_PASSWORD);
    // The new session asks the drive for its attempt count and then sends no read at all. The
    // refusal is known from the drive's count, so it outlasts the session that caused it.
    EXPECT_EQ(names(mark),
              (std::vector<std::string>{"OpenContinuousAccess", "Get_Current_Number_of_Attempts_ProtectHidden"}));
    EXPECT_EQ(drive(d_).hiddenPages[1].readAttempts, 1);
    EXPECT_EQ(next.finalize(), DE_OK);
  }

  // The log-in's code still opens the pages, and their count starts again.
  ASSERT_NE(session_.load(), nullptr);
  t_ = session_.table();
  EXPECT_EQ(t_->DeviceInitialize(s(), 30000), DE_OK);
  // The log-in changes the current code, so the earlier refusal of the factory code no longer
  // holds back the read below.
  ASSERT_EQ(t_->ProtectedAreaLogin(s(), hash.data(), 16), DE_OK);
  std::vector<uint8_t> page(512, 0x5A);
  drive(d_).hiddenPages[1].data = page;
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_OK);
  EXPECT_EQ(buffer, page);
  // The accepted code sets the drive's count back to zero.
  EXPECT_EQ(drive(d_).hiddenPages[1].readAttempts, 0);
}

// After the pages were restored to the factory code, it is presented again.
TEST_F(HiddenTest, AfterAResetTheFactoryCodeIsTriedAgain) {
  load();
  auto hash = zuztest::digestOf(kPassword);
  keyPages(factoryCode("S1", &hash));
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(t_->DeviceInitialize(s(), 30000), DE_OK);
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_INVALID_PASSWORD);
  // Puts the factory code back on the pages and also makes the driver forget the refusal;
  // otherwise the next read would be turned down without asking the drive.
  ASSERT_EQ(area(0)->Reset(area(0)), DE_OK);
  std::vector<uint8_t> page(512, 0x6B);
  // Set after the reset, so the comparison does not depend on what a reset does to page data.
  drive(d_).hiddenPages[1].data = page;
  size_t mark = zuzrec::calls().size();
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_OK);
  EXPECT_EQ(names(mark), std::vector<std::string>{"ReadProtectHidden"});
  EXPECT_EQ(buffer, page);
}

// Scripted SDK results checked against the device error they become. The protected area tells
// read, write and password errors apart, and other results become DE_ERROR with the number in the
// log.
TEST_F(HiddenTest, ReadAndWriteFailures) {
  load();
  std::vector<uint8_t> buffer(512);
  script("ReadProtectHidden", {28});
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_READ_ERROR);
  script("ReadProtectHidden", {21});
  EXPECT_EQ(area(0)->Read(area(0), buffer.data(), 0, 1), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to read from cookie area: 21"));

  size_t mark = zuzrec::calls().size();
  script("WriteProtectHidden", {32});
  EXPECT_EQ(area(0)->Write(area(0), buffer.data(), 0, 1), DE_WRITE_ERROR);
  EXPECT_EQ(names(mark), std::vector<std::string>{"WriteProtectHidden"});
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to write to cookie area"));
  script("WriteProtectHidden", {21});
  EXPECT_EQ(area(0)->Write(area(0), buffer.data(), 0, 1), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to write to cookie area: 21"));
  script("WriteProtectHidden", {30});
  EXPECT_EQ(area(0)->Write(area(0), buffer.data(), 0, 1), DE_INVALID_PASSWORD);

  script("ReadHiddenArea", {28});
  // The same 28 that gives DE_READ_ERROR on the protected area is a plain DE_ERROR here; the
  // stream area keeps the number only in the log.
  EXPECT_EQ(area(1)->Read(area(1), buffer.data(), 0, 1), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to read from stream area: 28"));
  script("WriteHiddenArea", {32});
  EXPECT_EQ(area(1)->Write(area(1), buffer.data(), 0, 1), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to write to stream area: 32"));
}

TEST_F(HiddenTest, StreamAreaSectors) {
  load();
  std::vector<uint8_t> data(2 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
  ASSERT_EQ(area(1)->Write(area(1), data.data(), 3, 2), DE_OK);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(area(1)->Read(area(1), back.data(), 3, 2), DE_OK);
  EXPECT_EQ(back, data);
  // The start sector 3 and the count 2 reach the SDK unchanged.
  EXPECT_EQ(callsOf("WriteHiddenArea")[0].args, (std::vector<int64_t>{0x10, 3, 2}));
}

TEST_F(HiddenTest, ResetLeavesEveryPageWithTheFactoryCode) {
  load();
  // A code the driver has no knowledge of: the reset must work without being able to open the
  // pages.
  keyPages({1, 2, 3, 4, 5, 6, 7});
  size_t mark = zuzrec::calls().size();
  ASSERT_EQ(area(0)->Reset(area(0)), DE_OK);
  // The old passwords are cleared before the factory code is set, both over the whole range in one
  // call each.
  EXPECT_EQ(names(mark), (std::vector<std::string>{"ClearPWS_ProtectHidden", "SetPWS_ProtectHidden"}));
  EXPECT_EQ(zuzrec::calls()[mark].args, (std::vector<int64_t>{0x10, 0, kPages}));
  // Start 0 and count kPages cover the drive's pages 1 to kPages, as the loop below confirms; the
  // 7 is the length of the code.
  EXPECT_EQ(zuzrec::calls()[mark + 1].args, (std::vector<int64_t>{0x10, 0, kPages, 7, 3}));
  auto factory = factoryCode("S1");
  for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
    EXPECT_EQ(drive(d_).hiddenPages[p].readPassword, bytes(factory)) << p;
    EXPECT_EQ(drive(d_).hiddenPages[p].writePassword, bytes(factory)) << p;
  }
  script("ClearPWS_ProtectHidden", {81});
  EXPECT_EQ(area(0)->Reset(area(0)), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to clear protected hidden area password: 81"));
  // Clearing is no longer scripted to fail here, so the reset gets as far as its second call and
  // reports that failure under its own message.
  script("SetPWS_ProtectHidden", {52});
  EXPECT_EQ(area(0)->Reset(area(0)), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to set protected hidden area password: 52"));
}

}  // namespace
