/*
 * Sends vendor commands through forward() and decodes the raw replies into flags, sizes and LUN
 * numbers. The 528-byte information page feeds the device check, the U3 flag and the mark status,
 * while the LUN lookup works from fixed tables chosen by the caller's U3 flag. Opening an area
 * reports just the command's status, so whether it is open is read back through its parameter
 * record. Byte order differs between fields, so each decoder spells out its own.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"

// Derives a smaller number from the big-endian m by lowering its last non-zero byte; the zero
// bytes after it stay zero instead of borrowing. For example 05 00 00 gives 04 00 00. Bytes ahead
// of the lowered one are not written to v. The result is 1 when all n bytes are zero, as nothing
// smaller exists.
uint32_t CSCSIFunction::GetSmallValue(const unsigned char* m, unsigned char* v, uint32_t n) {
    if (n == 0) return 0;
    for (uint32_t i = n; i-- > 0;) {
        if (m[i] == 0) {
            v[i] = 0;
            continue;
        }
        v[i] = uint8_t(m[i] - 1);
        return 0;
    }
    return 1;
}

// Returns a state from 0 to 3, or -1 for a bad argument or a failed read; type is written only
// after a successful read.
int CSCSIFunction::getPVCSecureMarkStatus(unsigned char mark, int* type) {
    if (!type || mark > 3) return -1;
    unsigned char page[528] = {};
    mvk::Cdb cdb{0xC6, 0x05, 'R', 'D'};
    uint32_t status = forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, page, sizeof page); });
    if (status != 0) return -1;
    *type = page[511] == 23 ? 1 : page[511] > 23 ? 2 : 0;
    // Byte 74 packs four marks of two bits each, lowest mark first. With 0x24, mark 1 gives bits
    // 01 and state 2, and mark 2 gives bits 10 and state 3.
    unsigned bits = (page[74] >> (2 * mark)) & 0x03;
    static const int kStates[4] = {1, 2, 3, 0};
    return kStates[bits];
}

namespace {

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// An empty list matches nothing, so callers test the count first to let an absent filter pass.
bool inList(const uint32_t* list, uint32_t count, uint32_t value) {
    for (uint32_t i = 0; i < count; ++i)
        if (list[i] == value) return true;
    return false;
}

struct ModeRow {
    int mode, count, cdrom, secure, publicLun;
};
// A LUN of -1 means the mode has no such unit. The tables must stay separate because the same mode
// can differ: mode 21 has its CD-ROM on LUN 1 here but on LUN 0 in the older table.
constexpr ModeRow kU3Modes[] = {{3, 1, -1, -1, 0}, {7, 2, -1, 0, 1},  {8, 1, -1, 0, 0},   {21, 2, 1, 0, -1},
                                {22, 2, 0, 1, -1}, {25, 2, 0, 1, -1}, {27, 3, 0, 1, 2},   {28, 2, 0, 1, -1},
                                {30, 1, 0, -1, -1}, {31, 3, 0, 1, 2}, {33, 2, -1, 1, 0},  {255, 1, -1, -1, 0}};
constexpr ModeRow kOlderModes[] = {{3, 1, -1, -1, 0}, {7, 2, -1, 0, 1},   {8, 1, -1, 0, 0},  {12, 2, -1, 0, 1},
                                   {15, 1, -1, -1, 0}, {21, 2, 0, 1, -1}, {24, 2, 0, 1, -1}, {26, 1, -1, 0, 0},
                                   {30, 1, 0, -1, -1}, {31, 3, 0, 1, 2},  {255, 1, -1, -1, 0}};

}  // namespace

uint32_t CSCSIFunction::Get_Info_Page(const char* name, unsigned char* page528) {
    if (!page528) return 1;
    mvk::Cdb cdb{0xC6, 0x05};
    // At most four characters go into bytes 2 to 5; a null name leaves them zero and asks for the
    // unnamed page.
    for (int i = 0; name && i < 4 && name[i]; ++i) cdb[2 + size_t(i)] = uint8_t(name[i]);
    return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, page528, 528); });
}

uint32_t CSCSIFunction::checkDevice(int identifier, unsigned char* accepted, const uint32_t* icList, uint32_t icCount,
                                    const uint32_t* firmwareList, uint32_t firmwareCount, const uint32_t* modeList,
                                    uint32_t modeCount, const char* /*product*/, uint32_t /*productLength*/,
                                    const uint32_t* vidList, const uint32_t* pidList, uint32_t pairCount) {
    // The return value tells whether the check could run, and accepted tells its outcome: a filter
    // that does not match returns 0 with accepted still 0.
    if (!accepted) return 1;
    *accepted = 0;
    CSCSIFunction f(identifier);
    unsigned char page[528] = {}, info[528] = {};
    // Each page is read only when a filter needs it, so a call without filters accepts without
    // reading a page.
    if ((icCount || firmwareCount || pairCount) && f.Get_Info_Page(nullptr, page) != 0) return 1;
    if (modeCount && f.Get_Info_Page("INFO", info) != 0) return 1;
    if (icCount && !inList(icList, icCount, be16(&page[382]))) return 0;
    if (firmwareCount && !inList(firmwareList, firmwareCount, be16(&page[154]))) return 0;
    if (modeCount && !inList(modeList, modeCount, info[172])) return 0;
    if (pairCount) {
        // The ids are little-endian here, unlike the IC and firmware words: bytes 34 12 give
        // 0x1234. Both must match at the same list position.
        uint32_t vid = uint32_t(page[8] | page[9] << 8), pid = uint32_t(page[10] | page[11] << 8);
        bool match = false;
        for (uint32_t i = 0; i < pairCount && !match; ++i) match = vidList[i] == vid && pidList[i] == pid;
        if (!match) return 0;
    }
    *accepted = 1;
    return 0;
}

uint32_t CSCSIFunction::checkU3Device(unsigned char* flag) {
    unsigned char page[528] = {};
    uint32_t status = Get_Info_Page(nullptr, page);
    if (status != 0) {
        // A failed read clears the cached flag so that no earlier drive's value lingers; the
        // caller's flag is left alone.
        m_ucU3 = 0;
        return status;
    }
    m_ucU3 = (be16(&page[382]) == 0x4186 || page[397] == 11) ? 1 : 0;
    if (flag) *flag = m_ucU3;
    return 0;
}

uint32_t CSCSIFunction::Get_LUN_for_Mode(int mode, unsigned char u3, int* count, int* cdrom, int* secure,
                                         int* publicLun) {
    if (!count || !cdrom || !secure || !publicLun) return 1;
    *count = 0;
    *cdrom = *secure = *publicLun = -1;
    auto find = [&](const auto& table) -> const ModeRow* {
        for (const ModeRow& r : table)
            if (r.mode == mode) return &r;
        return nullptr;
    };
    const ModeRow* row = u3 ? find(kU3Modes) : find(kOlderModes);
    // An unknown mode fails with the outputs already reset to no units and no LUNs.
    if (!row) return 1;
    *count = row->count;
    *cdrom = row->cdrom;
    *secure = row->secure;
    *publicLun = row->publicLun;
    return 0;
}

uint32_t CSCSIFunction::U3PRA__Get_Area_Parameters(unsigned char area, TPrivateArea* record) {
    if (!record) return 1;
    *record = TPrivateArea{};
    unsigned char block[16] = {};
    mvk::Cdb cdb = mvk::Cdb::grouped(0x00, 0xA0);
    cdb[3] = area;
    uint32_t status = forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, block, sizeof block); });
    if (status != 0) return status;
    auto word = [&](int i) {
        // The top byte is widened before the shift, since shifting it as an int could reach the
        // sign bit. Bytes 00 08 00 00 give 2048.
        return uint32_t(block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | uint32_t(block[4 * i + 3]) << 24);
    };
    *record = TPrivateArea{word(0), word(1), word(2), word(3)};
    return 0;
}

uint32_t CSCSIFunction::U3PRA__Open(unsigned char area, unsigned char* block, uint32_t length, unsigned char user) {
    // Longer blocks are accepted, but exactly 16 bytes are sent.
    if (!block || length < 16) return 1;
    mvk::Cdb cdb = mvk::Cdb::grouped(0x00, 0xA4);
    cdb[3] = area;
    cdb[4] = user;
    return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_OUT, block, 16); });
}

uint32_t CSCSIFunction::U3PRA__Close(unsigned char area) {
    mvk::Cdb cdb = mvk::Cdb::grouped(0x00, 0xA5);
    cdb[3] = area;
    return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_NONE, nullptr, 0); });
}

int CSCSIFunction::IsInSecureArea(unsigned char area) {
    TPrivateArea record{};
    // An unreadable record counts as closed, so 0 does not prove that the device answered.
    if (U3PRA__Get_Area_Parameters(area, &record) != 0) return 0;
    return record.dwIsOpened != 0 ? 1 : 0;
}

uint32_t CSCSIFunction::U3AUX__Ready_Not_Ready_Pulse(unsigned char lun, unsigned char flag) {
    mvk::Cdb cdb = mvk::Cdb::grouped(0x01, 0x00);
    cdb[3] = lun;
    cdb[4] = flag ? 0x50 : 0x00;
    return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_NONE, nullptr, 0); });
}

uint32_t CSCSIFunction::Vendor_Read_HiddenDisk_Size_FF03(uint32_t* size) {
    if (!size) return 1;
    mvk::Cdb cdb{0xF7, 0x00, 0x00, 0x08, 0x00, 0x20};
    cdb[10] = mvk::config().queryGuard[1];
    unsigned char reply[20] = {};
    // Any device error is reduced to 1 and leaves size untouched. The size is the big-endian word
    // in the last four of the 20 reply bytes: 00 01 00 00 gives 65536 sectors or units as the
    // device counts them.
    if (forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, reply, sizeof reply); }) != 0) return 1;
    *size = uint32_t(reply[16]) << 24 | uint32_t(reply[17]) << 16 | uint32_t(reply[18]) << 8 | reply[19];
    return 0;
}
