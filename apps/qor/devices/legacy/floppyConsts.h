/*
 * floppyConsts.h --
 *
 *    The message texts of the floppy controller helpers (floppyHelpers.cpp).
 */
#pragma once

/* ---- floppy controller ---- */
#define FLOPPY_MSG_DISCONNECT \
   "@&!*@*@(msg.floppy.disconnectAll)The floppy drive \"%s\" is disconnected: %s"
#define FLOPPY_DISCONNECT_REASON "every floppy drive of the machine is disconnected."
