/*
 * Answers 0 to a version query, whatever the two numbers are.
 */
#include "common/system.h"

extern "C" int systemVerifyVersion(int, int) { return 0; }
