/*
 * devError.h --
 *
 *    The process-wide stop-on-device-error switch. Devices that meet a
 *    guest access they can only approximate (a wrong access width, say)
 *    call DevError_StopIfStrict after logging it: with the switch on, the
 *    user is told and the machine is asked to stop, so that a test rig
 *    notices what an ordinary run would let pass. The switch is off at
 *    start and set by whoever runs the process in that mode.
 */
#pragma once

#define DEVERROR_MSG_STOP \
   "@&!*@*@(msg.device.strictStop)A virtual device met a guest access it does not support; " \
   "the virtual machine is stopped because device errors are set to stop it."

void DevError_SetStrict(bool strict);
bool DevError_IsStrict(void);
/* With the switch on: posts the error message, asks the main loop to stop; whether it did. */
bool DevError_StopIfStrict(void);
