/*
 * guestXfer.h --
 *
 *    Data exchange between the user interface and the guest tools through
 *    VMDB requests ("qor/guestXfer/" of the VM): data blocks handed to the
 *    guest or fetched from it, texts for the guest, and pointer moves.
 *
 *    Requests are elements of "a/req/#", "a/toolsReq/#" (direction A) and
 *    "b/req/#", "b/toolsReq/#" (direction B); an element's "op" names the
 *    operation, its "in" or "text" the input, "out" the fetched block and
 *    "status" the answer: "done", "error", or "waitOnGuest" while it waits
 *    for the guest's next block. The guest sends blocks with the guest
 *    text commands 68 (direction A) and 69 (direction B) and asks about
 *    the module's busy flag with command 80. A direction's requests are
 *    refused ("error") while the guest tools' level of that direction
 *    (VmState_GetLevelA, VmState_GetLevelB: its "toolsLevel") is below
 *    GUESTXFER_MIN_TOOLS_LEVEL.
 *
 *    A "transferLists" request copies host files into the guest: its
 *    "hostPaths", "guestPaths" and "guestDest" hold NUL-terminated paths
 *    (FileXfer_HostToGuestList), sent to the guest's session agent. One
 *    transfer runs at a time; while it runs the busy flag is set and its
 *    request waits ("waitOnGuest") until the transfer's end answers it
 *    ("done" or "error"). A "transferItems" request does the same for
 *    the items of its "items" list (GuestOps_DecodeList; "count" items)
 *    into the guest directory "guestDest", with the sequential-access
 *    bit when "sequential" is true; a failed step of the guest is tried
 *    again up to GUESTXFER_ITEM_RETRIES times.
 *
 *    The "text1" and "text2" requests hand their "text" to the guest's
 *    session agent, as the guest text commands GUESTXFER_WORD_TEXT1 and
 *    GUESTXFER_WORD_TEXT2 with the text as argument; the request is
 *    "done" once the text is on its way, "error" for an empty text or
 *    one that cannot be sent. The guest's answer is logged.
 *
 *    A guest block that finds no waiting request is queued; each
 *    direction's queue holds at most 4096 blocks and 16 MiB of data, and
 *    a block that does not fit is refused (the guest's answer is "0 ").
 *
 *    The start probes the guest-operation channel (guestOpChan.h) that
 *    the transfers and texts reach the guest by: when its status byte is
 *    not 0 its identity (the agent's message channel) is written to
 *    "channel/id"; the channel is opened (the texts are refused while it
 *    is closed, as after the stop); and "channel/idle" tells whether
 *    nothing waited for the agent then (the status's GUESTOPCHAN_WAITING
 *    bit clear).
 *
 *    Everything runs on the VM process's main thread; there is no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   GUESTXFER_SLOT_A = 68,
   GUESTXFER_SLOT_B = 69,
   GUESTXFER_SLOT_STATE = 80,
   GUESTXFER_QUEUE_MAX_BLOCKS = 4096,
   GUESTXFER_QUEUE_MAX_BYTES = 16 * 1024 * 1024,
   GUESTXFER_MIN_TOOLS_LEVEL = 3,
   GUESTXFER_ITEM_RETRIES = 10,
};

enum GuestXferDir { GUESTXFER_DIR_A = 0, GUESTXFER_DIR_B = 1 };

/* Relative to the machine root. */
#define GUESTXFER_VMDB_ROOT "qor/guestXfer/"
#define GUESTXFER_PATH_BUSY "qor/guestXfer/busy"
#define GUESTXFER_PATH_POINTER "qor/guestXfer/pointer/#"
/* The guest-operation channel (guestOpChan.h) as the start found it. */
#define GUESTXFER_PATH_CHANNEL_ID "qor/guestXfer/channel/id"
#define GUESTXFER_PATH_CHANNEL_IDLE "qor/guestXfer/channel/idle"

#define GUESTXFER_OP_SEND "sendBlock"
#define GUESTXFER_OP_RECEIVE "receiveBlock"
#define GUESTXFER_OP_LISTS "transferLists"
#define GUESTXFER_OP_ITEMS "transferItems"
#define GUESTXFER_OP_TEXT1 "text1"
#define GUESTXFER_OP_TEXT2 "text2"

#define GUESTXFER_STATUS_DONE "done"
#define GUESTXFER_STATUS_ERROR "error"
#define GUESTXFER_STATUS_PENDING "waitOnGuest"

#define GUESTXFER_WORD_A "xfer.dataA"
#define GUESTXFER_WORD_B "xfer.dataB"
#define GUESTXFER_WORD_STATE "xfer.busy"
#define GUESTXFER_WORD_TEXT1 "xfer.text1"
#define GUESTXFER_WORD_TEXT2 "xfer.text2"
#define GUESTXFER_REPLY_TRUE "true"
#define GUESTXFER_REPLY_FALSE "false"
/* The guest's answer to a block it took. */
#define GUESTXFER_GUEST_ACK "guest data block received in full"

/* The run-time values telling whether each direction is available. */
#define GUESTXFER_VALUE_A "guestXfer.availableA"
#define GUESTXFER_VALUE_B "guestXfer.availableB"

/* Starts the module (the VMDB link must be up); false (logged) on failure. */
bool GuestXfer_Init(void);
void GuestXfer_Exit(void);
bool GuestXfer_IsActive(void);

/* The guest text commands 68, 69 and 80. */
bool GuestXfer_OnGuestDataA(void *data, int channel, const char *argument, size_t length,
                            const char **reply, size_t *replyLength);
bool GuestXfer_OnGuestDataB(void *data, int channel, const char *argument, size_t length,
                            const char **reply, size_t *replyLength);
bool GuestXfer_OnStateQuery(void *data, int channel, const char *argument, size_t length,
                            const char **reply, size_t *replyLength);

/* Reads the three switches and turns the channels on or off. */
void GuestXfer_OnSwitches(void);
/* Serves every new request of the direction's two lists (the callbacks call this too). */
void GuestXfer_HandleRequests(GuestXferDir dir);
/* Serves every new pointer request. */
void GuestXfer_OnPointerRequest(void);

/* Queued blocks and bytes of a direction; whether a channel is on (tests). */
size_t GuestXfer_QueuedBlocks(GuestXferDir dir);
size_t GuestXfer_QueuedBytes(GuestXferDir dir);
bool GuestXfer_ChannelOn(GuestXferDir dir);
