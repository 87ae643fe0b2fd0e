/*
 * ruxMsgForward.h --
 *
 *    The VM's messages to the automation clients when the machine runs
 *    headless: hooks in the message layer's handler table turn every
 *    posted message, question, hint and progress into an open event (17
 *    with the raw catalogue formats, 20 with the localized texts and the
 *    connection's client text), withdraw it with a close event (18), and
 *    hold the main loop on a message that needs an answer until a client
 *    answers it (opcode 126) or cancels it (opcode 150). A client that
 *    connects is sent the open messages; one that subscribes (127) is
 *    sent them as localized events.
 *
 *    Event 17/20 body (little-endian u32 words unless noted):
 *
 *       51 type   55 kind   59 id low   63 id high   67 needs answer
 *       71 severity   75 default answer   79 percentage
 *       83 progress value (sign-extended)   87 0   91 client text length
 *       (with its NUL)   95 message count   99 button count
 *       103 the client text and its NUL
 *
 *    then per message: id length with NUL (0 none), text length with NUL
 *    (0 none), argument count, the id, the text, and each argument as
 *    {type, size, value}; then the button labels, each with its NUL.
 *    Pointers travel as zeros: no address of this process leaves it.
 *
 *    Event 18 body: 51 type 18, 55/59 the id, 63 the message count, then
 *    each message id with its NUL.
 *
 *    Settings: RUX_MSGHOOKS_SETTING (default false) installs the hooks;
 *    RUX_MSGHOOKS_REPLACE_UI_SETTING (default true) also silences the
 *    message layer's own display handlers.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxServerConn.h"
#include "tamblor/ruxVMEvent.h"
#include "user/msg.h"

enum : uint32_t {
   RUX_MSGKIND_POST = 1,
   RUX_MSGKIND_QUESTION = 2,
   RUX_MSGKIND_PROGRESS = 3,
   RUX_MSGKIND_HINT = 4,
   RUX_MSGKIND_HANDLE_PROGRESS = 5,
};

void RuxServerMsg_InstallHooks(void);
void RuxServerMsg_RemoveHooks(void);
bool RuxServerMsg_HooksInstalled(void);

/* Sends every open message to the connection (event 20 only when localizedOnly). */
void RuxServerMsg_SendAllTo(RuxServerConnection *conn, bool localizedOnly);
/* The number of open messages (tests). */
int RuxServerMsg_CountOpen(void);

/* The hooks (the message layer's slots 2, 5, 6, 7, 8, 9, 10, 11) and slot 3's stand-in. */
void RuxServerMsg_HookPost(int severity, const MsgList *messages);
int RuxServerMsg_HookQuestion(const char *const *buttons, int defaultAnswer,
                              const MsgList *messages);
int RuxServerMsg_HookHint(int argument, const MsgList *messages);
int RuxServerMsg_HookProgress(const MsgList *messages, int percentage, bool value);
int RuxServerMsg_HookProgressUpdate(const char *ignored1, const char *ignored2, int percentage,
                                    bool ignored3);
int RuxServerMsg_HookProgressStart(const MsgList *messages);
bool RuxServerMsg_HookProgressSet(int handle, const char *ignored1, const char *ignored2,
                                  int ignored3, int percentage);
int RuxServerMsg_HookProgressEnd(int handle);
int RuxServerMsg_HookNone(int hintType, const char *msgId, const char *text);
