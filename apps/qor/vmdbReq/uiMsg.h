/*
 * uiMsg.h --
 *
 *    User messages through VMDB: the message layer's posts, questions,
 *    hints and progress, published into the machine's tree for the user
 *    interface of a VMDB client when none runs inside the process. A
 *    question (and a post or hint while a client is registered) waits for
 *    the client's answer by running the poll loop in place; the answer
 *    arrives through UiMsg_Answer, from the change of the event's
 *    "input/choice" node, inside that loop, and is published as answered
 *    ("revoked") for the other user interfaces.
 *
 *    A client is registered while its element of "qor/uiClients/" exists
 *    and some peer connection is there (VmVmdb_CountUiClients); any
 *    connection that goes clears the registrations. A post or hint that
 *    is not waited for is logged, published and answered here at once.
 *    A message published while a VMDB request is pending is never waited
 *    for: the request's peer answers it through the answers it prepared
 *    (VmVmdb_AnswerForRequest).
 *
 *    Pending records: at most UIMSG_MAX_PENDING at a time, in creation
 *    order; nested waits (a message posted while another waits) all wait
 *    in the same loop. One more is not waited for: it is logged and gets
 *    its preset answer at once. When no client is registered any more, or
 *    the machine powers off during the wait, every wait ends and the
 *    records keep their preset answers, which become their events'.
 *
 *    Installed once at start-up, on the main thread; never removed.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxConst.h"

struct MsgNode;

/*
 * The settings that leave the routing out (default false each): this one
 * and the automation server's UIMSG_SETTING_AUTOMATION.
 */
#define UIMSG_SETTING_DISABLE "msg.vmdbRouting.disable"

enum { UIMSG_MAX_PENDING = 20 };
enum { UIMSG_KIND_POST = 0, UIMSG_KIND_HINT = 1, UIMSG_KIND_QUESTION = 2 };
/* The preset answer of a hint. */
enum { UIMSG_HINT_ANSWER = 2 };

struct UiMsgPending {
   int32_t kind;
   uint8_t pending;
   int32_t detail;            /* severity, hint argument or default answer */
   const MsgNode *messages;
   const char *const *buttons;
   int32_t buttonCount;
   int32_t id;
   int32_t answer;
   int32_t extra;
};

/* Installs the handlers (unless a setting leaves them out) and seeds the message id counter. */
bool UiMsg_Install(void);

/* Frees the answer context (tests: before the VMDB link goes); the handlers stay. */
void UiMsg_Uninstall(void);

/*
 * Records the client's answer for the message id; the record, or NULL for
 * an unknown id. event, when given, is the element path of the event the
 * answer was written to: that event is the one published as answered.
 */
UiMsgPending *UiMsg_Answer(int32_t id, int32_t answer, int32_t extra,
                           const char *event = nullptr);

/*
 * Publishes a message of kind and waits for its answer: *answer and
 * *extra (either may be NULL) give the preset values and get the
 * client's.
 */
void UiMsg_AskAndWait(int32_t kind, int32_t detail, const MsgNode *messages,
                      const char *const *buttons, int32_t buttonCount, int32_t *answer,
                      int32_t *extra);

/* The number of records waiting now, and the next message id (tests). */
int UiMsg_PendingCount(void);
int32_t UiMsg_PeekNextId(void);

/* The installed handlers. */
void UiMsg_OnPost(int severity, const MsgNode *messages);
int UiMsg_OnQuestion(const char *const *buttons, int defaultAnswer, const MsgNode *messages);
int UiMsg_OnHint(int argument, const MsgNode *messages);
int UiMsg_OnProgress(const MsgNode *messages, int percentage, bool cancellable);
int UiMsg_OnProgressStart(const char *msgId, const char *text, int cancellable);
bool UiMsg_OnProgressSet(int handle, const char *msgId, const char *text, int percentage,
                         int cancellable);
int UiMsg_OnProgressEnd(int handle);
