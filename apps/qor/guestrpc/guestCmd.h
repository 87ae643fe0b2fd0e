/*
 * guestCmd.h --
 *
 *    Start-up and teardown of the guest message module: the guest request
 *    table on protocol "RPCI" with its built-in commands, and the
 *    host-to-guest command queue on "TCLO".
 */
#pragma once

/*
 * The module at the machine's device creation: its VMDB context, the two
 * protocols (GuestCmd_StartProtocols), its device with the answer slots'
 * checkpoint functions, and its registration with the execution
 * recorder. False (logged, nothing left) when a step fails.
 */
bool GuestCmd_ModuleInit(void);

/*
 * The protocol half alone: clears the table and answer slots, installs
 * "RPCI" with the built-ins and the "TCLO" command queue; false when a
 * protocol slot is taken. For programs that run the channels without a
 * machine (the fuzz targets).
 */
bool GuestCmd_StartProtocols(void);
void GuestCmd_StopProtocols(void);

/* Takes the built-ins and the protocols away again; queued commands end with 0x20. */
void GuestCmd_ModuleExit(void);

/*
 * Runs at the end of every teardown of the module, once its queued
 * commands have ended: a user that keeps the commands it queued (the
 * automation server's pending requests) forgets them there. The
 * automation server registers it when a request of its first holds a
 * command. NULL: nobody.
 */
void GuestCmd_SetTeardownHook(void (*forget)(void));
