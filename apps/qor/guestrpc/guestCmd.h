/*
 * guestCmd.h --
 *
 *    Start-up and teardown of the guest message module: the guest request
 *    table on protocol "RPCI" with its built-in commands, and the
 *    host-to-guest command queue on "TCLO".
 */
#pragma once

/* Clears the table and answer slots, installs "RPCI" and the built-ins; false when the protocol slot is taken. */
bool GuestCmd_ModuleInit(void);

/* Takes the built-ins and the protocols away again; queued commands end with 0x20. */
void GuestCmd_ModuleExit(void);
