/*
 * romFunctionBus.h --
 *
 *    The display ROM's PCI function on the machine's bus: its
 *    configuration accesses reach the function's registers.
 */
#pragma once

/* Installs the bus side of the ROM function (with the bus, before the function is made). */
void RomFunctionBus_Install(void);
