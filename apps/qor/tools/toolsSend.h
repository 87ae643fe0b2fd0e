/*
 * toolsSend.h --
 *
 *    The senders other modules of the VM process ask the guest tools for
 *    work with: each formats one command text, wraps the caller's
 *    completion in a ToolsCmdRecord and queues the command to a guest
 *    listener (the session agent unless stated; 60 s unless stated). The
 *    queue calls Tools_CmdDone, which logs, frees the record and calls the
 *    caller's completion with the guest's answer. A sender returns the
 *    queue's handle, or NULL when the command could not be queued.
 *    Formatted texts are queued with their terminating NUL.
 *
 *    The guarded senders check the guest's capability first and refuse in
 *    the caller's completion (flags 0x08, status 1, the refusal text),
 *    never by their return value. Main thread only.
 */
#pragma once

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/xdr/qorXdrMsg.h"

#include <cstddef>
#include <cstdint>

/* A completion of the host-to-guest command queue (data, flags, status, answer, length). */
typedef GuestCmdDoneFn ToolsSendFn;

struct ToolsCmdRecord {
   char *text;           /* owned: what was queued */
   ToolsSendFn callback; /* NULL: none */
   void *data;
   char *label;          /* owned: the command word, for the log */
};

/* The completion of every sender that uses a ToolsCmdRecord. */
void Tools_CmdDone(void *record, uint16_t flags, int status, const char *answer, size_t length);

struct ToolsRect {
   int32_t left;
   int32_t top;
   int32_t right;
   int32_t bottom;
};

/* --- formatted senders (session agent, 60 s) --- */

GuestCmdMsg *ToolsSend_WordInt(const char *word, int32_t value, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int1(int32_t value, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int2(int32_t value, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int3(int32_t value, ToolsSendFn cb, void *data);
/* The release of a multi-part retrieval (see ToolsSend_Fetch). */
GuestCmdMsg *ToolsSend_Int4(int32_t value, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int2Args(int32_t a, int32_t b, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int5Args(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                                ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Int4Short(int32_t a, int32_t b, int32_t c, int32_t d, uint16_t e,
                                 ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Text1(const char *text, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Text2(const char *text, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Text3(const char *text, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Text4(const char *text, ToolsSendFn cb, void *data);
/* No completion. */
GuestCmdMsg *ToolsSend_Byte(uint8_t value);
/* At most 4095 bytes of text; what does not fit is not sent (NULL). */
GuestCmdMsg *ToolsSend_IntList(const int32_t *values, size_t count, ToolsSendFn cb, void *data);
/* Count, then left, top, width and height of each rectangle. */
GuestCmdMsg *ToolsSend_Rects(const ToolsRect *rects, size_t count, ToolsSendFn cb, void *data);

/* --- encoded senders: a command text, then the XDR payload without padding --- */

/* A values-and-flag payload ({first, second} of record, value, flag). */
GuestCmdMsg *ToolsSend_Encoded1(const XdrValues *record, int32_t value, bool flag);
/* An integer-list payload of count values; false when it cannot be encoded or queued. */
bool ToolsSend_Encoded2(const int32_t *values, uint32_t count, ToolsSendFn cb, void *data);
/* A 24-byte header of the command word and a, then the values-and-flag payload {b, c, d}. */
GuestCmdMsg *ToolsSend_Encoded3(int32_t a, int32_t b, int32_t c, int32_t d, ToolsSendFn cb,
                                void *data);

/* --- raw and fixed senders --- */

/* word alone, or word, one space and length payload bytes (no terminator), to listener. */
GuestCmdMsg *ToolsSend_Raw(const char *listener, const char *word, const void *payload,
                           size_t length, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_RawSystem(const char *word, const void *payload, size_t length,
                                 ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_RawSession(const char *word, const void *payload, size_t length,
                                  ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Fixed1(void);
/* Only while the tools state word is not 0. */
GuestCmdMsg *ToolsSend_Fixed2(void);
/* command with its number to the system agent, without time-out or completion. */
void *ToolsSend_Number(const char *command, int32_t argument);

/* --- display senders: the listener of Tools_PickDisplayListener, no time-out --- */

const char *Tools_PickDisplayListener(void);
GuestCmdMsg *ToolsSend_Pair(int32_t a, int32_t b, ToolsSendFn cb, void *data);
GuestCmdMsg *ToolsSend_Layout(const ToolsRect *rects, size_t count, int32_t extra, ToolsSendFn cb,
                              void *data);
GuestCmdMsg *ToolsSend_Sizes(const ToolsRect *sizes, size_t count, int32_t a, int32_t b,
                             ToolsSendFn cb, void *data);

/* --- guarded senders --- */

GuestCmdMsg *ToolsSend_CheckedLayout(const ToolsRect *rects, size_t count, ToolsSendFn cb,
                                     void *data);
GuestCmdMsg *ToolsSend_CheckedSizes(int32_t a, int32_t b, const ToolsRect *sizes, size_t count,
                                    ToolsSendFn cb, void *data);
/*
 * Switches displays on or off when the guest can; otherwise, when
 * commandPath names a VMDB command element, answers it with an error.
 */
GuestCmdMsg *ToolsSend_Toggle(bool flag, ToolsSendFn cb, const char *commandPath);

/* --- others --- */

/* name when its agent flag is set, else the session agent, else the system agent, else NULL. */
const char *Tools_PickListener(const char *name);

/*
 * A multi-part retrieval for the VMDB command element commandPath: asks
 * the guest for name with n, then (the answer's id and part count) queues
 * one part command per part, whose answers go to partFn; the element is
 * answered when the retrieval cannot go on, or with success for no parts.
 */
struct ToolsFetchPart {
   uint32_t id;
   uint32_t count;
   uint32_t index;
   const char *commandPath;
};
typedef void (*ToolsFetchPartFn)(const ToolsFetchPart *part, uint16_t flags, int status,
                                 const char *answer, size_t length);
GuestCmdMsg *ToolsSend_Fetch(const char *name, int32_t n, ToolsFetchPartFn partFn,
                             const char *commandPath);
