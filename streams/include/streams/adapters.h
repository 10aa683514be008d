#pragma once
// Adapters of streams: data pipes that join a stream to a standard I/O file
// handle through an operating-system pipe and a detached pump thread, and
// read-only zlib streams that compress or decompress a source on the fly
// (zlib format with header and checksum, level 9).
#include <stdio.h>

#include "streams/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// A file handle to read what source produces until end of file; the caller
// closes it. The pump owns source from then on and closes it at the end.
// NULL for a NULL source or when no pipe or thread can be made (the source
// then stays the caller's).
STREAMS_API FILE *dataStreamCreateReader(Stream *source);
// A file handle whose bytes reach target; closing it marks the end, after
// which the pump delivers the rest and closes target. Once the pump has
// stopped (target took fewer bytes or failed), writes fail with EPIPE and
// never raise SIGPIPE. NULL as above.
STREAMS_API FILE *dataStreamCreateWriter(Stream *target);

// A stream whose Read gives the zlib-compressed form of source's bytes, or
// the decompressed bytes of the zlib data in source. The zlib stream owns
// source (Close closes it and returns its result). Tell is the source's
// position; Write gives 0; Size 0; Seek and Flush do nothing. GetError is the
// first zlib failure (Z_DATA_ERROR also for data that needs a preset
// dictionary or ends early), else the source's error. NULL for a NULL source
// or when zlib cannot be set up (the source then stays the caller's).
STREAMS_API Stream *zstreamDeflaterOpen(Stream *source);
STREAMS_API Stream *zstreamInflaterOpen(Stream *source);

#ifdef __cplusplus
}
#endif
