/*
 * vcpuPriority.h --
 *
 *    The priority of the virtual-CPU threads as devices adjust it: a level
 *    that moves one step per call (raised above 0 while a device waits on
 *    the guest). No guest code runs on virtual CPUs in this process, so the
 *    level is bookkeeping that tests and the statistics read; while
 *    adjustment is disabled calls change nothing.
 */
#pragma once

/* Raises (true) or lowers (false) the level by one step; the level never goes below 0. */
void Vcpu_AdjustPriority(bool raise);
int Vcpu_PriorityLevel(void);
/* Enables or disables adjustment (enabled at start); disabling resets the level to 0. */
void Vcpu_SetPriorityAdjustEnabled(bool enabled);
