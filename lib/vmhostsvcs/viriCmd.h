/*
 * viriCmd.h --
 *
 *    The command registry of the host services. A client runs an
 *    operation by creating a new element of "cmd/##" below a command root
 *    and writing its operation node:
 *
 *       cmd/#N/op/NAME/in/...          arguments (read by the callback)
 *       cmd/#N/user                    optional: the user to run as,
 *                                      honoured only for a writer that
 *                                      may act for others
 *       cmd/#N/op/NAME/out/...         results (written by the callback)
 *       cmd/#N/status                  "inProgress", "done" or "error"
 *       cmd/#N/status/inProgress/percentDone, .../statusMessage
 *       cmd/#N/status/error/errCode, .../errMsg
 *
 *    The registry maps command roots and operation names to callbacks.
 *    Synchronous operations run on the poll loop's thread, on a clone of
 *    the registry's context; asynchronous ones on a worker thread of the
 *    owning context (at most VIRI_MAX_WORKERS at a time), on a context of
 *    their own. A callback answers through VIRICmdSetStatus and its short
 *    forms; after the final status the element is released as a local
 *    array element.
 */
#pragma once

#include <cstdint>
#include <string>

#include "vmdb/vmdb.h"

struct VIRIContext;
struct VIRICmdRegistry;
struct PlatToken;

typedef void (*VIRICmdPlainFn)(VmdbCtx *ctx, const char *opPath);
typedef void (*VIRICmdDataFn)(VmdbCtx *ctx, const char *opPath, void *data);

/* One registered operation's callback. */
struct VIRICmdCallback {
   uint8_t kind;               /* 0 plain, 1 with data */
   VIRICmdPlainFn plain;
   VIRICmdDataFn withData;
   void *data;
};

/* Status types of VIRICmdSetStatus. */
enum { VIRI_CMD_ERROR = 0, VIRI_CMD_DONE = 1, VIRI_CMD_PROGRESS = 2 };

/* The message of a command refused because too many run. */
#define VIRI_MSG_TOO_MANY_CONCURRENT                                                      \
   "@&!*@*@(msg.viri.tooManyConcurrent)Too many concurrent operations in progress. "   \
   "Please try again later"

/*
 * A registry on a clone of ctx (all parts), delivering on the poll object
 * of owner. 0 or the failing status (*out NULL).
 */
VmdbError VIRICmdRegistry_Create(VmdbCtx *ctx, VIRIContext *owner, VIRICmdRegistry **out);
/* Frees the registry's context and maps. NULL is ignored. */
void VIRICmdRegistry_Free(VIRICmdRegistry *registry);
/* Makes path current on the registry's context; -35 without a registry. */
VmdbError VIRICmdRegistry_SetPath(VIRICmdRegistry *registry, const char *path);

/*
 * Registers an operation. opPath (relative to the registry context's
 * current path) is root + "cmd/##/op/" + name. The callback record
 * becomes the registry's (freed with it, also when this fails).
 */
VmdbError VIRICmd_Register(VIRICmdRegistry *registry, const char *opPath,
                           VIRICmdCallback *callback, bool impersonate, bool async);
VmdbError VIRICmd_RegisterSimple(VIRICmdRegistry *registry, const char *opPath,
                                 VIRICmdPlainFn fn, bool impersonate, bool async);
VmdbError VIRICmd_RegisterWithData(VIRICmdRegistry *registry, const char *opPath,
                                   VIRICmdDataFn fn, bool impersonate, bool async, void *data);

/*
 * Admits element (the absolute path of a new "cmd/##" element that this
 * process writes itself into ctx's database, before its commit) as a
 * command of the host services' own, written on behalf of the command
 * whose operation node is forOpPath: such a command has no writing
 * connection, and runs for the user forOpPath runs for (VIRICmdGetUser,
 * GetCmdSession) until its final status is written. Only code of this
 * process can admit; an element named after a connection is refused
 * (-6). VIRICmd_ForgetOwn withdraws the admission (when the element is
 * not committed after all).
 */
VmdbError VIRICmd_AdmitOwn(VmdbCtx *ctx, const char *element, const char *forOpPath);
void VIRICmd_ForgetOwn(VmdbCtx *ctx, const char *element);

/*
 * Writes the status of the command whose operation node is opPath:
 * type VIRI_CMD_ERROR (errCode, text), VIRI_CMD_DONE or VIRI_CMD_PROGRESS
 * (percent -1 leaves the percentage, a NULL text the message; nothing is
 * written when neither changes). Runs in a transaction of its own unless
 * the caller has one open; the current path is kept.
 */
VmdbError VIRICmdSetStatus(int32_t percent, VmdbCtx *ctx, const char *opPath, int type,
                           VmdbError errCode, const char *text);
VmdbError VIRICmdSetDone(VmdbCtx *ctx, const char *opPath);
VmdbError VIRICmdSetError(VmdbCtx *ctx, const char *opPath, VmdbError errCode, const char *fmt,
                          ...) __attribute__((format(printf, 4, 5)));
VmdbError VIRICmdSetProgress(VmdbCtx *ctx, const char *opPath, int32_t percent);
VmdbError VIRICmdSetProgressText(VmdbCtx *ctx, const char *opPath, const char *text);

/*
 * Done for a status that is not negative; otherwise logs "Cmd %s failed"
 * and answers error with text (NULL: the VMDB text of status).
 */
void VIRICmdReportResult(const char *text, const char *opPath, VmdbError status, VmdbCtx *ctx);

/*
 * The user a command runs for: the writing connection's user, or the
 * element's "user" when the writer may act for others. GetCmdSession
 * gives the chosen identifier (free()); VIRICmdGetUser its name (free())
 * and logon token (close it; may be NULL). -6 when there is no writer.
 */
VmdbError GetCmdSession(VmdbCtx *ctx, const char *opPath, char **session);
VmdbError VIRICmdGetUser(VmdbCtx *ctx, const char *opPath, char **userName, PlatToken **token);
/*
 * Impersonates the user the command at cmdPath ('/'-ended, its "op"
 * chosen) runs for; the caller ends it with Impersonate_Undo. false, with
 * nothing impersonated, when the command has no operation or no user.
 */
bool VIRICmdImpersonateUser(VmdbCtx *ctx, const std::string &cmdPath);
