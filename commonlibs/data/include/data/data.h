#pragma once
// Everything of the Data library.
#include "data/json.h"
#include "data/list.h"
#include "data/map.h"
#include "data/md5.h"
#include "data/utf8.h"
