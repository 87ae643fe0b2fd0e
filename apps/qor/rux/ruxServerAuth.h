/*
 * ruxServerAuth.h --
 *
 *    Authentication of requests on an encrypted machine, and the text
 *    forms of credentials.
 *
 *    The trailer of an authenticated request (request-flags bit 4),
 *    behind the credential block: u32 session id low, u32 session id
 *    high, u32 sequence number, 32 bytes of HMAC-SHA-256 over the message
 *    from its first byte through the sequence number, keyed with the raw
 *    bytes of the machine's key.
 *
 *    Value texts: Base64 (standard alphabet, padded), optionally prefixed
 *    "a", with backslash escapes "\1" backslash, "\2" single quote, "\3"
 *    double quote, "\4" space, "\5" CR, "\6" LF, "\7" tab. A credential
 *    text is the value text of name NUL password NUL.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"
/* The trailer's sizes and its request flag are the client's, which signs requests. */
#include "tamblor/ruxRequest.h"

struct CryptoKey;

/* 0, or 3 (no key or not authenticated), 17008 (no key bytes), 35 (id or digest wrong). */
RuxError RuxServer_CheckAuthentication(const CryptoKey *key, const uint8_t *message,
                                       uint32_t sessionLow, uint32_t sessionHigh);

/* The trailer's offset: header + body + credential lengths. */
uint32_t RuxServer_TrailerOffset(const uint8_t *message);

/* A new value text of the bytes ("a" first when prefix). */
char *RuxText_Encode(size_t length, const void *bytes, bool prefix);
/*
 * The bytes of a value text (a new buffer, with a NUL behind them when
 * nulTerminate), or NULL when the text has a bad escape or is no Base64.
 * The "a" form is recognised when the text starts with "a".
 */
uint8_t *RuxText_Decode(const char *text, bool nulTerminate, size_t *length);
/* The "a" form of a string (NULL encodes as empty); and back (NULL when undecodable). */
char *RuxText_EncodeString(const char *text);
char *RuxText_DecodeString(const char *text);

/* A new credential text of name and password (NULL counts as empty). */
char *RuxCred_Encode(const char *name, const char *password);
/* Name and password of a credential text (new copies; the caller wipes them). */
bool RuxCred_Decode(const char *text, char **name, char **password);
