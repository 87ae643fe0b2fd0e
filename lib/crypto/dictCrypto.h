/*
 * dictCrypto.h --
 *
 *    DictCrypto: the small ordered list of name=value pairs that key
 *    texts are made of, and its escaped text form:
 *
 *       name=value:name=value        (ordinary form)
 *       name=value\nname=value\n     (line form)
 *
 *    A reader splits at every ":", CR or LF, skips empty items and splits
 *    an item at its first "=". The writer escapes every byte 0x00-0x1F and
 *    0x7F-0xFF and each of "%", ":" and "=" as "%" and two hexadecimal
 *    digits; the reader turns "%" and two hexadecimal digits (either case)
 *    back into the byte and keeps any other "%". Binary fields are Base64,
 *    then escaped like any value.
 *
 *    Names are unique: setting an existing name replaces its value in
 *    place. Every name and value is wiped before it is freed. All
 *    operations return a CryptoError.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct DictCrypto;

/*
 * What DictCrypto_FindField answers for an absent name: an empty text at
 * a fixed address, distinct from every stored value; compare by address.
 */
extern const char DictCrypto_AbsentValue[];

/* An empty list (0 or 5). */
CryptoError DictCrypto_Create(DictCrypto **list);

/* A list read from text (either form); on failure *list is NULL. */
CryptoError DictCrypto_FromText(const char *text, size_t length, DictCrypto **list);

/* Wipes and frees; NULL is ignored. */
void DictCrypto_Destroy(DictCrypto *list);

/* The value of a name (borrowed), or DictCrypto_AbsentValue. */
const char *DictCrypto_FindField(const DictCrypto *list, const char *name);

/* 0; 10 when absent; 1 when the value is not wholly a number of 32 bits (*value 0). */
CryptoError DictCrypto_GetUintField(const DictCrypto *list, const char *name, uint32_t *value);

/*
 * The decoded bytes of a Base64 value, newly allocated: 0; 10 when
 * absent; 5; 1 when the text does not decode.
 */
CryptoError DictCrypto_GetBase64Field(const DictCrypto *list, const char *name, uint8_t **bytes,
                                      size_t *length);

/* Setters: 0, 5 (and the error flag set), or 1 when Base64 encoding fails. */
CryptoError DictCrypto_SetString(DictCrypto *list, const char *name, const char *value);
CryptoError DictCrypto_SetBase64Field(DictCrypto *list, const char *name, const uint8_t *bytes,
                                      size_t length);
CryptoError DictCrypto_SetIntField(DictCrypto *list, const char *name, int64_t number);

/* Whether a setter failed for lack of memory. */
bool DictCrypto_HasError(const DictCrypto *list);

/*
 * The text of the list (line form when lineForm), NUL-terminated; the
 * length excludes the NUL. 5 also when a setter failed earlier.
 */
CryptoError DictCrypto_ToText(const DictCrypto *list, bool lineForm, char **text,
                              size_t *length);
