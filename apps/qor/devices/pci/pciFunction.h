/*
 * pciFunction.h --
 *
 *    The PCI function glue that every PCI device shares: the checkpoint
 *    of a function's configuration header and interrupt state, which each
 *    PCI device calls first in its checkpoint routine. The header is read
 *    and written through the function's own configuration handler.
 */
#pragma once

struct CheckpointCtx;
struct PciFunction;
struct IrqState;

/*
 * Saves or restores, by the handle's direction, the function's header
 * (under the item name's group of items) and the interrupt state's level.
 * False when the header is invalid or an item could not be written.
 */
bool PciFunction_Checkpoint(CheckpointCtx *ctx, PciFunction *function, const char *itemName,
                            IrqState *irq);
