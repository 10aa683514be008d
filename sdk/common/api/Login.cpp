// Log in to and out of a password-protected area.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/ZUZ_AES.h"

#include <cstring>

using namespace mvk::api;

uint32_t CSCSIFunction::U3_SS_Private_Area_Open(unsigned char area, const unsigned char* digest, uint32_t length,
                                                const unsigned char* key, int keyLength, unsigned char user) {
    if (!digest || (keyLength != 0 && !key) || length > 512) return 1;
    unsigned char sessionKey[16] = {};
    mvk::WipeOnExit wipeKey(sessionKey);
    if (key && keyLength != 0) {
        std::memcpy(sessionKey, key, sizeof sessionKey);
    } else {
        int opened = 0;
        uint32_t status = mvk::withSessionRetries([&] { return OpenSecureSession(sessionKey, &opened, 3, area); });
        if (status != 0) return status;
    }
    unsigned char block[512] = {};
    unsigned char encrypted[16] = {};
    mvk::WipeOnExit wipeBlock(block);
    mvk::WipeOnExit wipeEncrypted(encrypted);
    std::memcpy(block, digest, length);
    uint32_t result = 0;
    ZUZ_AES aes;
    if (aes.setAESKey(sessionKey, 16) != 0 || aes.crypt_ECB(0, block, encrypted) != 0)
        result = 227;
    else if (U3PRA__Open(area, encrypted, sizeof encrypted, user) != 0)
        result = 228;
    if (result == 0 || result >= 227) U3SS__Terminate_Secure_Session();
    return result;
}


extern "C" int Mvk_Login(TokenDriveIdentifier id, int area, const unsigned char* digest, uint32_t digestLength) {
    return guarded([&] {
        if (!globals().initialised) return 75;
        if (!digest || digestLength == 0 || digestLength > 16) return 20;
        return settledOperation(id, [&](CSCSIFunction& f) {
            DeviceLayout layout = checkedDevice(f, id);
            unsigned char deviceArea = deviceAreaFor(f, layout, area);
            TPrivateArea record = areaParameters(f, deviceArea);
            if (record.dwSecureSize == 0) return 53;
            if (record.dwOpen != 0) return 54;

            unsigned char block[32] = {};
            unsigned char key[32] = {};
            mvk::WipeOnExit wipeBlock(block);
            mvk::WipeOnExit wipeKey(key);
            std::memcpy(block, digest, digestLength);
            int keyLength = 0, markStatus = 0, markType = 0;
            int status = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, deviceArea);
            if (status == 0) {
                if (f.U3_SS_Private_Area_Open(deviceArea, block, 16, key, keyLength, 0) != 0) {
                    status = mappedLastError(f, 0xA4, {{2, 56}, {4, 57}, {1, 53}}, 58);
                } else if (!f.IsInSecureArea(deviceArea)) {
                    status = 58;
                } else {
                    f.U3AUX__Ready_Not_Ready_Pulse(deviceArea, f.getTargetType() == 3 ? 0 : 1);
                }
            }
            return mvk::restorePVC0(f, markStatus, status);
        });
    });
}

extern "C" int Mvk_Logout(TokenDriveIdentifier id, int area, unsigned char flag) {
    return guarded([&] {
        if (!globals().initialised) return 75;
        if (flag > 1) return 20;
        return settledOperation(id, [&](CSCSIFunction& f) {
            DeviceLayout layout = checkedDevice(f, id);
            unsigned char deviceArea = deviceAreaFor(f, layout, area);
            TPrivateArea record = areaParameters(f, deviceArea);
            if (record.dwSecureSize == 0) return 53;
            if (record.dwOpen == 0) return 55;

            int markStatus = 0, markType = 0;
            int status = mvk::Check_OpenPVC0(f, 1, nullptr, nullptr, &markStatus, &markType, 3, deviceArea);
            if (status == 0) {
                if (f.U3PRA__Close(deviceArea) != 0)
                    status = mappedLastError(f, 0xA5, {{1, 53}, {2, 56}}, 51);
                else if (f.IsInSecureArea(deviceArea))
                    status = 51;
            }
            return mvk::restorePVC0(f, markStatus, status);
        });
    });
}
