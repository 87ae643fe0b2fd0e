/*
 * movieWriter.h --
 *
 *    The movie file: a 32-byte little-endian header (the tag, version 1,
 *    bits per pixel, the frame interval, width, height, the frame count
 *    and the offset of the index), then each frame as a flags word (1 a
 *    key frame, 2 an empty one), its length and its bytes, and at the end
 *    an index of the frames' offsets (32-bit each). The header is written
 *    last (zeros stand in for it until the close), everything through the
 *    caller's seek-and-write function, so an unfinished file has a header
 *    of zeros. A file stays below 4 GiB: a frame beyond that is refused.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   MOVIE_TAG_PLAIN = 0x636E5150,
   MOVIE_TAG_COMPRESSED = 0x32435150,
   MOVIE_VERSION = 1,
   MOVIE_HEADER_SIZE = 32,
   MOVIE_FRAME_KEY = 0x1,
   MOVIE_FRAME_EMPTY = 0x2,
};

/* Seeks to offset and writes all length bytes; true when both did. */
typedef bool (*MovieWriteFn)(void *ctx, uint64_t offset, const void *data, size_t length);

struct MovieWriter;

/* NULL for fewer than 16 bits per pixel or without memory. */
MovieWriter *MovieWriter_Create(MovieWriteFn write, void *ctx, uint32_t bitsPerPixel,
                                uint32_t tag, uint32_t interval);
void MovieWriter_SetFrameSize(MovieWriter *w, uint32_t width, uint32_t height);
bool MovieWriter_AddFrame(MovieWriter *w, const void *data, size_t length, bool key);
bool MovieWriter_AddEmptyFrame(MovieWriter *w);
uint32_t MovieWriter_FrameCount(const MovieWriter *w);
/* Writes the index and the header, then frees the writer; false when a write failed. */
bool MovieWriter_Close(MovieWriter *w);
