/* Types of the Data and Platform libraries that the core's interface uses. */
#ifndef CORE_DEPS_H
#define CORE_DEPS_H

#include "data/json.h"
#include "data/list.h"
#include "platform/device.h"
#include "platform/thread.h"

#endif
