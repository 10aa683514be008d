#pragma once
// Everything of the Platform library.
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/library.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/thread.h"
