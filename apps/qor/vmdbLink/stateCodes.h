/*
 * stateCodes.h --
 *
 *    The codes the VM process's four state slots hold (qor/qorState.h keeps
 *    the slots), as the VMDB link publishes them in the state pairs and
 *    reads them when it publishes the execution state. They stand in the
 *    link's folder, which the core includes, so that the link and the
 *    slots' keeper speak the same codes.
 */
#pragma once

enum {
   /* Reported (not stored) once the power-on after a reset has run. */
   MAIN_STATE_RESTARTED = 9,
   MAIN_STATE_POWERED_OFF = 1870,
   MAIN_STATE_POWERING_ON = 1871,
   MAIN_STATE_POWERED_ON = 1872,
   MAIN_STATE_NO_SUSPEND = 1873,
   MAIN_STATE_SUSPENDED = 1874,
   MAIN_STATE_SUSPENDED_FLAGGED = 1875,
   MAIN_STATE_FILES_READY = 1878,
   MAIN_STATE_STEP_PENDING = 1880,
   MAIN_STATE_STEP_DONE = 1881,
   MAIN_STATE_SLOTS = 4,
};
