/*
 * vmdbCmd.cpp --
 *
 *    The answer of a VMDB command element and the snapshot command node
 *    (see vmdbCmd.h).
 */
#include "qor/vmdbReq/vmdbCmd.h"

#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "string/str.h"
#include "user/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The nodes of an answer, all relative to the command element, so a context must stand at the
// element and not at its "op" node before they are used. "status" holds a word and is also the
// parent of the details: a report at 40 percent sets "status" to "inProgress" and
// "status/inProgress/percentDone" to 40, while a failure sets "status" to "error" and fills the
// nodes below "status/error".
const char kStatus[] = "status";
const char kStatusDone[] = "done";
const char kStatusError[] = "error";
const char kStatusInProgress[] = "inProgress";
const char kErrorCode[] = "status/error/errCode";
const char kErrorText[] = "status/error/errMsg";
const char kPercent[] = "status/inProgress/percentDone";
const char kCancel[] = "cancel";
const char kStunReason[] = "snapshot stun";

/* The consolidation's progress report lets the poll loop run this many passes. */
const int kProgressPollPasses = 20;

// Set by the first "stun", cleared by EndStun or VmdbReq_ClearStun. It keeps the busy section
// balanced: a second "stun" does not enter it again, and an "unstun" without a stun does not leave
// it.
bool snapshotStunned;

void
LogStep(const char *step, const char *path, VmdbError rc)
{
   Log_Message("VMDBCMD: %s (%s): %s (%d).\n", step, path != nullptr ? path : "",
               Vmdb_GetErrorText(rc), rc);
}

/* ---- the process's own operations ---- */

void
CoreSetBusy(bool enter, const char *reason)
{
   Log_Message("VMDBCMD: %s the busy section (%s).\n", enter ? "entering" : "leaving", reason);
   // Without a VMMain the change is only logged.
   if (Main_GetVMMain() != nullptr) {
      Main_SetBusy(enter);
   }
}

/*
 * The record/replay engine's ends of a session, as the automation server
 * asks them: the engine calls done exactly once (at once with false when
 * it neither records nor replays).
 */
bool
CoreStopRecording(VmdbReqRecordingDoneFn done, void *data)
{
   Log_Message("VMDBCMD: asking the record/replay engine to stop the recording.\n");
   Monitor_EndRecording(done, data);
   // True means that done has been or will be called with data. On false StartOperation calls
   // VmdbReq_OnRecordingDone itself, which frees the path, so returning false here after handing
   // data to the engine would free it twice.
   return true;
}

// Keeps the same contract as CoreStopRecording: the engine owns the completion, so the result is
// true.
bool
CoreGoLive(VmdbReqRecordingDoneFn done, void *data)
{
   Log_Message("VMDBCMD: asking the record/replay engine to go live.\n");
   Monitor_EndReplay(done, data);
   return true;
}

const VmdbReqSnapshotOps kProcessOps = {
   Snapshot_BeginTake, Snapshot_BeginClone, Snapshot_BeginConsolidate,
   CoreSetBusy,        CoreStopRecording,   CoreGoLive,
};

// The table in use. StartOperation and EndStun reach the snapshot library and the engine through
// it, so a replacement table sees each operation they begin.
const VmdbReqSnapshotOps *snapshotOps = &kProcessOps;

/* ---- helpers ---- */

/* Sets the current path to the element of the op node opPath (absolute). */
VmdbError
GoToElement(VmdbCtx *ctx, const char *opPath)
{
   // The op node is entered first and left through "..", so "/a/#1/op" ends at "/a/#1". If the
   // second step fails, ctx stays at the op node.
   VmdbError rc = Vmdb_SetCurrentPath(ctx, opPath);
   return rc < 0 ? rc : Vmdb_SetCurrentPath(ctx, "..");
}

/*
 * -2 when the element ctx is at is gone (its requester removed it, or its
 * connection dropped it): an answer would only make it again.
 */
VmdbError
ElementGone(VmdbCtx *ctx)
{
   char where[VMDB_PATH_SIZE] = "";
   VmdbError rc = Vmdb_GetCurrentPath(ctx, where);
   if (rc < 0) {
      return rc;
   }
   rc = Vmdb_Exists(ctx, where);
   // Vmdb_Exists reports a missing node with a positive result, which the callers' "rc >= 0" tests
   // would take for success; hence the change to an error.
   return rc == 1 ? (VmdbError)VMDB_E_NOT_FOUND : rc;
}

/* Drops the element ctx is at when it is a local array element. */
VmdbError
DropElement(VmdbCtx *ctx)
{
   char where[VMDB_PATH_SIZE] = "";
   VmdbError rc = Vmdb_GetCurrentPath(ctx, where);
   return rc < 0 ? rc : Vmdb_LocalArrayUnset(ctx, where, false);
}

/* Whether path's last component is "op" (the op node of a command element). */
bool
IsOpPath(const char *path)
{
   // Trailing slashes are skipped and the slash before the name is compared too: "/a/#1/op/"
   // matches, "/a/laptop" does not, and neither does a bare "op", which is shorter than three
   // characters.
   size_t n = strlen(path);
   while (n > 0 && path[n - 1] == '/') {
      n--;
   }
   return n >= 3 && strncmp(path + n - 3, "/op", 3) == 0;
}

char *
CopyPath(const char *path)
{
   return Str_FormatAllocOrDie(nullptr, "%s", path);
}

/* The error text of a failed snapshot operation: the pending messages, else the library's. */
char *
SnapshotFailureText(const char *catalogueMsg, SnapshotError err)
{
   const char *pending = Msg_GetMessages();
   // The text is composed before Msg_Reset, which discards the pending messages it is made from.
   // Without the reset they would turn up again in the text of the next failure.
   char *text = VmdbCmd_ComposeError(pending != nullptr && pending[0] != '\0'
                                        ? pending
                                        : Snapshot_ErrorMsg(err),
                                     catalogueMsg);
   Msg_Reset(false);
   return text;
}

/*
 * The final answer of a snapshot completion at the element of opPath:
 * the generation raised first, then in one transaction "error" (errCode,
 * text) or, on success, write() (which may decline: no answer) and
 * "done". A VMDB failure is logged and the answer dropped.
 */
template <typename Write>
void
AnswerCompletion(const char *opPath, VmdbError errCode, const char *text, Write write)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogStep("no context for the answer", opPath, rc);
      return;
   }
   rc = VmdbReq_RaiseGeneration(ctx);
   if (rc < 0) {
      // A failed raise is only logged: rc is overwritten by the next step, and the requester still
      // gets its answer.
      LogStep("the generation cannot be raised", opPath, rc);
   }
   rc = GoToElement(ctx, opPath);
   bool answer = true;
   if (rc >= 0) {
      rc = ElementGone(ctx);
   }
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         // errCode decides the branch: a negative one writes the error nodes and write() is not
         // called, any other leaves the outcome to write().
         if (errCode < 0) {
            rc = Vmdb_Set(ctx, kStatus, kStatusError);
            if (rc >= 0) {
               rc = Vmdb_SetInt(ctx, kErrorCode, errCode);
            }
            if (rc >= 0) {
               rc = Vmdb_Set(ctx, kErrorText, text != nullptr ? text : "");
            }
         } else {
            rc = write(ctx, &answer);
            if (rc >= 0 && answer) {
               rc = Vmdb_Set(ctx, kStatus, kStatusDone);
            }
         }
         // Commits only a complete answer; a failed step or a declining write() discards what was
         // set. The first error is kept, and the result of ending the transaction counts only when
         // the steps before it succeeded.
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0 && answer);
         rc = rc >= 0 ? end : rc;
      }
   }
   // The element goes only after its final status has been committed. When write() declined, it
   // stays as it is and nothing is logged.
   if (rc >= 0 && answer) {
      rc = DropElement(ctx);
   }
   if (rc < 0) {
      LogStep("the answer is dropped", opPath, rc);
   }
   Vmdb_FreeCtx(ctx);
}

/* The completion of a take, a startLogging or a fork: "out/snapshotUID" of the operation. */
void
AnswerSnapshot(char *opPath, SnapshotError err, uint32_t uid)
{
   // Takes over opPath and frees it at the end, so it must run once for each operation begun. A
   // cancelled operation is answered with its own code, apart from other failures.
   char *text = nullptr;
   VmdbError code = VMDB_S_OK;
   if (SnapshotErrorKind(err) != 0) {
      text = SnapshotFailureText(VMDBCMD_MSG_TAKE, err);
      code = Snapshot_IsCancelError(err) ? VMDB_E_CANCELED : VMDB_E_MESSAGE;
   }
   AnswerCompletion(opPath, code, text, [uid](VmdbCtx *ctx, bool *answer) {
      char name[64] = "";
      // The operation's name is read back from the element, since take, startLogging and fork
      // share this completion: with "op" set to "fork" the id goes to "op/fork/out/snapshotUID".
      // If "op" can no longer be read or is empty, there is no place for the id and the answer is
      // declined.
      if (Vmdb_Get(ctx, "op", name, sizeof name) < 0 || name[0] == '\0') {
         *answer = false;
         return (VmdbError)VMDB_S_OK;
      }
      char path[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "op/%s/out/snapshotUID", name);
      // The unsigned id is widened to 64 bits, so one above 0x7fffffff is not stored as a negative
      // number.
      return Vmdb_SetInt64(ctx, path, (int64_t)uid);
   });
   free(text);
   free(opPath);
}

/* A fork's clone arrays, kept until its completion. */
struct ForkData {
   // ForkData has no destructor that frees these strings. VmdbReq_OnForkDone frees the arrays'
   // texts and passes opPath on to AnswerSnapshot, which frees it.
   char *opPath;
   std::vector<char *> paths, names;
};

void
FreeTexts(std::vector<char *> &texts)
{
   for (char *t : texts) {
      free(t);
   }
   texts.clear();
}

/* Reads "in/clones/#" of the fork node ctx is at: each clone's "cfgFile" and "displayName". */
VmdbError
ReadClones(VmdbCtx *ctx, std::vector<char *> &paths, std::vector<char *> &names)
{
   char element[VMDB_PATH_SIZE];
   // The walk starts at the "#" wildcard and then steps from each element to the next, with
   // element serving as both input and output. Any positive result ends it normally, so a fork
   // without clones yields two empty arrays and success.
   VmdbError rc = Vmdb_GetNextSibling(ctx, "in/clones/#", element);
   while (rc == VMDB_S_OK) {
      char node[VMDB_PATH_SIZE + 16];
      char *path = nullptr;
      char *name = nullptr;
      snprintf(node, sizeof node, "%s%scfgFile", element,
               element[strlen(element) - 1] == '/' ? "" : "/");
      rc = Vmdb_GetAlloc(ctx, nullptr, node, &path);
      if (rc >= 0) {
         snprintf(node, sizeof node, "%s%sdisplayName", element,
                  element[strlen(element) - 1] == '/' ? "" : "/");
         rc = Vmdb_GetAlloc(ctx, nullptr, node, &name);
      }
      // Only the pair being read is freed here. Pairs already stored stay in the arrays, and the
      // caller must free them on failure too.
      if (rc < 0) {
         free(path);
         free(name);
         return rc;
      }
      // A null value is stored as an allocated empty string: the two arrays stay the same length,
      // index for index, without null entries, and FreeTexts can free every one.
      paths.push_back(path != nullptr ? path : CopyPath(""));
      names.push_back(name != nullptr ? name : CopyPath(""));
      rc = Vmdb_GetNextSibling(ctx, element, element);
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

/* Whether the boolean at path is set and true. */
bool
IsSetTrue(VmdbCtx *ctx, const char *path)
{
   bool value = false;
   // An unset node, or one that cannot be read, counts as false rather than as an error.
   return Vmdb_IsUnset(ctx, path) == 0 && Vmdb_GetBool(ctx, path, &value) >= 0 && value;
}

void
EndStun(void)
{
   // The flag is cleared before setBusy is called, so a nested call finds nothing left to end.
   if (snapshotStunned) {
      snapshotStunned = false;
      snapshotOps->setBusy(false, kStunReason);
   }
}

/* Acts on one op value at the op node (ctx's current path); the status of a failed step. */
VmdbError
StartOperation(VmdbCtx *ctx, const char *op, const char *opPath)
{
   VmdbError rc = VMDB_S_OK;
   if (strcmp(op, "take") == 0 || strcmp(op, "startLogging") == 0) {
      // The first letter is enough to tell the two apart, as only "take" and "startLogging" reach
      // this branch. ctx stands at the command element, so "op/take" is the node that holds the
      // operation's input.
      bool logging = op[0] == 's';
      rc = Vmdb_SetCurrentPath(ctx, logging ? "op/startLogging" : "op/take");
      char *name = nullptr;
      char *description = nullptr;
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, "in/displayName", &name);
      }
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, "in/description", &description);
      }
      if (rc >= 0) {
         // A logging start asks for memory and a session base. A plain take asks for memory only
         // when "in/saveDeviceState" is true, otherwise its flags are 0.
         uint32_t flags = logging ? VMSNAP_TAKE_MEMORY | VMSNAP_TAKE_SESSION_BASE
                          : IsSetTrue(ctx, "in/saveDeviceState") ? VMSNAP_TAKE_MEMORY
                                                                 : 0u;
         const char *shown = name;
         if (logging && (name == nullptr || name[0] == '\0')) {
            shown = VMDBCMD_DEFAULT_LOGGING_NAME;
         }
         // The copy of opPath belongs to the completion, which frees it. The name and description
         // are freed as soon as this call returns, so a beginTake implementation must not hold on
         // to those pointers.
         snapshotOps->beginTake(shown, description, flags, 0, VmdbReq_OnSnapshotDone,
                                CopyPath(opPath));
         // A plain take also ends a stun, so an "unstun" after it finds the busy section already
         // left. Starting a logging leaves the stun in place.
         if (!logging) {
            EndStun();
         }
      }
      free(name);
      free(description);
   } else if (strcmp(op, "consolidate") == 0) {
      /* One copy serves both: progress reports come before the completion, which frees it. */
      char *path = CopyPath(opPath);
      snapshotOps->beginConsolidate(VmdbReq_OnConsolidateProgress, path,
                                    VmdbReq_OnConsolidateDone, path);
   } else if (strcmp(op, "stun") == 0) {
      // Registered at each "stun", even a repeated one, with no delay and no repetition; the
      // modules are told from the poll loop, not from inside this command.
      if (Poll_AddEventCallback(VmdbReq_StunNotify, nullptr, false, 0, nullptr) != 0) {
         Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      }
      if (!snapshotStunned) {
         snapshotStunned = true;
         snapshotOps->setBusy(true, kStunReason);
      }
      // The flag lies two levels above the command element, where ctx still stands. It is set
      // before the answer, because a final answer drops the element.
      rc = Vmdb_SetBool(ctx, "../../stunned", true);
      if (rc >= 0) {
         rc = VmdbCmd_Answer(false, ctx, VMDB_S_OK, 0, nullptr);
      }
   } else if (strcmp(op, "unstun") == 0) {
      EndStun();
      rc = Vmdb_SetBool(ctx, "../../stunned", false);
      if (rc >= 0) {
         rc = VmdbCmd_Answer(false, ctx, VMDB_S_OK, 0, nullptr);
      }
   } else if (strcmp(op, "fork") == 0) {
      bool disconnect = false;
      std::vector<char *> paths, names;
      rc = Vmdb_SetCurrentPath(ctx, "op/fork");
      if (rc >= 0 && Vmdb_IsUnset(ctx, "in/disconnectRemovable") == 0) {
         rc = Vmdb_GetBool(ctx, "in/disconnectRemovable", &disconnect);
      }
      if (rc >= 0) {
         rc = ReadClones(ctx, paths, names);
      }
      // The inputs read so far are freed here because no ForkData exists yet to own them. The
      // returned error becomes the command's answer in VmdbReq_OnSnapshotCommand.
      if (rc < 0) {
         FreeTexts(paths);
         FreeTexts(names);
         return rc;
      }
      /* The arrays travel with the path; the completion frees them. */
      auto *data = new ForkData{CopyPath(opPath), std::move(paths), std::move(names)};
      // The array pointers lead into the vectors inside data, so they stay valid until the
      // completion deletes it. data must not be used after this call.
      snapshotOps->beginClone((int)data->paths.size(), data->paths.data(), data->names.data(),
                              disconnect, VmdbReq_OnForkDone, data);
   } else if (strcmp(op, "stopLogging") == 0 || strcmp(op, "goLive") == 0) {
      bool stop = op[0] == 's';
      rc = Vmdb_SetCurrentPath(ctx, stop ? "op/stopLogging" : "op/goLive");
      if (rc >= 0) {
         char *path = CopyPath(opPath);
         bool started = stop ? snapshotOps->stopRecording(VmdbReq_OnRecordingDone, path)
                             : snapshotOps->goLive(VmdbReq_OnRecordingDone, path);
         // done may already have run inside the call and freed path, so path is touched again only
         // when the operation reports that it did not start.
         if (!started) {
            VmdbReq_OnRecordingDone(path, false);
         }
      }
   } else {
      // An unknown word, or the empty string that stands for a missing value, is answered as an
      // error.
      rc = VMDB_E_ONE_OF;
   }
   return rc;
}

const char *
ChangeWord(int32_t op)
{
   return op == VMDB_OP_READ ? "read" : op == VMDB_OP_SET ? "set" : "unset";
}

}  // namespace

/* ---- the answer ---- */

VmdbError
VmdbCmd_Answer(bool inProgress, VmdbCtx *ctx, VmdbError status, int32_t percent,
               const char *text)
{
   char where[VMDB_PATH_SIZE] = "";
   (void)Vmdb_GetCurrentPath(ctx, where);
   char current[32] = "";
   VmdbError rc = ElementGone(ctx);
   if (rc >= 0) {
      rc = Vmdb_Get(ctx, kStatus, current, sizeof current);
   }
   // A final status is never overwritten: only an empty one or "inProgress" may change. A progress
   // report that comes after "done" writes nothing and returns VMDB_S_FALSE, which callers testing
   // for a negative result accept.
   if (rc >= 0 && current[0] != '\0' && strcmp(current, kStatusInProgress) != 0) {
      return VMDB_S_FALSE;
   }
   // A negative status is final even when inProgress is true, so an error drops the element while
   // a progress report keeps it for the next one.
   bool final = status < 0 || !inProgress;
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         if (status < 0) {
            rc = Vmdb_Set(ctx, kStatus, kStatusError);
            if (rc >= 0) {
               rc = Vmdb_SetInt(ctx, kErrorCode, status);
            }
            if (rc >= 0 && text != nullptr) {
               rc = Vmdb_Set(ctx, kErrorText, text);
            }
         } else if (inProgress) {
            rc = Vmdb_Set(ctx, kStatus, kStatusInProgress);
            if (rc >= 0) {
               rc = Vmdb_SetInt(ctx, kPercent, percent);
            }
         } else {
            rc = Vmdb_Set(ctx, kStatus, kStatusDone);
         }
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc >= 0 && final) {
      rc = DropElement(ctx);
   }
   if (rc < 0) {
      LogStep("the answer is dropped", where, rc);
   }
   return rc;
}

std::string
VmdbCmd_TrimPath(const char *path)
{
   // Every trailing slash goes: "/a/b//" becomes "/a/b", and "/" becomes the empty string.
   std::string s = path;
   while (!s.empty() && s.back() == '/') {
      s.pop_back();
   }
   return s;
}

void
VmdbReq_AnswerCommandAt(const char *path, VmdbError status, const char *text)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, path, &ctx);
   // path may name the element or its "op" node; in the second case ctx moves up, as the answer
   // belongs to the element.
   if (rc >= 0 && IsOpPath(path)) {
      rc = Vmdb_SetCurrentPath(ctx, "..");
   }
   if (rc >= 0) {
      (void)VmdbCmd_Answer(false, ctx, status, 0, text);
   } else {
      LogStep("the command cannot be answered", path, rc);
   }
   Vmdb_FreeCtx(ctx);
}

char *
VmdbCmd_ComposeError(const char *messages, const char *catalogueMsg, ...)
{
   va_list args;
   va_start(args, catalogueMsg);
   char *formatted = Msg_VFormat(catalogueMsg, args);
   va_end(args);
   char *localized = Msg_LocalizeCopy(messages != nullptr ? messages : "");
   if (formatted == nullptr || localized == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   /* A message that ends its sentence is simply followed by the details. */
   size_t n = strlen(formatted);
   // Trailing spaces are skipped only for this test and stay in the text, where they separate it
   // from the details. "Cannot save. " with "Disk full" gives "Cannot save. Disk full"; "Cannot
   // save" with "disk full" gives "Cannot save (disk full)". Empty details add nothing, not even
   // brackets. The caller frees the result.
   while (n > 0 && formatted[n - 1] == ' ') {
      n--;
   }
   bool sentence = n > 0 && formatted[n - 1] == '.';
   bool colon = n > 0 && formatted[n - 1] == ':';
   char *text = sentence || colon || localized[0] == '\0'
                   ? Str_FormatAllocOrDie(nullptr, "%s%s", formatted, localized)
                   : Str_FormatAllocOrDie(nullptr, "%s (%s)", formatted, localized);
   free(formatted);
   free(localized);
   return text;
}

VmdbError
VmdbReq_RaiseGeneration(VmdbCtx *ctx)
{
   char where[VMDB_PATH_SIZE] = "";
   VmdbError rc = Vmdb_GetCurrentPath(ctx, where);
   if (rc >= 0) {
      // The counter's path is relative to the machine's root, so ctx moves there and is put back
      // afterwards, also when reading or writing the counter failed.
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   int32_t generation = 0;
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, VMDBCMD_PATH_GENERATION, &generation);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, VMDBCMD_PATH_GENERATION, generation + 1);
   }
   if (where[0] != '\0') {
      (void)Vmdb_SetCurrentPath(ctx, where);
   }
   return rc;
}

/* ---- the snapshot command node ---- */

const VmdbReqSnapshotOps *
VmdbReq_SetSnapshotOps(const VmdbReqSnapshotOps *ops)
{
   const VmdbReqSnapshotOps *old = snapshotOps;
   // Only the pointer is kept, so the table must outlive its use. Null restores the process's own
   // operations, and the returned table lets the caller put the previous one back.
   snapshotOps = ops != nullptr ? ops : &kProcessOps;
   return old;
}

bool
VmdbReq_IsStunned(void)
{
   return snapshotStunned;
}

void
VmdbReq_ClearStun(void)
{
   // Only forgets the stun. setBusy is not called, and a later EndStun does nothing.
   snapshotStunned = false;
}

void
VmdbReq_OnSnapshotCommand(void *, VmdbChange *changes)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogStep("no context for the snapshot commands", "", rc);
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      Log_Message("VMDBCMD: snapshot command %s %s = %s.\n", ChangeWord(c->op), c->path,
                  c->value != nullptr ? c->value : "(no value)");
      // Only a set starts an operation; other changes are logged and passed over.
      if (c->op != VMDB_OP_SET) {
         continue;
      }
      const char *op = c->value != nullptr ? c->value : "";
      rc = Vmdb_SetCurrentPath(ctx, c->path);
      if (rc >= 0) {
         /* The operations' nodes lie below the element. */
         rc = Vmdb_SetCurrentPath(ctx, "..");
      }
      char opPath[VMDB_PATH_SIZE];
      if (rc >= 0) {
         // The path is made absolute because the completions run later, with contexts of their own
         // that do not share this one's position.
         rc = Vmdb_GetAbsPath(ctx, "op", opPath);
      }
      if (rc >= 0) {
         rc = StartOperation(ctx, op, opPath);
      }
      if (rc < 0) {
         LogStep("the snapshot command fails", c->path, rc);
         // StartOperation may have moved ctx down to a node such as "op/take". Going back to the
         // element first puts the error in the element's "status", not below the operation's node.
         // The loop then goes on with the next change.
         if (Vmdb_SetCurrentPath(ctx, c->path) >= 0 && Vmdb_SetCurrentPath(ctx, "..") >= 0) {
            (void)VmdbCmd_Answer(false, ctx, rc, 0, nullptr);
         }
      }
   }
   Vmdb_FreeCtx(ctx);
}

void
VmdbReq_OnSnapshotDone(void *opPath, SnapshotError err, uint32_t uid)
{
   AnswerSnapshot(static_cast<char *>(opPath), err, uid);
}

void
VmdbReq_OnForkDone(void *data, SnapshotError err, uint32_t uid, int, char **, char **)
{
   auto *fork = static_cast<ForkData *>(data);
   // opPath is taken out before the record is deleted, as AnswerSnapshot still needs it.
   char *opPath = fork->opPath;
   FreeTexts(fork->paths);
   FreeTexts(fork->names);
   delete fork;
   AnswerSnapshot(opPath, err, uid);
}

bool
VmdbReq_OnConsolidateProgress(void *opPath, int percent)
{
   // The path is only borrowed here: later reports and VmdbReq_OnConsolidateDone use the same
   // copy, so it must not be freed.
   const char *path = static_cast<const char *>(opPath);
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = GoToElement(ctx, path);
   }
   if (rc >= 0) {
      rc = VmdbCmd_Answer(true, ctx, VMDB_S_OK, percent, nullptr);
   }
   if (rc >= 0) {
      /* Let the requester's "cancel" arrive: a few passes that do not wait. */
      RuxServer_EnterBusy(false);
      // These passes can run any callback due in the main loop, including further VMDB changes, so
      // state shared with other handlers may differ afterwards. "cancel" is therefore read only
      // after them.
      for (int i = 0; i < kProgressPollPasses; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      RuxServer_LeaveBusy(false);
   }
   bool cancel = false;
   if (rc >= 0) {
      rc = Vmdb_GetBool(ctx, kCancel, &cancel);
   }
   if (rc < 0) {
      LogStep("the consolidation's progress", path, rc);
   }
   Vmdb_FreeCtx(ctx);
   // True lets the consolidation go on. A set "cancel" gives false, and so does a failed report: a
   // requester that removes its element thereby ends the consolidation as well.
   return rc >= 0 && !cancel;
}

void
VmdbReq_OnConsolidateDone(void *opPath, SnapshotError err)
{
   char *path = static_cast<char *>(opPath);
   // The configuration is published before the answer, so a requester that sees "done" finds it up
   // to date. This happens after a failure too.
   VmVmdb_PublishConfig();
   char *text = nullptr;
   VmdbError code = VMDB_S_OK;
   if (SnapshotErrorKind(err) != 0) {
      text = SnapshotFailureText(VMDBCMD_MSG_CONSOLIDATE, err);
      code = Snapshot_IsCancelError(err) ? VMDB_E_CANCELED : VMDB_E_MESSAGE;
   }
   // There is no output to write, so write() leaves the answer wanted and "done" is set alone.
   AnswerCompletion(path, code, text, [](VmdbCtx *, bool *) { return (VmdbError)VMDB_S_OK; });
   free(text);
   free(path);
}

void
VmdbReq_OnRecordingDone(void *opPath, bool success)
{
   char *path = static_cast<char *>(opPath);
   // The engine reports only success or failure, so an error value is made up here for the text.
   // It matters only when no message is pending, since SnapshotFailureText prefers those.
   char *text = success ? nullptr
                        : SnapshotFailureText(VMDBCMD_MSG_RECORDING, SnapshotMakeError(13));
   AnswerCompletion(path, success ? VMDB_S_OK : VMDB_E_MESSAGE, text,
                    [](VmdbCtx *, bool *) { return (VmdbError)VMDB_S_OK; });
   free(text);
   free(path);
}

void
VmdbReq_StunNotify(void *)
{
   Checkpoint_NotifyModules(nullptr, 0);
}
