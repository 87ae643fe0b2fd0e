/*
 * storageDev.h --
 *
 *    The storage devices' side that guest firmware commands drive: apply
 *    what each device with a backing has pending (its flagged flush), and
 *    the devices' common flag, cleared around work that must not see a
 *    device change under it. Main thread, poll lock held.
 */
#pragma once

#include <cstdint>

/* Applies the pending changes of every storage device with a backing. */
void StorageDev_ApplyPending(void);
/* Sets the devices' common flag (1 at start). */
void StorageDev_SetFlag(uint32_t value);
uint32_t StorageDev_GetFlag(void);
