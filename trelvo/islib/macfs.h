// Home folder, volume sizes and precomposed (NFC) file names.
#pragma once

extern "C" {
const char* __NSHomeDirectory();
long long pathVolumeGetTotalSpace(const char* path);
long long pathVolumeGetFreeSpace(const char* path);
bool convertFileNameToCanonicalPrecomposed(char* dst, int size, const char* src);
}

// Where the system log lines of these helpers go (standard error by default).
typedef void (*ISSystemLogSink)(const char* line);
ISSystemLogSink ISSetSystemLogSink(ISSystemLogSink sink);
