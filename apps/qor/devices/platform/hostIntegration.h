/*
 * hostIntegration.h --
 *
 *    The power-on step of the host integration services of the platform:
 *    the guest channel's host commands, the guest actions with the disk
 *    queries, the host battery and power events, the host facility
 *    switch, the firmware table fix-ups, the memory manager's guest
 *    command, the per-processor counters and the delivery of the guest
 *    customization package. Each device's remove operation undoes its own
 *    part; the power-off undoes the rest.
 */
#pragma once

/* False (logged) when a device the machine cannot run without fails. */
bool HostIntegration_PowerOn(void);
void HostIntegration_PowerOff(void);
