// The vendor command set as the emulated drive receives it, over the CD-ROM and kernel-extension
// channels (which carry all 16 command bytes).
#include "data/byte_order.h"
#include "sdk/common/mvk_config.h"
#include "sdk/mac/SCSIVendorInterface.h"
#include "sdk/mac/tests/mac_fixture.h"

#include <cstring>
#include <functional>
#include <sys/mman.h>

using namespace zuzmactest;
using namespace zuzmac;

namespace {

// Holds a CD-ROM channel on unit 1 of the published drive. The tests call its methods and then
// look at what the emulator logged, so what the drive received is judged apart from what the
// method returned.
class VendorCommandsTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    front->publish(drive);
    cd = CDSCSIVendorInterface::create(front->nub(drive, 1));
    ASSERT_TRUE(cd);
    // Whatever the creation of the channel sent must not count as a command of the test.
    emu.clearLog();
  }
  void TearDown() override {
    // The channel has to go first: the base class then destroys the front end that published its
    // service and clears the registry.
    cd.reset();
    MacDriveTest::TearDown();
  }
  std::unique_ptr<CDSCSIVendorInterface> cd;
};

// One method call and the command that the drive must see for it. Direction is 0 for no data, 1
// for data to the drive and 2 for data from it. The length is the size of the transfer, which is
// often smaller than the buffer size given in the call.
struct Row {
  const char* name;
  std::function<int(VendorInterface&, uint8_t*)> call;
  std::vector<uint8_t> block;  // leading bytes; the rest of the 16 are 0
  int direction;
  size_t length;
};

// Calls the methods one after another and compares the full 16 bytes, the direction and the
// length. A new command method needs a row of its own here, since nothing else checks that the
// table is complete.
TEST_F(VendorCommandsTest, EveryMethodSendsItsBlockDirectionAndLength) {
  // These two bytes come from the configuration and not from the arguments: G goes to byte 10 of
  // the service queries, A2 to byte 7 of the area configuration commands.
  const uint8_t G = mvk::config().queryGuard[1];
  const uint8_t A2 = mvk::config().configureGuard[0];
  // Sixteen different values show how much of a password travels in the block. Commands 0x62 to
  // 0x67 have room for the first 7, in bytes 5 to 11, while 0x6C to 0x6E send all 16 as data.
  const uint8_t pw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The smart card commands copy these five bytes to block bytes 4 to 8, after a zero in byte 3.
  const uint8_t header[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Targets for the methods that return numbers. The lambdas capture them by reference, and their
  // values are not looked at.
  uint32_t u32 = 0;
  uint16_t u16a = 0, u16b = 0;
  uint8_t b1 = 0, b2 = 0;
  // Most blocks start with 0xFF, the command code and a group byte. Numbers in them are
  // little-endian: 0x01020304 goes out as 04 03 02 01. Two rows are big-endian: the sector address
  // of 0x42 and the 0x2A write, where the same number goes out as 01 02 03 04. Many calls state a
  // 4096-byte buffer, yet the expected length is the fixed size of the command, such as 64 bytes
  // for a challenge. A method that passed the buffer size on would fail here.
  const std::vector<Row> rows = {
      {"ReadPage",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_ReadPage("RD", b, 4096); },
       {0x06, 0x05, 'R', 'D', 0, 0, 0, 0, 0x80},
       2,
       528},
      {"PVC0WritePage",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_PVC0WritePage(b, 4096); },
       {0xFF, 0x0D, 0x01},
       1,
       512},
      {"Uart",
       [](VendorInterface& v, uint8_t* b) {
         // The zero in the middle is deliberate input: the expected block holds 'a' and 'b' and
         // then zeros, so the 'c' behind the zero byte must not reach the drive.
         const uint8_t t[9] = {'a', 'b', 0, 'c'};
         return v.MCU_SCSI_Out9bytesAndIn9bytes_Through_Device_UART(t, b, 16);
       },
       {0xFF, 0x08, 0x01, 'a', 'b'},
       2,
       16},
      {"QueryService8",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Query_Service(8, b, 4096); },
       {0xFF, 0x00, 0x00, 0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, G},
       2,
       512},
      {"NormalHiddenSize",
       [&](VendorInterface& v, uint8_t*) { return v.MCU_GetNormalHiddenSize(&u32); },
       {0xFF, 0x00, 0x00, 0x08, 0x00, 0x20, 0, 0, 0, 0, G},
       2,
       20},
      {"CalculateClosest",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_Calculate_Closest(3, 0x01020304, 2, &u32); },
       {0xFF, 0x20, 0x00, 0x03, 0x04, 0x03, 0x02, 0x01, 0x02},
       2,
       4},
      {"GetConfiguration",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Get_Device_Configuration(b); },
       {0xFF, 0x21, 0x00, 0x00, 0x02},
       2,
       512},
      {"SetConfiguration",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Set_Device_Configuration(b); },
       {0xFF, 0x22, 0x00},
       1,
       65},
      {"DomainAdd", [](VendorInterface& v, uint8_t* b) { return v.NTU_Domain_Add(b); }, {0xFF, 0x23, 0x00}, 1, 8},
      {"DomainRemove",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Domain_Remove(b, 3); },
       {0xFF, 0x24, 0x00},
       1,
       3},
      {"ChangeType",
       [](VendorInterface& v, uint8_t*) { return v.NTU_Domain_Change_Type(1, 3, 0x0102); },
       {0xFF, 0x25, 0x00},
       1,
       4},
      {"SetFlagsTemp",
       [](VendorInterface& v, uint8_t*) { return v.NTU_Domain_Set_Flags(1, 2, true); },
       {0xFF, 0x26, 0x00, 0x00, 0x50},
       1,
       3},
      {"StartStopCmd",
       [](VendorInterface& v, uint8_t*) { return v.NTU_Domain_Set_Flags_StartStop_cmd(1, 2, true); },
       {0xFF, 0x26, 0x00, 0x00, 0x53},
       1,
       3},
      {"CdLock",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_CD_Lock(1, b, 4096); },
       {0xFF, 0x40, 0x00, 0x01},
       1,
       128},
      {"CdUnlock", [](VendorInterface& v, uint8_t*) { return v.NTU_CD__Unlock(1); }, {0xFF, 0x41, 0x00, 0x01}, 0, 0},
      {"CdWriteBuffer",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_CD__WriteBuffer(1, 0x0102, 1, b, 4096); },
       {0xFF, 0x42, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01},
       1,
       2048},
      {"WritePage",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__Write_Page(0x0102, b, 4096); },
       {0xFF, 0x60, 0x00, 0x02, 0x01},
       1,
       512},
      {"ReadPage61",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__Read_Page(0x0102, 0x0304, b, 4096); },
       {0xFF, 0x61, 0x00, 0x02, 0x01, 0x04, 0x03, 0x00, 0x00},
       2,
       512},
      {"WriteProtectedPage",
       [&](VendorInterface& v, uint8_t* b) { return v.NTU__Write_Protected_Page(0x0102, pw, b, 4096); },
       {0xFF, 0x62, 0x00, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7},
       1,
       512},
      {"ReadProtectedPage",
       [&](VendorInterface& v, uint8_t* b) { return v.NTU__Read_Protected_Page(0x0102, pw, b, 4096); },
       {0xFF, 0x63, 0x00, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7},
       2,
       512},
      {"SetWritePassword",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Set_Write_Password(9, pw); },
       {0xFF, 0x64, 0x00, 9, 0, 1, 2, 3, 4, 5, 6, 7},
       0,
       0},
      {"SetReadPassword",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Set_Read_Password(9, pw); },
       {0xFF, 0x65, 0x00, 9, 0, 1, 2, 3, 4, 5, 6, 7},
       0,
       0},
      {"RemoveReadPassword",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Remove_Read_Password(9, pw); },
       {0xFF, 0x66, 0x00, 9, 0, 1, 2, 3, 4, 5, 6, 7},
       0,
       0},
      {"RemoveWritePassword",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Remove_Write_Password(9, pw); },
       {0xFF, 0x67, 0x00, 9, 0, 1, 2, 3, 4, 5, 6, 7},
       0,
       0},
      {"Attempts",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Get_Current_Number_of_Attempts(0x0102, &b1, &b2); },
       {0xFF, 0x68, 0x00, 0x02, 0x01},
       2,
       2},
      {"ClearPagePasswords",
       [](VendorInterface& v, uint8_t*) { return v.NTU__Clear_Page_Passwords(0x0102); },
       {0xFF, 0x69, 0x00, 0x02, 0x01},
       0,
       0},
      {"WriteSecurePage",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__Write_Secure_Page(0x0102, b, 4096); },
       {0xFF, 0x6A, 0x00, 0x02, 0x01},
       1,
       512},
      {"ReadSecurePage",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__Read_Secure_Page(0x0102, b, 4096); },
       {0xFF, 0x6B, 0x00, 0x02, 0x01},
       2,
       512},
      {"SetSecurePage",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Set_Secure_Page(0x0102, pw); },
       {0xFF, 0x6C, 0x00, 0x02, 0x01},
       1,
       16},
      {"ClearSecurePage",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Clear_Secure_Page(0x0102, pw); },
       {0xFF, 0x6D, 0x00, 0x02, 0x01},
       1,
       16},
      {"OpenSecurePage",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Open_Secure_Page(0x0102, pw); },
       {0xFF, 0x6E, 0x00, 0x02, 0x01},
       1,
       16},
      {"CipherSuite",
       [](VendorInterface& v, uint8_t*) { return v.NTU__Set_Current_Cipher_Suite(); },
       {0xFF, 0x80, 0x00, 0x01},
       0,
       0},
      {"DevicePublicKey",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Get_Device_Public_Key(b, 4096); },
       {0xFF, 0x81, 0x00},
       2,
       128},
      {"HostPublicKey",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Set_Host_Public_Key(b, 4096); },
       {0xFF, 0x82, 0x00},
       1,
       128},
      {"HostChallenge",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Set_Host_Random_Challenge(b, 4096); },
       {0xFF, 0x83, 0x00},
       1,
       64},
      {"VerifyDevice",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Verify_Device_Public_Key(b, 4096); },
       {0xFF, 0x84, 0x00},
       2,
       64},
      {"DeviceChallenge",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Get_Device_Random_Challenge(b, 4096); },
       {0xFF, 0x85, 0x00},
       2,
       64},
      {"VerifyHost",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Verify_Host_Public_Key(b, 4096); },
       {0xFF, 0x86, 0x00},
       1,
       64},
      {"HostSecret",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Set_Host_Secret_Number(b, 4096); },
       {0xFF, 0x87, 0x00},
       1,
       64},
      {"DeviceSecret",
       [](VendorInterface& v, uint8_t* b) { return v.NTU__RSA_Get_Device_Secret_Number(b, 4096); },
       {0xFF, 0x88, 0x00},
       2,
       64},
      {"Terminate",
       [](VendorInterface& v, uint8_t*) { return v.NTU__Terminate_Secure_Session(); },
       {0xFF, 0x89, 0x00},
       0,
       0},
      {"SessionType",
       [&](VendorInterface& v, uint8_t*) { return v.NTU__Get_Secure_Session_Type(&b1, &b2); },
       {0xFF, 0x8A, 0x00},
       2,
       8},
      {"StartSecureAccess",
       [](VendorInterface& v, uint8_t*) { return v.NTU__Start_Secure_Access(1, 2); },
       {0xFF, 0x8B, 0x00, 1, 2},
       0,
       0},
      {"PvcOpen",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_PVCFuncOpen(3, b, 4096); },
       {0xFF, 0x8F, 0x00, 0x02, 3},
       1,
       64},
      {"PvcAction1",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_PVCFuncAction(1, 1, b, 4096); },
       {0xFF, 0x8F, 0x00, 1, 1},
       1,
       128},
      {"PvcAction3",
       [](VendorInterface& v, uint8_t*) { return v.NTU_PVCFuncAction(2, 3, nullptr, 0); },
       {0xFF, 0x8F, 0x00, 3, 2},
       0,
       0},
      {"PvcAction4",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_PVCFuncAction(0, 4, b, 4096); },
       {0xFF, 0x8F, 0x00, 4, 0},
       1,
       64},
      {"AreaParameters",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Get_Area_Parameters(1, b); },
       {0xFF, 0xA0, 0x00, 1},
       2,
       16},
      {"AreaParametersExt",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Get_Area_ParametersExt(255, 1, b); },
       {0xFF, 0xA0, 0x00, 255, 1},
       2,
       36},
      {"Boundaries",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_Get_Configuration_Boundaries(7, &u32); },
       {0xFF, 0xA1, 0x00, 7},
       2,
       4},
      {"ConfigurePrivateArea",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Configure_Private_Area(1, b, 4096); },
       {0xFF, 0xA2, 0x00, 1, 0, 0, 0, A2},
       1,
       20},
      {"ConfigureKeyUser",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Configure_Private_Area_Key_User(1, b, 4096, true, 2); },
       {0xFF, 0xA2, 0x00, 1, 0, 0, 0x41, A2},
       1,
       36},
      {"ClosestValidSize",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_Calculate_Closest_Valid_Size(1, 0x01020304, 1, &u32); },
       {0xFF, 0xA3, 0x00, 1, 0x04, 0x03, 0x02, 0x01, 1},
       2,
       4},
      {"Open",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Open(1, b, 4096, 2, 127, 1); },
       {0xFF, 0xA4, 0x00, 1, 2, 127, 1},
       1,
       16},
      {"Close", [](VendorInterface& v, uint8_t*) { return v.NTU_Close(1); }, {0xFF, 0xA5, 0x00, 1}, 0, 0},
      {"ChangePassword",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Change_Password(1, b, 4096, 1); },
       {0xFF, 0xA6, 0x00, 1, 1},
       1,
       32},
      {"MakePublic",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Make_SecureDisk_Public(1, b, 4096); },
       {0xFF, 0xA7, 0x00, 1},
       1,
       16},
      {"ReAssign",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_ReAssign_The2ndPassword(1, b, 4096, 0); },
       {0xFF, 0xA8, 0x00, 1},
       1,
       32},
      {"KeepOpen", [](VendorInterface& v, uint8_t*) { return v.NTU_Keep_Open(1); }, {0xFF, 0xAA, 0x00, 1}, 0, 0},
      {"CreateTrustedHost",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Create_Trusted_Host_ID(1, b, 4096); },
       {0xFF, 0xC0, 0x00, 1},
       1,
       32},
      {"GetTrustedHost",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Get_Trusted_Host_ID(1, b, 4096); },
       {0xFF, 0xC1, 0x00, 1},
       2,
       64},
      {"TrustOpen",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_TrustOpen_Private_Area(1, b, 4096); },
       {0xFF, 0xC2, 0x00, 1},
       1,
       80},
      {"Pulse",
       [](VendorInterface& v, uint8_t*) { return v.NTU_Ready_Not_Ready_Pulse(0x7F); },
       {0xFF, 0x00, 0x01, 0x7F},
       0,
       0},
      {"Suspend",
       [](VendorInterface& v, uint8_t*) { return v.Set_Logout_with_USB_Suspend(); },
       {0xFF, 0x00, 0x01, 0xF8},
       0,
       0},
      {"DetachAttach",
       [](VendorInterface& v, uint8_t*) { return v.NTU_Detach_Attach(1, 2, 3); },
       {0xFF, 0x01, 0x01},
       1,
       12},
      {"FwString",
       [](VendorInterface& v, uint8_t* b) { return v.NTU_Get_FW_Version_Vendor_String(b, 4096); },
       {0xFF, 0x03, 0x01},
       2,
       62},
      {"ErrorCode",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_Get_Error_Code(&u32); },
       {0xFF, 0x02, 0x01},
       2,
       512},
      {"ErrorCodeOp",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_Get_Error_Code_OP(&u16a, &u16b); },
       {0xFF, 0x02, 0x01},
       2,
       512},
      {"HidClear",
       [](VendorInterface& v, uint8_t*) { return v.MCU_HidClear_Sectors(0, 0x0102, 3); },
       {0xFF, 0x07, 0x01, 0, 0x02, 0x01, 0x00, 0x00, 3},
       0,
       0},
      {"HidReadSector",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_HidRead_Sector(0, 0x0102, b, 4096); },
       {0xFF, 0x06, 0x01, 0, 0x02, 0x01},
       2,
       512},
      {"HidReadUnit",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_HidRead_Sector_InterPage(0, 8, 4, b, 4096, 4); },
       {0xFF, 0x06, 0x01, 0, 8, 0, 0, 0, 4},
       2,
       2048},
      {"HidWriteSector",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_HidWrite_Sector(0, 0x0102, b, 4096); },
       {0xFF, 0x05, 0x01, 0, 0x02, 0x01},
       1,
       512},
      {"HidWriteUnit",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_HidWrite_Sector_InterPage(0, 8, 4, b, 4096, 4); },
       {0xFF, 0x05, 0x01, 0, 8, 0, 0, 0, 4},
       1,
       2048},
      {"ScdMount",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_SCD_TryToMountICCardToMscHidOrCcidInterface(1, &b1); },
       {0xFF, 0x07, 0x03, 1},
       2,
       10},
      {"ScdMountEmv",
       [&](VendorInterface& v, uint8_t*) { return v.NTU_SCD_TryToMountICCardToMscHidOrCcidInterface_EMV(0, &b1); },
       {0xFF, 0x07, 0x03, 0, 1},
       2,
       10},
      {"ScdAtr", [](VendorInterface& v, uint8_t* b) { return v.NTU_SCD_GetATR(b, 4096); }, {0xFF, 0x00, 0x03}, 2, 512},
      {"ScdRsp", [](VendorInterface& v, uint8_t* b) { return v.NTU_SCD_GetRSP(b, 4096); }, {0xFF, 0x01, 0x03}, 2, 512},
      {"ScdOut",
       [&](VendorInterface& v, uint8_t* b) { return v.NTU_SCD_SendCommand_OutData(header, b, 4096); },
       {0xFF, 0x02, 0x03, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
       1,
       512},
      {"ScdGetRsp",
       [&](VendorInterface& v, uint8_t* b) { return v.NTU_SCD_SendCommand_GetRSP(header, b, 4096); },
       {0xFF, 0x03, 0x03, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
       2,
       512},
      {"ScdDisconnect", [](VendorInterface& v, uint8_t*) { return v.NTU_SCD_Disconnect(); }, {0xFF, 0x04, 0x03}, 0, 0},
      {"ScdConnect", [](VendorInterface& v, uint8_t*) { return v.NTU_SCD_Connect(1); }, {0xFF, 0x05, 0x03, 0, 1}, 0, 0},
      {"ScdReset", [](VendorInterface& v, uint8_t*) { return v.NTU_SCD_Reset(1); }, {0xFF, 0x06, 0x03, 0, 1}, 0, 0},
      {"WriteSectors",
       [](VendorInterface& v, uint8_t* b) { return v.MCU_WriteSectors(0x01020304, 2, b, 4096); },
       {0x2A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02},
       1,
       1024},
  };
  // Large enough for the 2048 bytes of the longest transfers in the table. The rows share it, so
  // commands that read may change what later commands send; the data are not compared.
  std::vector<uint8_t> buffer(4096, 0x11);
  for (const Row& row : rows) {
    emu.clearLog();
    // The result is ignored on purpose. The drive may refuse a command in its present state, and
    // the test is about what was sent.
    row.call(*cd, buffer.data());
    // Exactly one entry, so a method that repeats its command or sends another one first fails
    // here as well. It stops the test because the next line needs an entry.
    ASSERT_EQ(emu.log().size(), 1u) << row.name;
    const auto& seen = emu.log().back();
    // Bytes that a row does not list must be zero. This catches a value written to a wrong place
    // as well as a missing one.
    std::vector<uint8_t> expected(16, 0);
    std::copy(row.block.begin(), row.block.end(), expected.begin());
    EXPECT_EQ(seen.block, expected) << row.name;
    EXPECT_EQ(seen.direction, row.direction) << row.name;
    EXPECT_EQ(seen.length, row.length) << row.name;
    EXPECT_EQ(seen.via, "scsi-task") << row.name;
  }
}

TEST_F(VendorCommandsTest, ArgumentChecksSendNothing) {
  uint8_t b[512] = {};
  uint8_t out[64];
  // The filler shows that getAPPVC0, given 32 as the size, refuses with code 2 and writes nothing
  // into the buffer.
  std::memset(out, 0x5A, sizeof out);
  // Action 3 is not refused as such: in the table above it is sent for mark 2 without a buffer.
  // Here it comes with mark 0 and 64 bytes and gets the same code as action 5.
  EXPECT_EQ(cd->NTU_PVCFuncAction(0, 3, b, 64), 3);
  EXPECT_EQ(cd->NTU_PVCFuncAction(0, 5, b, 64), 3);
  // Marks run from 0 to 3, so 4 is the first one refused, with code 2 in place of the 3 for a bad
  // action.
  EXPECT_EQ(cd->NTU_PVCFuncAction(4, 0, b, 64), 2);
  EXPECT_EQ(cd->getAPPVC0(out, 32), 2);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t v) { return v == 0x5A; }));
  // 128 is one more than the 127 that the table sends successfully as the same argument. The three
  // checks from here on answer -1, not a positive code.
  EXPECT_EQ(cd->NTU_Open(0, b, 16, 0, 128, 0), -1);
  EXPECT_EQ(cd->NTU_Configure_Private_Area_Key_User(0, b, 512, false, 3), -1);
  EXPECT_EQ(cd->NTU_ReAssign_The2ndPassword(0, b, 32, 1), -1);
  // The reply needs 16 bytes, as in the table; 15 is one short. The null input would not be usable
  // either, so the refusal has to come before it is read.
  EXPECT_EQ(cd->MCU_SCSI_Out9bytesAndIn9bytes_Through_Device_UART(nullptr, b, 15), -1);
  EXPECT_EQ(cd->MCU_ReadSectors(0, 2, nullptr, 1024), 1);
  EXPECT_EQ(cd->NTU__Set_Write_Password(1, nullptr), 1);
  EXPECT_EQ(cd->NTU_Get_Area_Parameters(0, nullptr), 1);
  EXPECT_EQ(cd->NTU__Get_Secure_Session_Type(nullptr, b), -1);
  EXPECT_EQ(cd->NTU_SCD_Connect(2), 1);
  // Three sectors do not make up a unit of four, which gives 2; a unit size of zero gives 3. Both
  // calls state 2048 bytes although the array has 512, which does no harm as long as nothing is
  // transferred.
  EXPECT_EQ(cd->MCU_HidRead_Sector_InterPage(0, 0, 3, b, 2048, 4), 2);
  EXPECT_EQ(cd->MCU_HidRead_Sector_InterPage(0, 0, 2, b, 2048, 0), 3);
  // One check for all the calls above, since the log was last cleared in SetUp.
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(VendorCommandsTest, StartStopOfADomainBeyondTheCountSendsOnlyTheConfigurationRead) {
  // The number of domains is known only from the device configuration, so the 0x21 read has to
  // come before the refusal. Domain numbers start at 0, as the accepted call below shows.
  EXPECT_EQ(cd->NTU_Domain_Set_Flags_StartStop(2, true), -3);
  ASSERT_EQ(emu.log().size(), 1u);
  EXPECT_EQ(emu.log()[0].block[1], 0x21);
  EXPECT_EQ(cd->NTU_Domain_Set_Flags_StartStop(0, false), 0);
  // The log has not been cleared since the first call, so the last entry is the one to look at.
  EXPECT_EQ(emu.log().back().block[4], 0x53);
  EXPECT_EQ(emu.log().back().dataOut[1] & 0x02, 0x02);  // stopped
}

// Ten sectors from 6 with units of 4: sectors 6 and 7 lie before the boundary at 8 and go one by
// one, then 8 to 11 and 12 to 15 go as whole units. 2 + 4 + 4 gives the 10.
TEST_F(VendorCommandsTest, InterPageReadSplitsAtUnitBoundaries) {
  std::vector<uint8_t> b(10 * 512);
  EXPECT_EQ(cd->MCU_HidRead_Sectors_InterPage(0, 6, 10, b.data(), uint32_t(b.size()), 4), 0);
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // Byte 4 is the low byte of the sector number, enough for the small numbers used here. Byte 8 is
  // the unit size, and 0 there marks a single-sector read.
  for (const auto& e : emu.log()) runs.emplace_back(e.block[4], e.block[8]);
  EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 0}, {7, 0}, {8, 4}, {12, 4}}));
}

TEST_F(VendorCommandsTest, CdChannelStatusAndDirections) {
  uint8_t config[512];
  EXPECT_EQ(cd->NTU_Get_Device_Configuration(config), 0);
  // The injected failure is used up by the next command, so the pulse that follows the failing
  // read succeeds again.
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(cd->NTU_Get_Device_Configuration(config), zuzmac::kChannelFailed);
  EXPECT_EQ(cd->NTU_Ready_Not_Ready_Pulse(0x7F), 0);
  // A command without data must reach the drive with no direction and no length, not as an empty
  // transfer in one direction.
  EXPECT_EQ(emu.log().back().direction, 0);
  EXPECT_EQ(emu.log().back().length, 0u);
}

TEST_F(VendorCommandsTest, FailingPageAndUartTransportsLog) {
  uint8_t page[528];
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  // The missing page name is no argument error: the call still gets as far as the drive, and the
  // code returned is that of the failed transport.
  EXPECT_EQ(cd->MCU_ReadPage(nullptr, page, 528), zuzmac::kChannelFailed);
  EXPECT_EQ(logCount("SC command fail"), 1u);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  const uint8_t nine[9] = {1};
  EXPECT_EQ(cd->MCU_SCSI_Out9bytesAndIn9bytes_Through_Device_UART(nine, page, 16), zuzmac::kChannelFailed);
  // The log is not cleared between the two calls, so the count includes the line from the page
  // read.
  EXPECT_EQ(logCount("SC command fail"), 2u);
}

TEST_F(MacDriveTest, UartFailureLogsOnTheHidChannelToo) {
  // The channel is started before the failure is armed. The other way round, a command sent during
  // the start could use the failure up.
  startChannel(hidProfile());
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  uint8_t reply[16];
  const uint8_t nine[9] = {1};
  EXPECT_EQ(channel->MCU_SCSI_Out9bytesAndIn9bytes_Through_Device_UART(nine, reply, 16), zuzmac::kChannelFailed);
  EXPECT_EQ(logCount("SC command fail"), 1u);
}

TEST_F(MacDriveTest, CdChannelIsNotMadeWhenTheVolumeStaysMounted) {
  front->publish(drive);
  // The scripted volume answers busy to the unmount requests and does not give in, so the channel
  // has to run out of retries.
  front->scriptVolume(drive, 1, {{true, macos::kDAReturnBusy, 0}, -1});
  EXPECT_FALSE(CDSCSIVendorInterface::create(front->nub(drive, 1)));
  EXPECT_TRUE(logHasInOrder({"CD unmount fail", "CD unmount retry fail"}));
  // The retries are limited: the volume gets 11 requests in all before the creation gives up and
  // returns no channel.
  EXPECT_EQ(front->volumeRequests(drive).size(), 11u);
}

TEST_F(MacDriveTest, CdChannelIsNotMadeAfterThreeFailedOpens) {
  front->publish(drive);
  // The unmount is left alone here; what fails is gaining exclusive access. Each of the three
  // attempts leaves a log line of its own, the later two with a number.
  front->faults(drive).cdExclusiveUnavailable = true;
  EXPECT_FALSE(CDSCSIVendorInterface::create(front->nub(drive, 1)));
  EXPECT_TRUE(logHasInOrder({"CD open fail", "CD open fail 1", "CD open fail 2"}));
}

TEST_F(MacDriveTest, WaitQuietTimeOutIsLoggedAndPassedOver) {
  front->publish(drive);
  front->faults(drive).waitQuietTimeout = true;
  double before = macos::now();
  // The time-out is not fatal: a channel is still made. It is a temporary and is destroyed again
  // at the end of this statement.
  EXPECT_TRUE(CDSCSIVendorInterface::create(front->nub(drive, 1)));
  EXPECT_EQ(logCount("IOServiceWaitQuiet timeout"), 1u);
  // The clock belongs to the emulation and moves by the 15 seconds of the wait without the test
  // taking that long. The base class would report a real sleep.
  EXPECT_NEAR(macos::now() - before, 15.0, 1e-9);  // virtual seconds, summed in floating point
}

// Holds a kernel-extension channel on unit 0 and a data buffer at a low address. The extension's
// command record has four bytes for the buffer address, so ordinary heap memory may be out of its
// reach.
class KextChannelTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    // The largest read covers sectors 10 to 70009, so the unit must have more than 70010 blocks.
    // The size is set before the drive is published.
    emu.state().drives[0].luns[0].blockCount = 140000;
    front->publish(drive);
    kext = SCSIVendorInterface::create(front->nub(drive, 0));
    ASSERT_TRUE(kext);
    // MAP_32BIT asks for an address in the low 2 GiB, which fits the four-byte address field of
    // the record.
    low = static_cast<uint8_t*>(
        mmap(nullptr, kLow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(low, MAP_FAILED);
    emu.clearLog();
  }
  void TearDown() override {
    munmap(low, kLow);
    // As with the CD channel, this one must be gone before the base class takes down the front end
    // behind it.
    kext.reset();
    MacDriveTest::TearDown();
  }
  // 70000 sectors of 512 bytes, 35,840,000 bytes in all: the buffer of the large read, shared by
  // the smaller tests.
  static constexpr size_t kLow = 70000 * 512;
  std::unique_ptr<SCSIVendorInterface> kext;
  uint8_t* low = nullptr;
};

TEST_F(KextChannelTest, RecordLayout) {
  uint8_t block[16] = {0xFF, 0x21, 0x00, 0x00, 0x02};
  EXPECT_EQ(kext->sendCommand(block, kDirIn, low, 512, 1234), 0);
  EXPECT_EQ(low[0], 2);  // written in place
  ASSERT_EQ(front->kextRecords().size(), 1u);
  const auto& r = front->kextRecords()[0];
  EXPECT_TRUE(std::equal(block, block + 16, r.begin()));
  // The length of the command block, 16.
  EXPECT_EQ(r[16], 0x10);
  // The fields from here on start at odd or unaligned offsets, so they are put together byte by
  // byte and not read through a wider pointer.
  EXPECT_EQ(loadLE32(&r[17]), 512u);
  EXPECT_EQ(r[25], 2);
  // The 1234 given to sendCommand does not show up in the record; the time-out field holds 10000.
  EXPECT_EQ(loadLE32(&r[26]), 10000u);
  EXPECT_EQ(loadLE32(&r[30]), uint32_t(reinterpret_cast<uintptr_t>(low)));
  // The transfer length stands in the record twice, at 17 and here at 38. Both copies must agree.
  EXPECT_EQ(loadLE32(&r[38]), 512u);
  for (int i : {21, 22, 23, 24, 34, 35, 36, 37}) EXPECT_EQ(r[size_t(i)], 0) << i;
  uint8_t pulse[16] = {0xFF, 0x00, 0x01, 0x7F};
  // A buffer and a length are passed on purpose. Without a data direction both length fields must
  // still be zero, or the record would announce a transfer that does not take place.
  EXPECT_EQ(kext->sendCommand(pulse, kDirNone, low, 512, 0), 0);
  EXPECT_EQ(loadLE32(&front->kextRecords()[1][17]), 0u);
  EXPECT_EQ(loadLE32(&front->kextRecords()[1][38]), 0u);
  EXPECT_EQ(kext->enableMediaChanged(true, 3), 1);
  // The first argument arrives as the scalar 1. The second, 3, is not passed on as a scalar.
  EXPECT_EQ(front->kextScalars(), std::vector<uint64_t>{1});
}

TEST_F(KextChannelTest, BufferAboveFourGigabytesIsRefused) {
  std::vector<uint8_t> heap(512);
  // Where the heap lies is up to the system. If the block happens to be below 4 GiB, the case
  // cannot be tested with it.
  if (reinterpret_cast<uintptr_t>(heap.data()) <= 0xFFFFFFFFu) GTEST_SKIP() << "heap below 4 GiB";
  uint8_t block[16] = {0xFF, 0x21, 0x00, 0x00, 0x02};
  EXPECT_EQ(kext->sendCommand(block, kDirIn, heap.data(), 512, 0), zuzmac::kChannelFailed);
  // The address would lose its upper half in the record, so the command has to be refused before a
  // record is sent.
  EXPECT_TRUE(front->kextRecords().empty());
}

// The count field of a READ(10) has 16 bits, so one command carries at most 65535 sectors; 65536
// would be stored as 0. 70000 sectors therefore go as 65535 + 4465.
TEST_F(KextChannelTest, SeventyThousandSectorsGoAsTwoReads) {
  EXPECT_EQ(kext->MCU_ReadSectors(10, 70000, low, uint32_t(kLow)), 0);
  ASSERT_EQ(emu.log().size(), 2u);
  const auto& a = emu.log()[0].block;
  const auto& b = emu.log()[1].block;
  EXPECT_EQ(a[0], 0x28);
  // The sector address is big-endian in bytes 2 to 5. Listing the bytes in reverse lets the
  // little-endian loader read it.
  EXPECT_EQ(loadLE32(std::array<uint8_t, 4>{a[5], a[4], a[3], a[2]}.data()), 10u);
  EXPECT_EQ(a[7], 0xFF);
  EXPECT_EQ(a[8], 0xFF);
  // The second read must start right behind the first, at sector 65545. A wrong step would leave a
  // gap or read a sector twice.
  EXPECT_EQ(loadLE32(std::array<uint8_t, 4>{b[5], b[4], b[3], b[2]}.data()), 10u + 65535u);
  // 4465 is 0x1171, high byte first.
  EXPECT_EQ(b[7], 0x11);
  EXPECT_EQ(b[8], 0x71);
  EXPECT_EQ(emu.log()[1].length, 4465u * 512);
}

TEST_F(KextChannelTest, FailingPageReadLogs) {
  uint8_t page[528];
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  // The log line comes from a failing page read on this channel too, and a page name may be longer
  // than the two letters used in the table.
  EXPECT_EQ(kext->MCU_ReadPage("INFO", page, 528), zuzmac::kChannelFailed);
  EXPECT_EQ(logCount("SC command fail"), 1u);
}

}  // namespace
