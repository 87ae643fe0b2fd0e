/*
 * vmUtils.h --
 *
 *    Small operations on a virtual machine and its guest through the
 *    automation API, on a machine handle the caller owns: ending a guest
 *    process by id or by name, attaching the product's user interface,
 *    the machine's name, UUID and the guest path of its shared folders,
 *    and the nearest snapshot at or above the current one that is not
 *    replayable. Each waits for its jobs, releases every handle and frees
 *    every text it obtained (but the snapshot it hands back), writes what
 *    failed to the log (most also to the pane) and returns a neutral
 *    result; none throws or takes a lock.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platComObj.h"
#include "tamblor/ruxApi.h"

/* The guest path of the host's shared folders when the machine names none. */
extern const char16_t DEFAULT_SHARED_FOLDERS_ROOT[];

/* Ends the guest process *processId (-1: none; then 1). 0 otherwise; *processId is -1 after. */
int StopMonitor(RuxHandle vm, int32_t *processId);
/* Ends the first guest process of that name (any letter case); E_FAIL when the list cannot be read. */
HRESULT KillGuestProcessByName(RuxHandle vm, const std::u16string &name);
void AttachVMUI(RuxHandle vm);
/* The machine's display name; empty (logged) when it cannot be read. */
std::u16string GetVMName(RuxHandle vm);
/* The machine's UUID text; empty (logged) when it cannot be read or is empty. */
std::u16string GetVMUuid(RuxHandle vm);
/* The guest path under which the machine's shared folders appear. */
std::u16string GetSharedFoldersRoot(RuxHandle vm);
/* The first snapshot from the current one up that is not replayable (released by the caller), or 0. */
RuxHandle GetNonReplayableSnapshot(RuxHandle vm);
