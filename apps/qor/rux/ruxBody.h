/*
 * ruxBody.h --
 *
 *    The one reader of request bodies for the opcode handlers: fixed-offset
 *    words, slices, counted texts and NUL-terminated texts, each checked in
 *    64-bit arithmetic against the body length of the request header (not
 *    the total length, which also holds the credential and the trailer).
 *    A read outside the body answers RUX_E_INVALID_MESSAGE_BODY.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"

struct RuxBody {
   const uint8_t *data;   /* the first body byte (51 bytes into the message) */
   uint64_t length;       /* the header's body length */
};

/* The body of a message (a zero-length body without a message). */
RuxBody RuxBody_Of(const uint8_t *message);

/* The u32 at offset (little-endian). */
RuxError RuxBody_GetU32(const RuxBody &body, uint64_t offset, uint32_t *out);
/* The byte at offset. */
RuxError RuxBody_GetU8(const RuxBody &body, uint64_t offset, uint8_t *out);
/* length bytes at offset. */
RuxError RuxBody_GetSlice(const RuxBody &body, uint64_t offset, uint64_t length,
                          const uint8_t **out);
/*
 * A text of length bytes at offset whose last byte is its NUL (a length of
 * 0 gives ""); the text points into the body.
 */
RuxError RuxBody_GetCountedText(const RuxBody &body, uint64_t offset, uint64_t length,
                                const char **out);
/* A NUL-terminated text starting at offset; *next is the offset past its NUL. */
RuxError RuxBody_GetText(const RuxBody &body, uint64_t offset, const char **out,
                         uint64_t *next);
