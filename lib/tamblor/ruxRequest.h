/*
 * ruxRequest.h --
 *
 *    Requests to a running VM process: the start function that sends an
 *    operation's message over the machine's message connection (signed
 *    first when the machine has a request key), the call that queues a
 *    request with a body, the hardware upgrade asked through VMDB, and
 *    the hot-plug device waits.
 *
 *    Signing of request messages to a VM process. A signed request is the
 *    message of length L followed by a 44-byte trailer: the connection's
 *    two words, the request counter, and a keyed digest (HMAC-SHA-256,
 *    32 bytes) over the first L + 12 bytes of the signed message, taken
 *    after its total length (L + 44) and the signed flag were written.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxPropList.h"

struct CryptoKey;
struct RuxOp;
struct RuxVMInfo;

enum : uint32_t {
   RUX_REQFLAG_SIGNED = 0x10,            /* in the request-flags word at 27 */
   RUX_MSG_SIGNATURE_WORDS_SIZE = 12,
   RUX_MSG_SIGNATURE_DIGEST_SIZE = 32,
   RUX_MSG_SIGNATURE_SIZE = 44,
};

/* The keyed digest of signed requests. */
#define RUX_MSG_SIGNATURE_ALGORITHM "HMAC-SHA-256"

/*
 * A signed copy of the message (its total length taken from its header),
 * owned by the caller (free()). 0; 3 without key, message or output; a
 * translated crypto error; 17008 for a key without bytes. Nothing is
 * written to *signedMessage on failure but NULL.
 */
RuxError RuxMsg_SignRequest(const CryptoKey *key, uint32_t word1, uint32_t word2,
                            uint32_t counter, const RuxRequestHeader *message,
                            RuxRequestHeader **signedMessage);

/*
 * The start function of every operation whose request goes to the VM
 * process: signs the message when the machine has a request key (the
 * counter rises by one), then queues it on the connection; the operation
 * completes with the reply. 3 without machine data, 3008 without a
 * connection or when the send fails, a signing error.
 */
void RuxOp_SendRequest(RuxOp *op);

/*
 * Queues an operation of opcode 31 carrying body (bodyLength bytes, may
 * be NULL) with the extra request flags; the job completes with its
 * reply. A machine that is not connected, or is powering off, suspending
 * or resetting, completes the job at once with success and sends
 * nothing. 0, 2 or 3.
 */
RuxError RuxVM_SendRequestWithBody(RuxHandle vm, const uint8_t *body, uint32_t bodyLength,
                                   uint32_t extraFlags, RuxHandle job);

enum : int32_t { RUX_OPCODE_SEND_BODY = 31 };
