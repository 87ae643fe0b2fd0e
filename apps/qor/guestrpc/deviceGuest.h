/*
 * deviceGuest.h --
 *
 *    The guest's two commands of the device registry on the guest I/O-port
 *    channel: 11 reads one word of the connectable-device table (EBX: the
 *    device index in the high half, the byte offset in the low half; offset
 *    0 refills the table first) and answers it in EBX; 12 connects (EBX bit
 *    31) or disconnects the device of index EBX & 0x7FFFFFFF and answers 1
 *    when it now is so. Devices the guest may not see (Device_IsGuestVisible)
 *    are not in the table and cannot be connected from the guest. Both run
 *    under Main_GetPollLock.
 */
#pragma once

enum {
   DEVICE_GUEST_CMD_QUERY = 11,
   DEVICE_GUEST_CMD_CONNECT = 12,
};

/* The disabling settings of guest commands 11 and 12 (true: the command stays empty). */
#define DEVICE_GUEST_QUERY_DISABLE "deviceConnectableDisable"
#define DEVICE_GUEST_CONNECT_DISABLE "deviceEditDisable"

/* Registers both commands on the guest channel (a disabled one stays empty). */
void Device_RegisterGuestCommands(void);
