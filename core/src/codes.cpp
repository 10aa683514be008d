/*
 * Converts between numeric device codes and their names, and tests an id against a hexadecimal
 * pattern. Each name table is indexed by the code itself, so code to name is a range check and a
 * load, while name to code is a linear search. A number outside its table gives an empty name, or
 * a placeholder for wake-up reasons; an unknown name gives a fallback chosen by the caller of the
 * search.
 */
#include "core/codes.h"

#include "internal.h"

#include <cwchar>
#include <cwctype>
#include <iterator>

namespace {

// The position of a name is its code, so a name inserted in the middle renumbers those after it
// and breaks both directions.
const wchar_t *const kErrors[] = {
    L"DE_OK",
    L"DE_ERROR",
    L"DE_INVALID_ARGUMENT",
    L"DE_BUFFER_TOO_SMALL",
    L"DE_ACCESS_DENIED",
    L"DE_INTERRUPTED",
    L"DE_CAP_UNAVAILABLE",
    L"DE_NOT_FOUND",
    L"DE_NOT_MODIFIED",
    L"DE_RESOURCE_BUSY",
    L"DE_READ_ERROR",
    L"DE_WRITE_ERROR",
    L"DE_INVALID_PASSWORD",
    L"DE_CONFIGURATION_LOST",
    L"DE_INITIALIZE_FAILED",
    L"DE_FINALIZE_FAILED",
    L"DE_DISCONNECTED",
    L"DE_UNSUPPORTED_VERSION",
    L"DE_UNTRUSTED_PEER",
};

const wchar_t *const kEvents[] = {
    L"DEV_CONNECTED",        L"DEV_READY",     L"DEV_DISCONNECTED", L"DEV_UNLOCKED", L"DEV_LOCKED",
    L"DEV_PASSWORD_CHANGED", L"DEV_RESETTING", L"DEV_ERROR",        L"DEV_QUIT",
};

const wchar_t *const kStates[] = {
    L"DS_ABSENT",      L"DS_INITIALIZING", L"DS_LOCKED",   L"DS_OPEN",
    L"DS_NO_PASSWORD", L"DS_RESETTING",    L"DS_DISABLED", L"DS_INVALID",
};

const char *const kReasons[] = {
    "(WakeUpReason)0", "WR_QUIT", "WR_CONNECT", "WR_DISCONNECT", "WR_RESET", "WR_REINSERT",
};

template <size_t N>
const wchar_t *nameOf(const wchar_t *const (&names)[N], int32_t value) {
  if (value < 0 || static_cast<size_t>(value) >= N) return L"";
  return names[value];
}

template <size_t N>
int32_t valueOf(const wchar_t *const (&names)[N], const wchar_t *name, int32_t unknown) {
  if (!name) return unknown;
  for (size_t i = 0; i < N; ++i)
    if (std::wcscmp(names[i], name) == 0) return static_cast<int32_t>(i);
  return unknown;
}

}  // namespace

extern "C" {

// Unknown events give -1 because 0 is already DEV_CONNECTED.
DeviceEvent wtoev(const wchar_t *name) { return valueOf(kEvents, name, -1); }
const wchar_t *evtow(DeviceEvent value) { return nameOf(kEvents, value); }
DeviceError wtoer(const wchar_t *name) { return valueOf(kErrors, name, DE_ERROR); }
const wchar_t *ertow(DeviceError value) { return nameOf(kErrors, value); }
DeviceStatus wtost(const wchar_t *name) { return valueOf(kStates, name, -1); }
const wchar_t *sttow(DeviceStatus value) { return nameOf(kStates, value); }

// Compares the pattern's first four characters with the id in upper-case hexadecimal; a question
// mark matches any digit and letter case is ignored. For id 0x04FA the text is 04FA, so "04?a"
// matches and "04?b" does not.
int vidpidMatches(const wchar_t *pattern, uint32_t id) {
  CORE_CHECK(pattern, 0);
  CORE_CHECK(wcslen(pattern) >= 4, 0);
  wchar_t text[16];
  std::swprintf(text, std::size(text), L"%04X", id);
  for (int i = 0; i < 4; ++i) {
    wchar_t p = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(pattern[i])));
    if (p != L'?' && p != text[i]) return 0;
  }
  return 1;
}

}  // extern "C"

const char *wakeUpReasonName(WakeUpReason reason) {
  if (reason < 0 || static_cast<size_t>(reason) >= std::size(kReasons)) return "(WakeUpReason)?";
  return kReasons[reason];
}
