/*
 * namedCmd.h --
 *
 *    The guest request command table: 96 fixed slots that map a command
 *    word to a handler, the dispatcher that the guest message channels call
 *    for every "RPCI" request, and the eight answer slots, one per channel.
 *
 *    A request is "word" or "word text"; the answer is "1 " or "0 " and the
 *    handler's reply. An answer slot:
 *
 *        idle --NamedCmd_Dispatch posts an answer--> busy
 *        busy --the guest took it (0x01), the channel closed (0x04) or it
 *              was dropped (0x08)--> idle
 *        busy --channels reset (0x10)--> busy (the answer may be posted again)
 *
 *    While a slot is busy its channel's further requests are dropped.
 *    Everything runs on the VM process's main thread; there is no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/guestReply.h"

enum {
   NAMEDCMD_NUM_SLOTS = 96,
   NAMEDCMD_NUM_CHANNELS = 8,
   NAMEDCMD_BUG_SLOT_IN_USE = 10887,
};

/* Slots of the built-in commands. */
enum {
   NAMEDCMD_SLOT_LOG = 6,
   NAMEDCMD_SLOT_HOST_CONFIG = 7,
   NAMEDCMD_SLOT_VAR_GET = 13,
   NAMEDCMD_SLOT_VAR_SET = 14,
   NAMEDCMD_SLOT_NOTIFY = 37,
   NAMEDCMD_SLOT_POLICY = 48,
};

/*
 * A handler: true for a "1 " answer. *reply and *replyLength name a text
 * that stays valid until the dispatcher has copied it.
 */
typedef bool (*NamedCmdFn)(void *data, int channel, const char *argument, size_t argumentLength,
                           const char **reply, size_t *replyLength);

struct NamedCmdSlot {
   const char *name;   /* not owned */
   int32_t nameLength;
   NamedCmdFn handler;
   void *data;         /* not owned */
   uint8_t inUse;
   uint8_t disabled;
};

/* One channel's posted answer. */
struct NamedCmdAnswer {
   uint32_t busy;
   char *buffer;       /* prefix, reply, NUL; owned while busy */
   uint32_t length;    /* prefix and reply, without the NUL */
};

/*
 * Registers word in slot (which must be free: a slot in use stops the
 * process); returns whether the setting disables the command.
 */
bool NamedCmd_Register(int slot, const char *settingName, const char *word, NamedCmdFn handler,
                       void *data);
void NamedCmd_Unregister(int slot);

/* The receive function of "RPCI": true when an answer was posted. */
bool NamedCmd_Dispatch(void *context, int channel, const char *request, size_t length);


/* Clears the table and the answer slots (at start-up). */
void NamedCmd_Reset(void);

/*
 * The answer of the built-in policy command: true for a "1 " answer, with
 * *reply (kept until the next call) and *replyLength. Without one the
 * command fails with "The policy request failed".
 */
typedef bool (*NamedCmdPolicyFn)(const char *request, size_t length, const char **reply,
                                 size_t *replyLength);
/* Puts fn in place (the policy enforcement does at its start); returns the one it replaced. */
NamedCmdPolicyFn NamedCmd_SetPolicyRequest(NamedCmdPolicyFn fn);

/* Registers (or, with false, unregisters) the six built-in commands. */
void NamedCmd_RegisterBuiltins(bool on);

/*
 * Puts an answer (length bytes of prefix and reply, then a NUL; owned by
 * the slot from now on) into channel's slot and posts it; when the
 * channel takes no reply the slot is freed again (logged) and the result
 * is false.
 */
bool NamedCmd_RestoreAnswer(int channel, char *buffer, uint32_t length);
/* Frees channel's answer slot. */
void NamedCmd_FreeAnswer(int channel);
/* Posts every busy slot's answer again, channels 0..7 in order. */
void NamedCmd_RepostAnswers(void);

/* Read access for the module and its tests. */
const NamedCmdSlot *NamedCmd_GetSlot(int slot);
const NamedCmdAnswer *NamedCmd_GetAnswer(int channel);
