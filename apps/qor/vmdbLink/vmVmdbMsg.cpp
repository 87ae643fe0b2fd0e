/*
 * vmVmdbMsg.cpp --
 *
 *    Messages, questions, hints, progress and status texts of the VM
 *    process in its VMDB tree: each message is an element "msg/event/#N/"
 *    (N its event number in hexadecimal) with its kind, button set and,
 *    while a request is pending, the request it belongs to; the user
 *    interface answers through "input/choice". Answered events beyond the
 *    newest 20 are trimmed, unanswered ones never. A message that nobody
 *    on the host side has to answer is answered here at once: from the
 *    pending request's prepared answers, or with its cancel button (which
 *    fails the request when it asked for a real answer).
 *
 *    An event the host side must answer is waited for while a user
 *    interface is attached. Once none has been attached for the setting
 *    "msg.unattendedAnswerMs" (default 10000 ms), nobody can answer it:
 *    the VM process answers it itself, a question with its default
 *    button, a post or hint with its cancel button, and logs that once,
 *    so that a question without a cancel button never holds its caller
 *    (and the request it belongs to) for ever.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/textUtil.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmdb/vmdbWait.h"

namespace {

const char kEvents[] = "msg/event/";
const char kProgress[] = "status";
const char kProgressStart[] = "busy";
const char kProgressFinished[] = "running";
/* The progress records of operations that run beside the machine's own. */
const char kJobs[] = "qor/backgroundJob/#";
const uint64_t kKeptEvents = 20;
const int64_t kStatusBase = 2147473648ll;
/* The message marker in front of a catalogue identifier. */
const char kMarker[] = "@&!*@*@";

/* Event kinds. */
enum VmVmdbMsgKind { MSG_KIND_POST = 0, MSG_KIND_HINT = 1, MSG_KIND_QUESTION = 2 };

struct VmVmdbMsgState {
   uint64_t next;
   uint64_t oldest;
};

VmVmdbMsgState vmVmdbMsg;

/* "msg/event/#<hex>/" of event number n, then rel. */
void
EventPath(char *out, size_t size, uint64_t n, const char *rel)
{
   /* The element of the last number asked for, formatted once for the paths below it. */
   thread_local bool known = false;
   thread_local uint64_t knownNumber = 0;
   thread_local char element[64];
   thread_local size_t elementLength = 0;
   if (!known || knownNumber != n) {
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, n);
      elementLength = (size_t)snprintf(element, sizeof element, "%s#%s/", kEvents, index);
      knownNumber = n;
      known = true;
   }
   size_t relLength = strnlen(rel, VMDB_PATH_MAX_LEN);
   /* A path too long to hold becomes one that no schema declares, so VMDB refuses it. */
   if (elementLength + relLength >= size) {
      Str_CopyBounded(out, "/-/", size);
      return;
   }
   memcpy(out, element, elementLength);
   memcpy(out + elementLength, rel, relLength);
   out[elementLength + relLength] = '\0';
}

void
LogFailure(const char *op, VmdbError rc)
{
   Log_Message("VMDB: %s failed: %s (%d).\n", op, Vmdb_GetErrorText(rc), rc);
}

/* The label without its marker and identifier. */
const char *
SkipMarker(const char *label)
{
   size_t n = sizeof kMarker - 1;
   if (strncmp(label, kMarker, n) == 0 && label[n] == '(') {
      const char *close = strchr(label + n, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return label;
}

bool
LabelIs(const char *label, const char *word)
{
   return strcasecmp(SkipMarker(label), word) == 0;
}

/* Creates event next + 1 (trimming first) inside the caller's transaction; its number in *n. */
VmdbError
VmVmdb_NewMsgEvent(VmdbCtx *ctx, const char *text, const char *msgId, int32_t number, uint64_t *n)
{
   char path[VMDB_PATH_SIZE];
   while (vmVmdbMsg.next - vmVmdbMsg.oldest >= kKeptEvents) {
      EventPath(path, sizeof path, vmVmdbMsg.oldest, "");
      if (Vmdb_Exists(ctx, path) == VMDB_S_OK) {
         char choice[VMDB_PATH_SIZE];
         EventPath(choice, sizeof choice, vmVmdbMsg.oldest, "input/choice");
         if (Vmdb_IsUnset(ctx, choice) == 1) {
            break;   /* unanswered: kept, and everything after it */
         }
         VmdbError rc = Vmdb_Unset(ctx, path);
         if (rc < 0) {
            return rc;
         }
      }
      vmVmdbMsg.oldest++;
   }
   vmVmdbMsg.next++;
   *n = vmVmdbMsg.next;
   EventPath(path, sizeof path, *n, "id");
   VmdbError rc = Vmdb_Set(ctx, path, msgId != nullptr ? msgId : "");
   if (rc >= 0) {
      EventPath(path, sizeof path, *n, "text");
      rc = Vmdb_Set(ctx, path, text != nullptr ? text : "");
   }
   if (rc >= 0) {
      EventPath(path, sizeof path, *n, "seq");
      rc = Vmdb_SetInt(ctx, path, number);
   }
   const char *pending = VmVmdb_GetPendingRequest();
   if (rc >= 0 && pending != nullptr) {
      EventPath(path, sizeof path, *n, "op");
      rc = Vmdb_Set(ctx, path, pending);
   }
   return rc;
}

VmdbError
SetEventValue(VmdbCtx *ctx, uint64_t n, const char *rel, const char *text)
{
   char path[VMDB_PATH_SIZE];
   EventPath(path, sizeof path, n, rel);
   return Vmdb_Set(ctx, path, text);
}

VmdbError
SetEventInt(VmdbCtx *ctx, uint64_t n, const char *rel, int32_t value)
{
   char path[VMDB_PATH_SIZE];
   EventPath(path, sizeof path, n, rel);
   return Vmdb_SetInt(ctx, path, value);
}

/* The kind of a post. */
VmdbError
VmVmdb_SetPostType(VmdbCtx *ctx, uint64_t n, int severity)
{
   const char *type = "info";
   if (severity == 2 || severity == 4) {
      type = "warning";
   } else if (severity == 3 || severity == 5 || severity == 6) {
      type = "error";
   } else if (severity > 8) {
      Log_Message("VMDB: a message of severity %d is posted as information.\n", severity);
   }
   VmdbError rc = SetEventValue(ctx, n, "type", type);
   if (rc >= 0) {
      rc = SetEventValue(ctx, n, "choiceType", "ok");
   }
   if (rc >= 0) {
      rc = SetEventInt(ctx, n, "cancelChoice", 0);
   }
   return rc;
}

VmdbError
VmVmdb_SetHintChoices(VmdbCtx *ctx, uint64_t n, bool cancellable)
{
   VmdbError rc = SetEventValue(ctx, n, "type", cancellable ? "hintQuestion" : "hint");
   if (rc >= 0) {
      rc = SetEventValue(ctx, n, "choiceType", cancellable ? "okCancel" : "ok");
   }
   if (rc >= 0) {
      rc = SetEventInt(ctx, n, "cancelChoice", cancellable ? 1 : 0);
   }
   return rc;
}

VmdbError
VmVmdb_SetQuestionChoices(VmdbCtx *ctx, uint64_t n, const char *const *labels, int defaultButton)
{
   VmdbError rc = SetEventValue(ctx, n, "type", "question");
   int count = 0;
   while (labels != nullptr && labels[count] != nullptr) {
      count++;
   }
   /* At most the first three labels decide the button set. */
   const char *a = count > 0 ? labels[0] : "";
   const char *b = count > 1 ? labels[1] : "";
   const char *choiceType = "custom";
   int cancelChoice = -1;
   if (count == 2 && LabelIs(a, "Yes") && LabelIs(b, "No")) {
      choiceType = "yesNo";
      cancelChoice = 1;
   } else if (count == 2 && LabelIs(a, "OK") && LabelIs(b, "Cancel")) {
      choiceType = "okCancel";
      cancelChoice = 1;
   } else if (count == 2 && LabelIs(a, "Retry") && LabelIs(b, "Cancel")) {
      choiceType = "retryCancel";
      cancelChoice = 1;
   } else if (count == 2 && LabelIs(a, "Retry") && LabelIs(b, "Abort")) {
      choiceType = "retryAbort";
   } else if (count == 1 && LabelIs(a, "OK")) {
      choiceType = "ok";
      cancelChoice = 0;
   }
   if (rc >= 0) {
      rc = SetEventValue(ctx, n, "choiceType", choiceType);
   }
   if (rc >= 0 && strcmp(choiceType, "custom") == 0) {
      for (int i = 0; i < count && rc >= 0; i++) {
         if (LabelIs(labels[i], "Cancel")) {
            cancelChoice = i;
            continue;
         }
         char rel[VMDB_PATH_SIZE];
         char index[32];
         Vmdb_FormatIndex(index, sizeof index, (uint64_t)i);
         snprintf(rel, sizeof rel, "choiceType/custom/choice/#%s/id", index);
         rc = SetEventInt(ctx, n, rel, i);
         if (rc >= 0) {
            snprintf(rel, sizeof rel, "choiceType/custom/choice/#%s/text", index);
            rc = SetEventValue(ctx, n, rel, SkipMarker(labels[i]));
         }
      }
   }
   if (rc >= 0) {
      rc = SetEventInt(ctx, n, "defaultChoice", defaultButton < 0 ? 0 : defaultButton);
   }
   if (rc >= 0 && cancelChoice >= 0) {
      rc = SetEventInt(ctx, n, "cancelChoice", cancelChoice);
   }
   return rc;
}

/* The kind of event n with its button set. */
VmdbError
SetEventKind(VmdbCtx *ctx, uint64_t n, VmVmdbMsgKind kind, int severity, bool cancellable,
             const char *const *labels, int defaultButton)
{
   return kind == MSG_KIND_POST   ? VmVmdb_SetPostType(ctx, n, severity)
          : kind == MSG_KIND_HINT ? VmVmdb_SetHintChoices(ctx, n, cancellable)
                                  : VmVmdb_SetQuestionChoices(ctx, n, labels, defaultButton);
}

/*
 * Answers event n inside the VM process: posts and plain hints with their
 * cancel button; questions, cancellable hints and errors of a request from
 * the request's prepared answers, or with the cancel button after failing
 * the request.
 */
VmdbError
VmVmdb_AutoAnswerMsg(VmdbCtx *ctx, uint64_t n, bool *failRequest, int *chosen = nullptr)
{
   char path[VMDB_PATH_SIZE];
   char id[256] = "";
   char type[32] = "";
   char op[VMDB_PATH_SIZE] = "";
   int32_t cancelChoice = -1;
   EventPath(path, sizeof path, n, "id");
   (void)Vmdb_Get(ctx, path, id, sizeof id);
   EventPath(path, sizeof path, n, "type");
   (void)Vmdb_Get(ctx, path, type, sizeof type);
   EventPath(path, sizeof path, n, "op");
   (void)Vmdb_Get(ctx, path, op, sizeof op);
   EventPath(path, sizeof path, n, "cancelChoice");
   (void)Vmdb_GetInt(ctx, path, &cancelChoice);
   int answer = cancelChoice;
   bool needsAnswer = strcmp(type, "question") == 0 || strcmp(type, "hintQuestion") == 0 ||
                      (strcmp(type, "error") == 0 && op[0] != '\0');
   if (!needsAnswer) {
      Log_Warning("VMDB: message \"%s\" answered by the VM process.\n", id);
   } else {
      bool found = false;
      if (op[0] != '\0') {
         char answers[VMDB_PATH_SIZE * 2];
         snprintf(answers, sizeof answers, "%sanswers/#", op);
         char element[VMDB_PATH_SIZE];
         VmdbError rc = Vmdb_GetNextSibling(ctx, answers, element);
         while (rc == VMDB_S_OK && !found) {
            char rel[VMDB_PATH_SIZE * 2];
            char answerId[256] = "";
            snprintf(rel, sizeof rel, "%s%sid", element, TextUtil_EndsWith(element, "/") ? "" : "/");
            (void)Vmdb_Get(ctx, rel, answerId, sizeof answerId);
            if (strcmp(answerId, id) == 0) {
               int32_t choice = -1;
               snprintf(rel, sizeof rel, "%s%schoice", element, TextUtil_EndsWith(element, "/") ? "" : "/");
               if (Vmdb_GetInt(ctx, rel, &choice) >= 0) {
                  answer = choice;
                  found = true;
               }
            }
            rc = Vmdb_GetNextSibling(ctx, element, element);
         }
      }
      if (!found && op[0] != '\0') {
         /* The request asked for no such answer: it fails, naming this message. */
         char rel[VMDB_PATH_SIZE * 2];
         snprintf(rel, sizeof rel, "%sstatus", op);
         VmdbError rc = Vmdb_Set(ctx, rel, "error");
         snprintf(rel, sizeof rel, "%sstatus/error/id", op);
         if (rc >= 0) {
            rc = Vmdb_Set(ctx, rel, id);
         }
         if (rc >= 0) {
            char event[VMDB_PATH_SIZE];
            char abs[VMDB_PATH_SIZE];
            EventPath(event, sizeof event, n, "");
            rc = Vmdb_GetAbsPath(ctx, event, abs);
            snprintf(rel, sizeof rel, "%sstatus/error/event", op);
            if (rc >= 0) {
               rc = Vmdb_Set(ctx, rel, abs);
            }
         }
         if (rc < 0) {
            return rc;
         }
         *failRequest = true;
      }
   }
   if (chosen != nullptr) {
      *chosen = answer;
   }
   EventPath(path, sizeof path, n, "revoked");
   VmdbError rc = Vmdb_SetBool(ctx, path, true);
   if (rc >= 0) {
      EventPath(path, sizeof path, n, "input/choice");
      char text[16];
      snprintf(text, sizeof text, "%d", answer);
      rc = Vmdb_Set(ctx, path, text);
   }
   return rc;
}

/* How long one wait for a host's answer runs before it looks for an attached user interface. */
const int32_t kAnswerSliceMs = 250;

/*
 * Answers event n, which nobody attached can answer, with its default
 * button (a question) or its cancel button (a post or hint); the answer
 * is marked as the VM process's own.
 */
VmdbError
AnswerUnattended(VmdbCtx *ctx, uint64_t n, VmVmdbMsgKind kind, int32_t waitedMs)
{
   char path[VMDB_PATH_SIZE];
   char id[256] = "";
   int32_t choice = 0;
   EventPath(path, sizeof path, n, "id");
   (void)Vmdb_Get(ctx, path, id, sizeof id);
   EventPath(path, sizeof path, n,
             kind == MSG_KIND_QUESTION ? "defaultChoice" : "cancelChoice");
   (void)Vmdb_GetInt(ctx, path, &choice);
   Log_Warning("VMDB: message \"%s\" answered with choice %d by the VM process: no user "
               "interface was attached to answer it for %d ms.\n",
               id, choice, waitedMs);
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      EventPath(path, sizeof path, n, "revoked");
      rc = Vmdb_SetBool(ctx, path, true);
      if (rc >= 0) {
         EventPath(path, sizeof path, n, "input/choice");
         char text[16];
         snprintf(text, sizeof text, "%d", choice);
         rc = Vmdb_Set(ctx, path, text);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   return rc;
}

/*
 * Waits until event n is answered: while a user interface is attached
 * without a limit, else at most the unattended bound, after which the
 * event is answered here.
 */
VmdbError
WaitForAnswer(VmdbCtx *ctx, uint64_t n, VmVmdbMsgKind kind)
{
   char path[VMDB_PATH_SIZE];
   EventPath(path, sizeof path, n, "input/choice");
   int32_t boundMs = 0;   /* read once a slice has passed without a user interface */
   int64_t unattendedSinceUs = -1;
   for (;;) {
      VmdbError rc = Vmdb_WaitForValue(ctx, path, "", false, kAnswerSliceMs);
      if (rc != VMDB_S_FALSE) {
         return rc;
      }
      if (VmVmdb_CountEntries(nullptr) > 0) {
         unattendedSinceUs = -1;
         continue;
      }
      int64_t now = PlatClock_MonotonicUs();
      if (unattendedSinceUs < 0) {
         unattendedSinceUs = now - int64_t{kAnswerSliceMs} * 1000;
         boundMs = Config_GetLong(VMVMDB_UNATTENDED_ANSWER_DEFAULT_MS, "%s",
                                  VMVMDB_SETTING_UNATTENDED_ANSWER_MS);
      }
      int64_t waitedMs = (now - unattendedSinceUs) / 1000;
      if (waitedMs >= boundMs) {
         return AnswerUnattended(ctx, n, kind, (int32_t)waitedMs);
      }
   }
}

/* Posts, hints and questions: the event, its answer here or a wait for the host's. */
void
PublishAndWait(const char *op, VmVmdbMsgKind kind, int severity, bool cancellable,
               const char *const *labels, int defaultButton, const char *msgId,
               const char *text, int *answer)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   bool hostAnswers = VmVmdb_GetPendingRequest() == nullptr &&
                      VmVmdb_GetConnectParams()->hostHandlesMessages == 0;
   uint64_t n = 0;
   bool failRequest = false;
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = VmVmdb_NewMsgEvent(ctx, text, msgId, kind == MSG_KIND_POST ? 0 : -1, &n);
      if (rc >= 0) {
         rc = SetEventKind(ctx, n, kind, severity, cancellable, labels, defaultButton);
      }
      if (rc >= 0 && kind == MSG_KIND_QUESTION) {
         char path[VMDB_PATH_SIZE];
         EventPath(path, sizeof path, n, "cancelChoice");
         if (Vmdb_IsUnset(ctx, path) == 1) {
            hostAnswers = true;   /* no cancel button: only the user can answer */
         }
      }
      if (rc >= 0) {
         char path[VMDB_PATH_SIZE];
         EventPath(path, sizeof path, n, "prompt");
         rc = Vmdb_SetBool(ctx, path, hostAnswers);
      }
      if (rc >= 0 && !hostAnswers) {
         rc = VmVmdb_AutoAnswerMsg(ctx, n, &failRequest);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc >= 0 && failRequest) {
      (void)VmVmdb_FinishRequest(VmVmdb_GetPendingRequest(), VMDB_E_FAIL, false);
   }
   if (rc >= 0) {
      char path[VMDB_PATH_SIZE];
      EventPath(path, sizeof path, n, "input/choice");
      rc = WaitForAnswer(ctx, n, kind);
      if (rc >= 0 && answer != nullptr) {
         int32_t value = 0;
         rc = Vmdb_GetInt(ctx, path, &value);
         if (rc >= 0) {
            *answer = value;
         }
      }
   }
   if (rc < 0) {
      LogFailure(op, rc);
   }
   Vmdb_FreeCtx(ctx);
}

}  // namespace

void
VmVmdb_PostMsg(int severity, const char *msgId, const char *text)
{
   PublishAndWait("VmVmdb_PostMsg", MSG_KIND_POST, severity, false, nullptr, -1, msgId, text,
                  nullptr);
   /* The text of an error posted during a request is the request's error. */
   if (VmVmdb_GetPendingRequest() != nullptr && severity != 0 && severity != 1) {
      VmVmdb_SetPendingErrorText(text);
   }
}

void
VmVmdb_ShowHint(bool cancellable, const char *msgId, const char *text, int *answer)
{
   PublishAndWait("VmVmdb_ShowHint", MSG_KIND_HINT, 0, cancellable, nullptr, -1, msgId, text,
                  answer);
}

void
VmVmdb_AskQuestion(const char *const *labels, int defaultButton, const char *msgId,
                   const char *text, int *answer)
{
   PublishAndWait("VmVmdb_AskQuestion", MSG_KIND_QUESTION, 0, false, labels, defaultButton,
                  msgId, text, answer);
}

namespace {

/*
 * The oldest kept event whose "seq" is number and, with unanswered, whose
 * "input/choice" is unset (inside the caller's transaction): true with its
 * event number in *n.
 */
bool
FindMsgEvent(VmdbCtx *ctx, int32_t number, bool unanswered, uint64_t *n)
{
   for (uint64_t i = vmVmdbMsg.oldest; i <= vmVmdbMsg.next; i++) {
      char path[VMDB_PATH_SIZE];
      int32_t seq = 0;
      EventPath(path, sizeof path, i, "seq");
      /* A number without an event (its "seq" unset) reads the schema default: no match. */
      if (Vmdb_Exists(ctx, path) != VMDB_S_OK || Vmdb_GetInt(ctx, path, &seq) < 0 ||
          seq != number) {
         continue;
      }
      EventPath(path, sizeof path, i, "input/choice");
      if (!unanswered || Vmdb_IsUnset(ctx, path) == 1) {
         *n = i;
         return true;
      }
   }
   return false;
}

/* Runs step in one transaction of a context of its own; its failures are logged under op. */
template <typename Step>
void
InTransaction(const char *op, Step step)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = step(ctx);
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc < 0) {
      LogFailure(op, rc);
   }
   Vmdb_FreeCtx(ctx);
}

/*
 * Runs mark on the event of number in one transaction; its failures are
 * logged under op. An unknown number changes nothing.
 */
template <typename Mark>
void
MarkMsgEvent(const char *op, int32_t number, bool unanswered, Mark mark)
{
   InTransaction(op, [&](VmdbCtx *ctx) -> VmdbError {
      uint64_t n = 0;
      return FindMsgEvent(ctx, number, unanswered, &n) ? mark(ctx, n) : VMDB_S_OK;
   });
}

}  // namespace

void
VmVmdb_AnswerMsgEvent(int32_t number, int answer)
{
   MarkMsgEvent("VmVmdb_AnswerMsgEvent", number, true, [&](VmdbCtx *ctx, uint64_t n) -> VmdbError {
      VmdbError rc = SetEventValue(ctx, n, "revoked", "1");
      return rc < 0 ? rc : SetEventInt(ctx, n, "input/choice", answer);
   });
}

bool
VmVmdb_AnswerForRequest(int32_t number, int *answer)
{
   const char *pending = VmVmdb_GetPendingRequest();
   if (pending == nullptr) {
      return false;
   }
   char request[VMDB_PATH_SIZE];
   Str_CopyBounded(request, pending, sizeof request);
   bool failRequest = false;
   MarkMsgEvent("VmVmdb_AnswerForRequest", number, true,
                [&](VmdbCtx *ctx, uint64_t n) { return VmVmdb_AutoAnswerMsg(ctx, n, &failRequest, answer); });
   if (failRequest) {
      (void)VmVmdb_FinishRequest(request, VMDB_E_FAIL, false);
   }
   return true;
}

void
VmVmdb_PublishAnswered(int32_t number, const char *event)
{
   if (event == nullptr) {
      MarkMsgEvent("VmVmdb_PublishAnswered", number, false,
                   [&](VmdbCtx *ctx, uint64_t n) -> VmdbError {
                      char path[VMDB_PATH_SIZE];
                      EventPath(path, sizeof path, n, "revoked");
                      bool changed = false;
                      return Vmdb_SetIfChanged(ctx, path, "1", &changed);
                   });
      return;
   }
   /* The event answered, while it is there: a mark never makes an event of a trimmed one. */
   static const char kRevoked[] = "revoked";
   char path[VMDB_PATH_SIZE];
   if (strnlen(event, sizeof path) + sizeof kRevoked >= sizeof path) {
      return;   /* no event has such a path */
   }
   VmVmdb_ElementPath(path, sizeof path, event, kRevoked);
   InTransaction("VmVmdb_PublishAnswered", [&](VmdbCtx *ctx) -> VmdbError {
      bool changed = false;
      return Vmdb_Exists(ctx, event) == VMDB_S_OK ? Vmdb_SetIfChanged(ctx, path, "1", &changed)
                                                 : VMDB_S_OK;
   });
}

/*
 *----------------------------------------------------------------------
 * The user interfaces that answer messages ("qor/uiClients/#N/")
 *----------------------------------------------------------------------
 */

namespace {

const char kUiClients[] = "qor/uiClients/#";

/* Runs fn on each registration element; stops at fn's failure. */
template <typename Fn>
VmdbError
ForEachUiClient(VmdbCtx *ctx, Fn fn)
{
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(ctx, kUiClients, element);
   while (rc == VMDB_S_OK) {
      char next[VMDB_PATH_SIZE];
      VmdbError more = Vmdb_GetNextSibling(ctx, element, next);
      rc = fn(element);
      if (rc < 0) {
         return rc;
      }
      Str_CopyBounded(element, next, sizeof element);
      rc = more;
   }
   return rc < 0 && rc != VMDB_E_NOT_FOUND ? rc : VMDB_S_OK;
}

}  // namespace

int
VmVmdb_CountUiClients(void)
{
   if (VmVmdb_CountEntries(nullptr) == 0) {
      return 0;   /* nobody is connected to answer */
   }
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return 0;
   }
   int32_t count = 0;
   VmdbError rc = Vmdb_CountArrayEntries(ctx, kUiClients, &count);
   if (rc < 0) {
      count = 0;
      LogFailure("VmVmdb_CountUiClients", rc);
   }
   Vmdb_FreeCtx(ctx);
   return count;
}

void
VmVmdb_ClearUiClients(void)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = ForEachUiClient(ctx, [&](const char *element) { return Vmdb_Unset(ctx, element); });
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc < 0) {
      LogFailure("VmVmdb_ClearUiClients", rc);
   }
   Vmdb_FreeCtx(ctx);
}

bool
VmVmdb_ReportProgress(const char *msgId, const char *text, int percentage, bool cancellable)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return false;
   }
   const char *pending = VmVmdb_GetPendingRequest();
   char request[VMDB_PATH_SIZE] = "";
   if (pending != nullptr) {
      Str_CopyBounded(request, pending, sizeof request);
   }
   char rel[VMDB_PATH_SIZE * 2];
   bool cancelled = false;
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0 && percentage == -1) {
      rc = Vmdb_Set(ctx, kProgress, kProgressStart);
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, "status/busy/text", text != nullptr ? text : "");
      }
      if (rc >= 0) {
         rc = request[0] != '\0' ? Vmdb_Set(ctx, "status/busy/op", request)
                                 : Vmdb_Unset(ctx, "status/busy/op");
      }
      if (rc >= 0) {
         rc = Vmdb_SetBool(ctx, "status/busy/allowCancel", cancellable);
      }
      if (rc >= 0 && request[0] != '\0') {
         snprintf(rel, sizeof rel, "%sallowCancel", request);
         rc = Vmdb_SetBool(ctx, rel, cancellable);
         if (rc >= 0) {
            snprintf(rel, sizeof rel, "%sstatus", request);
            rc = Vmdb_Set(ctx, rel, "progress");
         }
      }
   } else if (rc >= 0 && percentage == 101) {
      rc = Vmdb_Set(ctx, kProgress, kProgressFinished);
   } else if (rc >= 0) {
      bool allow = false;
      bool cancel = false;
      (void)Vmdb_GetBool(ctx, "status/busy/allowCancel", &allow);
      (void)Vmdb_GetBool(ctx, "status/busy/cancel", &cancel);
      if (allow && !cancel && request[0] != '\0') {
         snprintf(rel, sizeof rel, "%scancel", request);
         (void)Vmdb_GetBool(ctx, rel, &cancel);
      }
      if (allow && cancel) {
         rc = Vmdb_Set(ctx, kProgress, kProgressFinished);
         if (rc >= 0 && request[0] != '\0') {
            snprintf(rel, sizeof rel, "%scancel", request);
            rc = Vmdb_SetBool(ctx, rel, true);
         }
         cancelled = true;
      } else {
         bool changed = false;
         rc = Vmdb_SetIntIfChanged(ctx, "status/busy/progress", percentage, &changed);
         if (rc >= 0 && (msgId != nullptr || text != nullptr)) {
            rc = Vmdb_SetIfChanged(ctx, "status/busy/text", text != nullptr ? text : "",
                                   &changed);
         }
         if (rc >= 0 && request[0] != '\0') {
            snprintf(rel, sizeof rel, "%sstatus/progress", request);
            rc = Vmdb_SetIntIfChanged(ctx, rel, percentage, &changed);
         }
      }
   }
   if (rc >= 0) {
      rc = Vmdb_EndTransaction(ctx, true);
   } else {
      (void)Vmdb_EndTransaction(ctx, false);
   }
   if (rc < 0) {
      LogFailure("VmVmdb_ReportProgress", rc);
   }
   Vmdb_FreeCtx(ctx);
   if (cancelled && request[0] != '\0') {
      (void)VmVmdb_FinishRequest(request, VMDB_E_CANCELED, false);
   }
   /* Let the change reach the peers before the caller goes on. */
   for (int i = 0; i < 20; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   return cancelled;
}

void
VmVmdb_SetStatusText(const char *text, int number)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   VmdbError rc = SetEventValue(ctx, (uint64_t)(kStatusBase - number), "text",
                                text != nullptr ? text : "");
   if (rc < 0) {
      LogFailure("VmVmdb_SetStatusText", rc);
   }
   Vmdb_FreeCtx(ctx);
}

void
VmVmdb_ClearStatusText(int number)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   EventPath(path, sizeof path, (uint64_t)(kStatusBase - number), "");
   VmdbError rc = Vmdb_Unset(ctx, path);
   if (rc < 0) {
      LogFailure("VmVmdb_ClearStatusText", rc);
   }
   Vmdb_FreeCtx(ctx);
}

void
VmVmdb_GetMsgCounters(uint64_t *next, uint64_t *oldest)
{
   *next = vmVmdbMsg.next;
   *oldest = vmVmdbMsg.oldest;
}

void
VmVmdb_PublishQueuedMsg(int kind, int severityOrDefault, const char *msgId, const char *text,
                        const char *const *labels, int32_t number)
{
   if (kind < MSG_KIND_POST || kind > MSG_KIND_QUESTION) {
      Log_Message("VMDB: VmVmdb_PublishQueuedMsg: message kind %d.\n", kind);
      return;
   }
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   VmVmdbMsgKind k = static_cast<VmVmdbMsgKind>(kind);
   uint64_t n = 0;
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = VmVmdb_NewMsgEvent(ctx, text, msgId, number, &n);
      if (rc >= 0) {
         rc = SetEventKind(ctx, n, k, severityOrDefault, severityOrDefault == MSG_HINT_OKCANCEL,
                           labels, severityOrDefault);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc < 0) {
      LogFailure("VmVmdb_PublishQueuedMsg", rc);
   } else if (k == MSG_KIND_POST && VmVmdb_GetPendingRequest() != nullptr) {
      VmVmdb_SetPendingErrorText(text);
   }
   Vmdb_FreeCtx(ctx);
}

/*
 *----------------------------------------------------------------------
 * Progress records made on demand
 *----------------------------------------------------------------------
 */

char *
VmVmdb_ProgressStart(const char *msgId, const char *text, bool cancellable)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return nullptr;
   }
   char element[VMDB_PATH_SIZE] = "";
   char path[VMDB_PATH_SIZE * 2];
   VmdbError rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = Vmdb_NewArrayIndex(ctx, kJobs, element);
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, element, "id");
         rc = Vmdb_Set(ctx, path, msgId != nullptr ? msgId : "");
      }
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, element, "text");
         rc = Vmdb_Set(ctx, path, text != nullptr ? text : "");
      }
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, element, "allowCancel");
         rc = Vmdb_SetBool(ctx, path, cancellable);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   char abs[VMDB_PATH_SIZE] = "";
   if (rc >= 0) {
      rc = Vmdb_GetAbsPath(ctx, element, abs);
   }
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      LogFailure("VmVmdb_ProgressStart", rc);
      return nullptr;
   }
   return Str_FormatAllocOrDie(nullptr, "%s", abs);
}

bool
VmVmdb_ProgressUpdate(const char *record, const char *msgId, const char *text, bool cancellable,
                      int percentage)
{
   if (record == nullptr) {
      return false;
   }
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtxAtPath(nullptr, nullptr, record, &ctx) < 0) {
      return false;
   }
   bool changed = false;
   bool cancel = false;
   VmdbError rc = VMDB_S_OK;
   if (msgId != nullptr || text != nullptr) {
      rc = Vmdb_SetIfChanged(ctx, "id", msgId != nullptr ? msgId : "", &changed);
      if (rc >= 0) {
         rc = Vmdb_SetIfChanged(ctx, "text", text != nullptr ? text : "", &changed);
      }
   }
   if (rc >= 0) {
      rc = Vmdb_SetIntIfChanged(ctx, "progress", percentage, &changed);
   }
   if (rc >= 0) {
      rc = Vmdb_SetIfChanged(ctx, "allowCancel", cancellable ? "1" : "0", &changed);
   }
   if (rc >= 0 && cancellable) {
      rc = Vmdb_GetBool(ctx, "cancel", &cancel);
   }
   if (rc < 0) {
      LogFailure("VmVmdb_ProgressUpdate", rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc >= 0 && cancel;
}

void
VmVmdb_ProgressEnd(char *record)
{
   if (record == nullptr) {
      return;
   }
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
      VmdbError rc = Vmdb_Unset(ctx, record);
      if (rc < 0) {
         LogFailure("VmVmdb_ProgressEnd", rc);
      }
      Vmdb_FreeCtx(ctx);
   }
   free(record);
}
