/*
 * ruxMsg.h --
 *
 *    Automation request messages between the client and a running VM
 *    process: the packed header every request starts with, the allocation
 *    of a request (header written, credential appended behind the body),
 *    the checks applied to received headers, and the opcode table that
 *    names opcodes in log lines. The VM process's command server reads
 *    the same layout, so this is its one definition.
 *
 *    Layout (little-endian, packed, 51 bytes):
 *       0 u32 magic 0xD00D0001     23 u32 opcode
 *       4 u16 version 5            27 u32 request flags
 *       6 u32 total length         31 u32 all ones
 *      10 u32 header length (51)   35 u64 cookie
 *      14 u32 body length          43 u32 zero
 *      18 u32 credential length    47 u32 credential type
 *      22 u8  common flags
 *    The first 23 bytes are the common header of requests, replies and
 *    event messages. Credential types 1, 6 and 7 carry a text (with its
 *    zero byte) behind the body; others carry nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"

/*
 * The word of a VM process's automation pipes, formatted with its
 * listener name into RUX_PIPE_WORD_SIZE bytes: the hand-off pipe that
 * takes client sockets is BROKER_PEER_PIPE_FORMAT of the word and the
 * process id. The process answers its id on the pipe named by the
 * listener name itself, which is the configuration file's path unless a
 * setting names another; clients find the process that way.
 */
#define RUX_PIPE_WORD_FORMAT "rux-%s"
enum { RUX_PIPE_WORD_SIZE = 100 };

enum : uint32_t {
   RUX_MSG_MAGIC = 0xD00D0001,
   RUX_MSG_VERSION = 5,
   RUX_MSG_COMMON_HEADER_SIZE = 23,
   RUX_MSG_REQUEST_HEADER_SIZE = 51,
   RUX_MSG_MAX_REQUEST = 65536,
   RUX_MSG_MAX_MESSAGE = 0x1000000,
   /* Common flags. */
   RUX_MSGFLAG_REQUEST = 0x1,
   RUX_MSGFLAG_EVENT = 0x2,
   RUX_MSGFLAG_FORWARD_TO_GUEST = 0x4,
   /* A forwarded request whose reply body is the guest's answer as text. */
   RUX_MSGFLAG_RESULT_TEXT = 0x8,
   /* The opcode table's range. */
   RUX_OPCODE_FIRST = (uint32_t)-1,
   RUX_OPCODE_LAST = 175,
};

#pragma pack(push, 1)
struct RuxCommonHeader {
   uint32_t magic;
   uint16_t messageVersion;
   uint32_t totalMessageLength;
   uint32_t headerLength;
   uint32_t bodyLength;
   uint32_t credentialLength;
   uint8_t commonFlags;
};

struct RuxRequestHeader {
   RuxCommonHeader common;
   uint32_t opCode;
   uint32_t requestFlags;
   uint32_t timeOut;      /* written as all ones */
   uint64_t cookie;
   uint32_t clientHandleId;   /* written as zero */
   uint32_t userCredentialType;
};
#pragma pack(pop)

static_assert(sizeof(RuxCommonHeader) == 23, "common header is 23 bytes");
static_assert(sizeof(RuxRequestHeader) == 51, "request header is 51 bytes");

/*
 * A zero-filled request of size bytes (header and body) plus the
 * credential, with the header written; the caller writes the body at
 * offset 51 and frees the message with free(). NULL when the whole would
 * exceed 65,536 bytes (size below the header's 51 bytes is refused too).
 */
RuxRequestHeader *RuxMsg_AllocRequest(size_t size, uint32_t opcode, uint32_t cookieLow,
                                      uint32_t cookieHigh, uint32_t credentialType,
                                      const char *credential);

/* Whether credentials of the type travel as a text behind the body. */
bool RuxMsg_CredentialTypeHasText(uint32_t credentialType);

/*
 * Checks the common header of a received message of length bytes: 0, or
 * RUX_E_INVALID_MESSAGE_HEADER.
 */
RuxError RuxMsg_ValidateCommonHeader(const void *message, size_t length);

/* The common check plus what a reply needs: a full header, request bit clear. */
RuxError RuxMsg_ValidateReplyHeader(const void *message, size_t length);

/* The opcode's printable name, or a fixed text for an opcode without one. */
const char *RuxMsg_GetOpcodeName(int32_t opcode);

/*
 * The opcode's permission class for connections that are not trusted
 * (0 no entry, 1 always allowed, 2 by setting, 3 and above refused); 0
 * for an opcode without an entry.
 */
uint32_t RuxMsg_GetOpcodePermission(int32_t opcode);
