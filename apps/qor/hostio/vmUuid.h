/*
 * vmUuid.h --
 *
 *    The virtual machine's 16-byte UUID as its configuration holds it:
 *    "uuid.bios", else "uuid.location" (hexadecimal byte pairs, spaces and
 *    dashes between them ignored). Read afresh on every call.
 */
#pragma once

#include <cstdint>

bool VmUuid_Get(uint8_t out[16]);
/* Sixteen hexadecimal byte pairs; blanks and dashes may stand between pairs. */
bool VmUuid_Parse(const char *text, uint8_t out[16]);
