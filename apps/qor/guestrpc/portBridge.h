/*
 * portBridge.h --
 *
 *    The VM process's end of the guest port bridge: the stand-in on this
 *    host for the monitor intercepting a guest's accesses to ports 0x6B2E
 *    and 0x6B2F. When the configuration names a socket
 *    ("guestChannel.portBridge"; off otherwise) the process listens on it
 *    (mode 0600; a peer of another user is refused before anything is
 *    read) and runs each access record (guestImgCustLib/hvPortBridge.h) on
 *    its main thread, with the guest register file filled from the record
 *    and read back into the answer: a call through the channel's request
 *    entry of the core (Main_CallEntry), as the core delivers it, and a
 *    transfer through the bulk port's handler. While a peer is connected
 *    the guest counts as active (bit 0 of the channel's flag word).
 *
 *    States: off --PortBridge_PowerOn (setting present)--> listening
 *    --peer connects--> listening + connections (each: reading a record
 *    --complete--> answered --> reading) --PortBridge_PowerOff--> off.
 */
#pragma once

#define PORTBRIDGE_SETTING "guestChannel.portBridge"
/* The socket path and why it cannot be listened on. */
#define PORTBRIDGE_MSG_CANNOT_LISTEN \
   "@&!*@*@(qor.portBridge.cannotListen)The guest port bridge cannot listen on \"%s\": %s.\n"

/*
 * Listens when the setting names a socket; false, with a message appended,
 * when it cannot (the power-on fails). A socket file at the path that no
 * process listens on (left by a process that ended without powering off)
 * is replaced; a listening socket or a file of another kind is left alone.
 */
bool PortBridge_PowerOn(void);

/* Closes the listener and every connection and removes the socket file. */
void PortBridge_PowerOff(void);
