/*
 * custDelivery.h --
 *
 *    Delivery of a managed machine's guest customization package: the
 *    package the policy state names (the host path in the customization's
 *    named value CUST_VALUE_PACKAGE, "metadata/imgCustData/dynamicValues/#")
 *    is copied into the guest once the guest tools run, the guest is asked
 *    to run it, and the progress it reports back through guest text
 *    command 55 is published into the policy state.
 *
 *       idle (0) --Cust_Init: a package--> waiting for the tools (1),
 *                  command 55 registered
 *       1 --Cust_OnToolsState: the tools answer with their directory-->
 *                  copying (2)
 *       2 --Cust_OnCopied: the copy arrived, the run request queued-->
 *                  running (3)
 *       3 --command 55 (the guest's reports)--> the states the guest gives
 *
 *    Any failure publishes its state and error and unregisters command 55;
 *    the package setting and value are cleared once the copy ended (or the
 *    package is missing), and the host's package file is deleted after the
 *    copy, whatever its outcome.
 *
 *    The progress (state, error, text of at most 254 bytes) is kept as two
 *    customization steps of the policy state ("imgCustState/#"): the step
 *    CUST_STEP_STATE with the state as its status and the text as its
 *    description, and CUST_STEP_ERROR with the error and the same text.
 *
 *    The guest tools' system agent is asked for the directory the package
 *    goes to ("imgCust.packageDir"; its answer is the directory in the
 *    guest's syntax) and to run it ("imgCust.runPackage <guest path>").
 *    The guest reports with "imgCust.report <state> [<error> [<text>]]".
 *
 *    Everything runs on the VM process's main thread; there is no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct PolicyState;

enum {
   CUST_CMD_SLOT = 55,
   CUST_TEXT_MAX = 254,     /* bytes of a published text */
   CUST_PATH_MAX = 260,     /* bytes of the package path with its NUL */
};

/* Delivery states and errors. */
enum {
   CUST_STATE_IDLE = 0,
   CUST_STATE_WAITING = 1,
   CUST_STATE_COPYING = 2,
   CUST_STATE_RUNNING = 3,
};
enum {
   CUST_ERROR_NONE = 0,
   CUST_ERROR_PACKAGE = 2,   /* package missing or its guest text could not be built */
   CUST_ERROR_GUEST = 3,     /* guest tools not ready or the copy failed */
   CUST_ERROR_RUN = 5,       /* the run request could not be sent */
};

#define CUST_STEP_STATE "packageDelivery.state"
#define CUST_STEP_ERROR "packageDelivery.error"
#define CUST_VALUE_PACKAGE "customizationPackage"
#define CUST_SETTING_PACKAGE "imgCust.package"
#define CUST_CMD_WORD "imgCust.report"
#define CUST_REQUEST_DIR "imgCust.packageDir"
#define CUST_REQUEST_RUN "imgCust.runPackage "

#define CUST_MSG_MISSING "The customization package %s does not exist."
#define CUST_MSG_NO_TEXT "The customization package's guest path cannot be made."
#define CUST_MSG_NO_TOOLS "The guest tools are not running."
#define CUST_MSG_COPY_FAILED "The customization package could not be copied into the guest (%d)."
#define CUST_MSG_NO_RUN "The customization package's run request cannot be made."
#define CUST_MSG_RUN_FAILED "The guest did not run the customization package."
#define CUST_REPLY_BAD_STATE "Bad or missing state"
#define CUST_REPLY_BAD_ERROR "Bad or missing error"

/* ---- the progress in the policy state ---- */

/* True when the progress was written (false also for a machine without a policy state). */
bool CustStatus_Publish(int state, int error, const char *text);
/* The package's host path into buffer (size bytes); true when it was read ("" when none). */
bool CustStatus_GetPackage(char *buffer, size_t size);
/* Empties the package value. */
void CustStatus_ClearPackage(void);
/* Tests: the policy state the progress goes to (NULL: the machine's). */
void CustStatus_SetPolicyState(PolicyState *state);

/* ---- the delivery ---- */

/* Reads the package and starts waiting for the guest tools; always true. */
bool Cust_Init(void);
/* With a package, asks the guest tools' system agent for the package's directory. */
void Cust_WatchTools(void);
/* Stops the delivery (power-off): the pending requests abandoned, command 55 unregistered. */
void Cust_Exit(void);
/* Guest text command 55. */
bool Cust_OnGuestReport(void *data, int channel, const char *argument, size_t argumentLength,
                        const char **reply, size_t *replyLength);
