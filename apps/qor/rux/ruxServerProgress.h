/*
 * ruxServerProgress.h --
 *
 *    The automation server's progress hooks: they sit in the message
 *    layer's three progress slots (start, update, end), call the handlers
 *    they found there, and tie a snapshot take's progress to the request
 *    that waits for it (event 3 to its client).
 *
 *    One table serves them and the message hooks (ruxMsgForward.h): the
 *    message hooks, installed at the server's start, hold the update and
 *    end slots and answer the start (slot 11, whose answer is the handle
 *    the caller gets); the progress hooks, installed at power-on, wrap
 *    whatever holds the slots then. So with the message hooks in, the
 *    start hook wraps slot 11 (the key the request keeps is the caller's
 *    handle) and update and end reach the message hooks through it;
 *    without them, the start hook wraps slot 4.
 *
 *       not installed --InstallProgressHooks (start, update, end all set)--> installed
 *       installed --the message layer's table replaced (hooks removed)--> not installed
 */
#pragma once

#include "user/msg.h"

/*
 * The message identifier (29 characters) of a snapshot take's progress:
 * a start with it gives the first waiting take (opcode 39) its key.
 */
#define RUX_SNAPSHOT_PROGRESS_MSGID "qor.snapshot.takeProgressText"

/* Installs the three hooks over the current table when its handlers are set; logs otherwise. */
void RuxServer_InstallProgressHooks(void);
/* Whether the message layer's table holds them now. */
bool RuxServer_ProgressHooksInstalled(void);

/* Slot 4: the saved start handler's key (0 logged). */
int RuxServer_HookProgressStart(const char *msgId, const char *text, int value);
/* Slot 11 (the message hooks' start): the same, the key being the handle the caller gets. */
int RuxServer_HookProgressStartList(const MsgList *messages);
/* Slot 5: a progress notification (key, value) when key is not 0; the saved update's answer. */
bool RuxServer_HookProgressUpdate(int key, const char *msgId, const char *text, int a, int value);
/* Slot 6: no pending request keeps key any more; the saved end's answer. */
int RuxServer_HookProgressEnd(int key);
