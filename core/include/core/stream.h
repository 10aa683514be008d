/* The stream object: a table of eight operations followed by the private data of its kind. */
#ifndef CORE_STREAM_H
#define CORE_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whence of Seek: below 0 from the start, 0 from the position, above 0 from the end. */
typedef struct Stream Stream;
struct Stream {
  int (*GetError)(Stream *stream);
  uint32_t (*Read)(Stream *stream, void *buffer, uint32_t count);
  uint32_t (*Write)(Stream *stream, const void *buffer, uint32_t count);
  int (*Flush)(Stream *stream);
  int32_t (*Tell)(Stream *stream);
  int32_t (*Size)(Stream *stream);
  int (*Seek)(Stream *stream, int whence, int32_t offset);
  int (*Close)(Stream *stream);
};

#ifdef __cplusplus
}
#endif

#endif
