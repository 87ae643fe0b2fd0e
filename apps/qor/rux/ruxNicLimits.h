/*
 * ruxNicLimits.h --
 *
 *    Traffic limits of the machine's network adapters on a UUID network
 *    (opcodes 28 and 31): a limit item of 93 bytes
 *
 *       0  u8  0 = by connection name, else by adapter number
 *       1  u32 adapter number        5  68 bytes connection name (NUL inside)
 *      73  u32 first limit          77  u32 second limit
 *      81  u32 (not read)           85  2 x u32 value pair
 *
 *    and the device-list walks that find the adapters.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxBody.h"
#include "tamblor/ruxError.h"

/* Applies one item; 1 when a setter failed, 16 when the device list cannot be read. */
RuxError RuxServer_SetNicLimits(const RuxBody &item);
/* Every adapter back to no limits; the walk's result. */
RuxError RuxServer_ResetNicLimits(void);
/* The first adapter of the name whose number is above *adapter (updated when found). */
RuxError RuxServer_FindNicByName(const char *name, bool *found, int32_t *adapter);
/* The n-th adapter (from 0). */
RuxError RuxServer_FindNicByOrdinal(int32_t n, bool *found, int32_t *adapter);
