/*
 * ruxServerMsg.h --
 *
 *    The messages the automation server writes: the 51-byte header of a
 *    reply or event (all integers little-endian)
 *
 *       0  u32 magic 0xd00d0001     4  u16 version 5
 *       6  u32 total length        10  u32 header length 51
 *      14  u32 body length         18  u32 credential length 0
 *      22  u8  common flags (bit 1: an event)
 *      23  u32 cookie low (the request's word at 35, or 0)
 *      27  u32 cookie high (the request's word at 39, or 0)
 *      31  u32 reply flags         35  u32 0xFFFFFFFF
 *      39  u32 error (the low word of the 64-bit error)
 *      43  u32 extra error         47  u32 0
 *
 *    and the body from 51, at most RUX_MESSAGE_MAX bytes in all; and the
 *    serialized form of a property list that replies and events carry:
 *    per entry u32 id, u32 type, u32 value length, the value (integer 4
 *    bytes, string its UTF-8 text with the NUL, boolean 1 byte, 64-bit
 *    integer 8, blob its bytes, pointer 8 zero bytes: no address of this
 *    process leaves it).
 *
 *    The property lists are the automation client's (tamblor/ruxPropList.h),
 *    whose writer this one goes through.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxVMEvent.h"

/* The server's own message limit and flags, beside those of tamblor/ruxMsg.h. */
enum : uint32_t {
   RUX_HEADER_LENGTH = RUX_MSG_REQUEST_HEADER_SIZE,
   RUX_MESSAGE_MAX = RUX_MSG_MAX_MESSAGE,
};

/*
 * Writes the list (only the dirty entries when changedOnly) into a new
 * buffer (free()): 0; 3 for a NULL argument or a string, blob or pointer
 * entry without value; 6000 for another type. On error *buffer is NULL
 * and *length 0. An empty list gives length 0.
 */
RuxError RuxPropList_Serialize(const RuxPropList *list, bool changedOnly, uint32_t *length,
                               uint8_t **buffer);

/*
 * Whether the list's first entry of id exists and, with type not 0, is
 * of that type.
 */
bool RuxPropList_Has(const RuxPropList *list, int32_t id, int32_t type);

/*
 * Reads a serialized list that came from a client (a request body) into
 * list, each record replacing the first entry of its id: 0, or the
 * reader's error (6004 malformed, 6000 a type that does not travel, 2001
 * an id that would change its type) with the list as it was.
 */
RuxError RuxPropList_ReadAll(RuxPropList *list, const uint8_t *bytes, uint32_t length);

/*
 * Fills the header of a server message of total bytes in place: the
 * cookie from request (NULL: 0), the low word of error, extra, replyFlags
 * and commonFlags.
 */
void RuxServerMsg_FillHeader(uint8_t *message, uint32_t total, const uint8_t *request,
                             uint64_t error, uint32_t extra, uint32_t replyFlags,
                             uint8_t commonFlags);

/*
 * A new message (free()) of 51 + bodyLength bytes with the body copied
 * behind the header; NULL when it would exceed RUX_MESSAGE_MAX.
 */
uint8_t *RuxServerMsg_Build(const uint8_t *request, uint32_t bodyLength, const void *body,
                            uint64_t error, uint32_t extra, uint32_t replyFlags,
                            uint8_t commonFlags);

/* Little-endian words of a message. */
uint32_t RuxServerMsg_GetU32(const uint8_t *message, size_t offset);
void RuxServerMsg_PutU32(uint8_t *message, size_t offset, uint32_t value);
