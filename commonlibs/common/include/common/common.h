#pragma once
// Everything of the Common library.
#include "common/base64.h"
#include "common/crypto.h"
#include "common/system.h"
