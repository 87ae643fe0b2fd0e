/*
 * imgCust.h --
 *
 *    The host end of the guest customization protocol of a managed
 *    machine: the guest-side finalization tool sends request blocks
 *    (little-endian: type 0-7, protocol version 4, a word not read here,
 *    then the payload of the type), and the VM process answers them from
 *    its open policy state and the customization data below
 *    "metadata/imgCustData".
 *
 *    The finalization step (type 4) runs a process-wide state machine;
 *    each request's reply code is the next state:
 *
 *       0 --required, Vista-style guest--> 6 --> 2
 *       0 --required--> 2 --Vista-style--> 5 --> 3
 *                         2 --otherwise--> 3 --deployed--> 1 --> 0
 *                                          3 --otherwise--> 0
 *
 *    (the "Vista-style" flag is "vistaGuest" below "metadata/imgCustData").
 *    Requests arrive one at a time on the VM process's main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct KeySafeUserRing;
struct PolicyState;

/* Statuses of the handlers (and of the answer). */
enum {
   IMGCUST_OK = 0,
   IMGCUST_CREDENTIALS_MISSING = 1,
   IMGCUST_EXPAND_FAILED = 3,
   IMGCUST_TOO_LONG = 5,            /* value too long or missing */
   IMGCUST_NOT_AVAILABLE = 7,
   IMGCUST_STOP = 8,                /* stop without a warning */
   IMGCUST_BAD_REQUEST = 9,
   IMGCUST_FINISHED_STEP = 10,      /* a handler's "finished", answered as 28 */
   IMGCUST_INVALID_ARGS = 15,
   IMGCUST_FINISHED = 28,
};

enum {
   IMGCUST_HEADER_SIZE = 12,
   IMGCUST_PROTOCOL_VERSION = 4,
   IMGCUST_VALUE_REQUEST_SIZE = 272,
   IMGCUST_DOMAIN_JOIN_REPLY_SIZE = 1361,   /* with an empty trailing text */
   IMGCUST_VALUE_REPLY_SIZE = 1025,
};

/*
 * Answers one request block. On success *reply (NULL for none) and
 * *replyLength hold the answer, to be released with ImgCust_FreeReply; on
 * failure *errorText holds a new text for the guest (freed by the
 * caller; never a secret). The status is the answer: 0, 28 for a finished
 * customization, or a failure.
 */
int ImgCust_HandleGuestRequest(PolicyState *policy, const void *request, size_t size,
                               const char *configPath, KeySafeUserRing *keySafe, void **reply,
                               size_t *replyLength, char **errorText);

/* Wipes and frees a reply (it may hold domain-join credentials or passwords). */
void ImgCust_FreeReply(void *reply, size_t replyLength);

/*
 * Records a failure: a warning in the log, the status and text as the
 * state of the dynamic value name, a report to the management server
 * when the policy has one, and progress 100.
 */
void ImgCust_Fail(const char *text, PolicyState *policy, int status, const char *name);

/* The finalization state (0-6), for the VM process's start and for tests. */
int ImgCust_GetFinalizeState(void);
void ImgCust_SetFinalizeState(int state);

/*
 * The customization step name (an element of "imgCustState/#", made when
 * absent) gets status and description. False on a VMDB failure.
 */
bool ImgCust_RecordStepStatus(PolicyState *policy, const char *name, int status,
                              const char *description);

/* The customization files' separator in the type-1 reply. */
#define IMGCUST_FILE_SEPARATOR "|"
