/*
 * ruxPropListInt.h --
 *
 *    Inside the module: the release of a property entry's owned bytes,
 *    and a hook that sees a secret value's bytes after they were wiped and
 *    before they go back to the allocator (tests check the wipe with it).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxPropList.h"

/* Frees bytes of an entry, wiping them first when secret. */
void RuxPropListReleaseBytes(void *bytes, size_t length, bool secret);

/* A new copy of size bytes; NULL for a size below 1 or no data. */
uint8_t *RuxPropListCopyBytes(const uint8_t *data, int32_t size);

typedef void (*RuxPropListWipeHook)(const void *bytes, size_t length);
extern RuxPropListWipeHook ruxPropListWipeHook;
