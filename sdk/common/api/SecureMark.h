// Mark-0 helpers of the API functions: results are API status codes.
#pragma once

class CSCSIFunction;

namespace mvk {

// Opens mark 0 (with the configured host key triple, or the one given) unless it is open and
// reopen is clear: 0, 21, 70, 72 or 73. The previous mark status and type are reported.
int Check_OpenPVC0(CSCSIFunction& f, unsigned char reopen, unsigned char* keyOut, int* keyLength, int* markStatus,
                   int* markType, unsigned char sessionType, unsigned char area);
int Check_OpenPVC0(CSCSIFunction& f, unsigned char reopen, unsigned char* keyOut, int* keyLength, int* markStatus,
                   int* markType, unsigned char sessionType, unsigned char area, const unsigned char* modulus,
                   const unsigned char* publicExponent, const unsigned char* privateExponent);
// Status of a refused opening of mark 0, from the device's last error: 21 (unreadable), 72 or 73
// (the mark command's errors 1 and 2), else 70.
int markOpenFailure(CSCSIFunction& f);
// Closes mark 0 when it is open: 0, 21 (unreadable, or the close refused) or 72.
int Check_ClosePVC0(CSCSIFunction& f);
// Leaves mark 0 as the call found it: closes it when Check_OpenPVC0 reported it closed (mark status
// 1); a failed close replaces status.
int restorePVC0(CSCSIFunction& f, int markStatus, int status);

}  // namespace mvk
