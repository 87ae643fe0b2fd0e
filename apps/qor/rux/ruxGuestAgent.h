/*
 * ruxGuestAgent.h --
 *
 *    Requests the guest agents carry out: the system agent and the
 *    interactive-session agent are the guest tools' command listeners
 *    (qor/guestrpc/guestCmdQueue.h). A request goes to them in the
 *    encoded form (the command word and the request's token as one
 *    NUL-terminated text, then the whole request message) or, for a few
 *    opcodes, as a command text built here; the agent's answer (two
 *    numbers, then the result: ruxConst.h) becomes the automation reply.
 *
 *    A request's token is a fresh random text; the guest only echoes it
 *    (the program-exit report names the request by it). Completions find
 *    their request by id, so a request answered or dropped meanwhile is
 *    simply not found.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include "tamblor/ruxVM.h"

#include "qor/rux/ruxServerDispatch.h"
#include "tamblor/ruxError.h"

enum : uint32_t {
   RUX_AGENT_DEFAULT_WAIT_US = 60000000,
   /* Result selectors of the request header's common flags. */
   RUX_RESULT_TEXT = 0x08,
   RUX_RESULT_BOOL = 0x10,
   RUX_RESULT_QUOTED = 0x20,
   RUX_RESULT_PROPLIST = 0x40,
   RUX_RESULT_RAW = 0x80,
   /* The tools-state property and its values. */
   RUX_PROP_GUEST_TOOLS_STATE = 152,
   RUX_TOOLSSTATE_NOT_INSTALLED = 4,
   /* The program-run reply: 28 body bytes (79 with the header). */
   RUX_PROGRAM_REPLY_BODY = 28,
   RUX_REPLYFLAG_PROGRAM_EXITED = 0x2,
};

/* A request id as completion data, and back (completions find requests by id). */
inline void *
RuxServer_IdData(uint32_t id)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

inline uint32_t
RuxServer_DataId(void *data)
{
   return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

/* The encoded form, waiting waitUs; 0 (pending) or the error to answer. */
RuxError RuxServer_SendToGuest(RuxServerRequest *request, const uint8_t *message, uint32_t waitUs);
/* The completion of every command sent for a request except program runs. */
void RuxServer_OnGuestReply(uint32_t id, uint16_t flags, int status, const char *answer,
                            size_t length);
/* The completion of program runs (opcodes 4 and 46). */
void RuxServer_OnAgentAnswer(uint32_t id, uint16_t flags, int cancelledKind, const char *answer,
                             size_t length);
/*
 * The error of a command that failed or was cancelled (kind 1: the agent
 * does not know it, 2: the agent is not there) and whether to retry it
 * now (*retryKind 1) or later (2).
 */
RuxError RuxServer_AgentError(uint16_t flags, int cancelledKind, const RuxServerRequest *request,
                              int *retryKind);
RuxError RuxServer_ResendToGuest(RuxServerRequest *request);
void RuxServer_InitResendQueue(void);
void RuxServer_QueueResend(RuxServerRequest *request);
/* Resends the queued requests, oldest first; a resend error is answered. */
void RuxServer_RunResendQueue(void);
int RuxServer_CountQueuedResends(void);
/* The older agents' tools-state query for the request (enabled false: 10001). */
RuxError RuxServer_SendAgentCommand(RuxServerRequest *request, bool enabled);
/* The shared-folder refresh to the system agent, answered through RuxServer_OnGuestReply. */
RuxError RuxServer_GuestFolderRefresh(RuxServerRequest *request);
/* Reduces a forwarded type-1 credential to the user name (1 when it cannot). */
RuxError RuxServer_StripPassword(uint8_t *message);
/*
 * The body of a tools-state reply or event: u32 M, then the M bytes of
 * the serialized list (the tools' Base64 list from the text, or none,
 * with the tools state); a new buffer (free()).
 */
RuxError RuxServer_BuildToolsStateEvent(const char *text, uint8_t **body, uint32_t *length);

/* The guest request handler of the program-exit report; always replies "OK". */
bool RuxServer_OnProgramExited(void *data, int channel, const char *argument,
                               size_t argumentLength, const char **reply, size_t *replyLength);
/* Registers (true) or unregisters the server's guest request commands (slots 35 and 40). */
void RuxServer_RegisterGuestCommands(bool on);

/* Request-flag bit of opcode 25: the installation runs without a completion. */
enum : uint32_t { RUX_REQFLAG_NO_COMPLETION = 0x2 };

/*
 * The name and the value of an opcode-89 body (u32 name length N at body
 * offset 8, u32 value length V at 12, then the name, its NUL, the value
 * and its NUL from 16); both point into the message. 10001 outside the body.
 */
RuxError RuxServer_ParseNameValue(const uint8_t *message, const char **name, const char **value);

/* Guest tools and variable requests (ruxToolsReq.cpp). */
RuxError RuxServer_ToolsInstallError(int32_t status);
RuxError RuxServer_GuestVarError(int status);
void RuxServer_OnToolsInstallDone(int32_t status, uint32_t id);
/* The one-shot timer of a wait for the tools (data: the request id): 3000. */
void RuxServer_OnWaitTimeout(void *data);
/* Removes the request's wait timer, if any (logged). */
void RuxServer_CancelWaitTimer(RuxServerRequest *request);

/*
 * The tools installation opcodes 25 and 26 start and cancel: the guest
 * tools service's (it registers them at its start) unless tests put a
 * double in its place. Without either, opcode 25 fails as "not ready"
 * (status 9) and opcode 26 cancels nothing.
 *
 * Filled by the tools installation (apps/qor/tools/toolsInstall.cpp) and
 * registered by ToolsInstall_Init; RuxServer_SetToolsInstallOps puts a double
 * in only for tests.
 */
struct ToolsInstallRequest;
struct RuxToolsInstallOps {
   int32_t (*begin)(const ToolsInstallRequest *request);
   void (*cancelByUser)(void);
};
/* The guest tools service's installation (kept; NULL: none). */
void RuxServer_RegisterToolsInstall(const RuxToolsInstallOps *ops);
/* Puts ops in place of the service's installation (NULL: the service's again); the previous. */
const RuxToolsInstallOps *RuxServer_SetToolsInstallOps(const RuxToolsInstallOps *ops);

/* The completion of a shared-folder change (data: the request id). */
void RuxServer_OnSharedFolderDone(void *unused, void *data, int status);
