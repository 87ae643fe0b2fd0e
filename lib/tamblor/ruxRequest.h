/*
 * ruxRequest.h --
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

struct CryptoKey;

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
