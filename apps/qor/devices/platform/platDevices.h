/*
 * platDevices.h --
 *
 *    The power-on of the platform's management devices, in the order
 *    their dependencies need: the event bits (with the chipset's
 *    interrupt and checkpoint share), the register window, the default
 *    message queue, the processor hot plug, the memory hot-add, the slot
 *    eject device with the reserved queue; and, once the clock and the
 *    firmware have taken their records of the NVRAM store (the clock may
 *    make the store's file anew), the flash store. Each device's
 *    descriptor removes it; the teardown only detaches the chipset's
 *    share.
 */
#pragma once

/* False (logged) when a device cannot be created; the ones made stay registered. */
bool PlatDevices_Create(void);
bool PlatDevices_CreateFlashStore(void);
void PlatDevices_Teardown(void);
