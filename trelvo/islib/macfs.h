// Home folder, volume sizes and precomposed (NFC) file names.
#pragma once

extern "C" {
const char* __NSHomeDirectory();
long long pathVolumeGetTotalSpace(const char* path);
long long pathVolumeGetFreeSpace(const char* path);
bool convertFileNameToCanonicalPrecomposed(char* dst, int size, const char* src);
}

// Where the volume sizes come from: statvfs by default. A provider gets the
// path and whether the total (else the free) bytes are asked for, and gives
// them, or -1 when unknown. Returns the previous one; null restores statvfs.
typedef long long (*ISVolumeSpaceProvider)(const char* path, bool total);
ISVolumeSpaceProvider ISSetVolumeSpaceProvider(ISVolumeSpaceProvider provider);

// Where the system log lines of these helpers go (standard error by default).
typedef void (*ISSystemLogSink)(const char* line);
ISSystemLogSink ISSetSystemLogSink(ISSystemLogSink sink);
