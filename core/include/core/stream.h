/* The stream object of the cookie streams: the stream library's table of eight operations. */
#ifndef CORE_STREAM_H
#define CORE_STREAM_H

#include "streams/stream.h"

#endif
