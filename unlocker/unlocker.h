// The unlock tool's functions; main() is in main.cpp.
#pragma once

#include "sdk/common/include/mvk_api.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int kSupportedPairCount = 4;
constexpr size_t kPasswordBufferLength = 88;  // 87 bytes and a NUL

// Supported-device table, filled by vidpid_filter_initialize.
extern uint32_t vid_filter[kSupportedPairCount];
extern uint32_t pid_filter[kSupportedPairCount];

// Built-in pairs, replaced as a whole by UNLOCKER_SUPPORTED_DEVICES ("VVVV:PPPP" four times,
// separated by spaces or commas) when that holds four valid pairs.
void vidpid_filter_initialize();

// Reads a password from the terminal (getpass) or one line of standard input, at most length - 1
// bytes. Returns its length, 0 when none could be read.
size_t password_get(const char* prompt, char* buffer, size_t length);

// Converts UTF-8 text to UTF-16LE. Returns the number of bytes written, or -1 (errno E2BIG when the
// output does not hold the whole text, EILSEQ/EINVAL for invalid input) and nothing usable.
ssize_t utf8_to_utf16(char* output, size_t outputSize, const char* input);

int do_unlock(MvkDeviceInfo* info, const MvkTokenListInfo* token);
int do_lock(MvkDeviceInfo* info, const MvkTokenListInfo* token);
int do_status(MvkDeviceInfo* info, const MvkTokenListInfo* token);

// The whole program: start-up and dispatch on the first argument. Returns the exit status.
int unlocker_main(int argc, char** argv);
