/*
 * uiMsg.cpp --
 *
 *    User messages through VMDB (see uiMsg.h): the handlers installed into
 *    the message layer, the pending records and their wait in the poll
 *    loop, and the answers read from the events' "input/choice" nodes.
 */
#include "qor/vmdbReq/uiMsg.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "qor/rux/ruxServerDispatch.h"
#include "qor/qorRunState.h"
#include "qor/ui/uiLocal.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* One poll step of a wait, at most (an answer arriving wakes it sooner). */
constexpr int64_t kStepUs = 100000;
/*
 * The answer node of every event (the only changes below the events that
 * matter here), its path within an event, and the event's id node.
 */
constexpr char kAnswers[] = "msg/event/#/input/choice";
constexpr char kChoice[] = "input/choice";
constexpr char kSeq[] = "seq";
/* The error word of every connection record. */
constexpr char kConnections[] = "/db/connection/#/lastError";
/* The progress handles the message layer's slots 4 to 6 pass around. */
constexpr int kProgressHandles = 8;

UiMsgPending *gPending[UIMSG_MAX_PENDING];
int gCount;
uint32_t gNextId;
bool gWaiting;
VmdbCtx *gCtx;
char *gProgress[kProgressHandles];

/* The messages' text as the user sees it. */
std::string
TextOf(const MsgNode *messages)
{
   if (messages == nullptr) {
      return "";
   }
   ByteBuf buf;
   ByteBuf_Init(&buf);
   Msg_AppendListText(messages, &buf);
   std::string text = buf.storage != nullptr ? buf.storage : "";
   ByteBuf_Destroy(&buf);
   return text;
}

/* The id of the message shown: the list's last, after the messages appended to explain it. */
const char *
IdOf(const MsgNode *messages)
{
   const MsgNode *last = messages;
   while (last != nullptr && last->next != nullptr) {
      last = last->next;
   }
   return last != nullptr && last->id != nullptr ? last->id : "";
}

int32_t
NextId(void)
{
   return (int32_t)(gNextId++ & 0x7FFFFFFF);
}

/* A user interface is registered to answer messages, over a connection that is still there. */
bool
ClientRegistered(void)
{
   return VmVmdb_CountUiClients() > 0;
}

void
Publish(int32_t kind, int32_t detail, const MsgNode *messages, const char *const *buttons,
        int32_t id)
{
   VmVmdb_PublishQueuedMsg(kind, detail, IdOf(messages), TextOf(messages).c_str(), buttons, id);
}

/*
 * A message that is not waited for: published and answered here at once
 * (for a pending request as its peer prepared, else with its OK button),
 * so that the user interfaces take it down and the event can be trimmed
 * like any answered one.
 */
void
PublishWithoutWait(int32_t kind, int32_t detail, const MsgNode *messages)
{
   int32_t id = NextId();
   Publish(kind, detail, messages, nullptr, id);
   int answer = 0;
   if (!VmVmdb_AnswerForRequest(id, &answer)) {
      VmVmdb_AnswerMsgEvent(id, 0);
   }
}

/* Takes a record that is answered out of the pending table. */
void
Drop(const UiMsgPending *p)
{
   int kept = 0;
   for (int i = 0; i < gCount; i++) {
      if (gPending[i] != p) {
         gPending[kept++] = gPending[i];
      }
   }
   gCount = kept;
}

/*
 * Runs the poll loop until no record is pending, no client is left to
 * answer (the last one unregistered or its connection went), or the
 * machine powered off meanwhile: the records left keep their preset
 * answers.
 */
void
UiMsg_WaitAll(void)
{
   bool outer = !gWaiting;
   gWaiting = true;
   bool poweredOn = Main_IsPoweredOn();
   while (gCount > 0) {
      Poll_LoopOnce(POLL_CS_MAIN, kStepUs, nullptr);
      if (!ClientRegistered()) {
         Log_Warning("UIMSG: no client is left to answer %d message(s).\n", gCount);
         gCount = 0;
         break;
      }
      if (poweredOn && !Main_IsPoweredOn()) {
         Log_Warning("UIMSG: the machine powered off; %d message(s) keep their preset "
                     "answers.\n", gCount);
         gCount = 0;
         break;
      }
      int kept = 0;
      for (int i = 0; i < gCount; i++) {
         if (gPending[i]->pending) {
            gPending[kept++] = gPending[i];
         }
      }
      gCount = kept;
   }
   if (outer) {
      gWaiting = false;
   }
}

/* A change of events' answer nodes: an answer written into an event's choice node. */
void
VmdbReq_OnQuestionAnswered(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->path == nullptr || c->value == nullptr ||
          c->value[0] == '\0') {
         continue;
      }
      std::string path = c->path;
      if (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      size_t at = path.size() >= sizeof kChoice - 1 ? path.size() - (sizeof kChoice - 1)
                                                      : std::string::npos;
      if (at == std::string::npos || path.compare(at, std::string::npos, kChoice) != 0) {
         continue;
      }
      path.resize(at);   /* the event's element */
      int32_t seq = -1;
      if (Vmdb_GetInt(gCtx, (path + kSeq).c_str(), &seq) < 0 || seq < 0) {
         continue;
      }
      (void)UiMsg_Answer(seq, (int32_t)strtol(c->value, nullptr, 10), 0, path.c_str());
   }
}

/*
 * A connection record changed: a connection that went away (its record
 * unset, or an error in its "lastError") may have carried a registered
 * user interface, which cannot be told apart, so every registration goes
 * and the clients still connected register again.
 */
void
OnConnectionChange(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_UNSET ||
          (c->op == VMDB_OP_SET && c->value != nullptr && strtol(c->value, nullptr, 10) < 0)) {
         Log_Message("UIMSG: a connection went; the user interfaces register again.\n");
         VmVmdb_ClearUiClients();
         return;
      }
   }
}

}  // namespace

bool
UiMsg_Install(void)
{
   if (gCount == 0) {   /* a later installation keeps the ids of the records waiting */
      gNextId = (uint32_t)(((uint64_t)PlatClock_MonotonicUs() / 100000) % 0x40000000);
   }
   if (Config_GetBool(false, "%s", UIMSG_SETTING_DISABLE) ||
       Config_GetBool(false, "%s", UIMSG_SETTING_AUTOMATION)) {
      return true;
   }
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.post = nullptr;
   cb.question = nullptr;
   cb.progress = nullptr;
   cb.hint = nullptr;
   cb.progressValue = UiMsg_OnProgressStart;
   cb.progressExtended = UiMsg_OnProgressSet;
   cb.progressCall = UiMsg_OnProgressEnd;
   cb.postHook = UiMsg_OnPost;
   cb.questionHook = UiMsg_OnQuestion;
   cb.progressHook = UiMsg_OnProgress;
   cb.hintHook = UiMsg_OnHint;
   Msg_SetHandlers(&cb);
   if (gCtx == nullptr) {
      VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &gCtx);
      if (rc >= 0) {
         rc = Vmdb_AddPathCallback(gCtx, kAnswers, VMDB_CB_COLLECT,
                                   reinterpret_cast<void *>(
                                      static_cast<VmVmdbPathFn>(VmdbReq_OnQuestionAnswered)));
      }
      if (rc >= 0) {
         rc = Vmdb_AddPathCallback(gCtx, kConnections, VMDB_CB_COLLECT,
                                   reinterpret_cast<void *>(
                                      static_cast<VmVmdbPathFn>(OnConnectionChange)));
      }
      if (rc < 0) {
         Log_Warning("UIMSG: answers cannot be heard: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      } else {
         /* The records of dead connections are unset through this context too. */
         (void)VmdbReq_RegisterSecondary(gCtx);
      }
   }
   return true;
}

void
UiMsg_Uninstall(void)
{
   if (gCtx != nullptr) {
      Vmdb_FreeCtx(gCtx);
      gCtx = nullptr;
   }
}

UiMsgPending *
UiMsg_Answer(int32_t id, int32_t answer, int32_t extra, const char *event)
{
   VmVmdb_PublishAnswered(id, event);
   for (int i = 0; i < gCount; i++) {
      UiMsgPending *p = gPending[i];
      if (p->id == id) {
         p->answer = answer;
         p->extra = extra;
         p->pending = 0;
         return p;
      }
   }
   return nullptr;
}

void
UiMsg_AskAndWait(int32_t kind, int32_t detail, const MsgNode *messages,
                 const char *const *buttons, int32_t buttonCount, int32_t *answer,
                 int32_t *extra)
{
   if (gCount >= UIMSG_MAX_PENDING) {
      /* Nested waits beyond the table: not waited for, the preset answer stands. */
      Log_Warning("UIMSG: %d messages wait already; \"%s\" keeps its preset answer.\n", gCount,
                  TextOf(messages).c_str());
      return;
   }
   RuxServer_EnterBusy(true);
   UiMsgPending *p = static_cast<UiMsgPending *>(calloc(1, sizeof(UiMsgPending)));
   if (p == nullptr) {
      Log_Warning("UIMSG: no memory to wait for a message.\n");
      RuxServer_LeaveBusy(true);
      return;
   }
   p->kind = kind;
   p->detail = detail;
   p->messages = messages;
   p->buttons = buttons;
   p->buttonCount = buttonCount;
   p->id = NextId();
   p->pending = 1;
   p->answer = answer != nullptr ? *answer : 0;
   p->extra = extra != nullptr ? *extra : 0;
   gPending[gCount++] = p;
   Publish(kind, detail, messages, buttons, p->id);
   int prepared = p->answer;
   if (VmVmdb_AnswerForRequest(p->id, &prepared)) {
      /* A message of a pending request is its peer's to answer, at once. */
      p->answer = prepared;
      p->pending = 0;
      Drop(p);
   } else {
      UiMsg_WaitAll();
   }
   if (p->pending) {
      /* Nobody answered: the preset answer stands, and is the event's. */
      VmVmdb_AnswerMsgEvent(p->id, p->answer);
   }
   if (answer != nullptr) {
      *answer = p->answer;
   }
   if (extra != nullptr) {
      *extra = p->extra;
   }
   RuxServer_LeaveBusy(true);
   free(p);
}

int
UiMsg_PendingCount(void)
{
   return gCount;
}

int32_t
UiMsg_PeekNextId(void)
{
   return (int32_t)(gNextId & 0x7FFFFFFF);
}

void
UiMsg_OnPost(int severity, const MsgNode *messages)
{
   UiLocal_SetBusy(true);
   if (UiLocal_IsActive()) {
      Log_Message("UIMSG: a message for the local user interface: %s\n", TextOf(messages).c_str());
   } else if (ClientRegistered() && Main_CanWait()) {
      UiMsg_AskAndWait(UIMSG_KIND_POST, severity, messages, nullptr, 0, nullptr, nullptr);
   } else {
      Log_Warning("UIMSG: %s\n", TextOf(messages).c_str());
      PublishWithoutWait(UIMSG_KIND_POST, severity, messages);
   }
   UiLocal_SetBusy(false);
}

int
UiMsg_OnQuestion(const char *const *buttons, int defaultAnswer, const MsgNode *messages)
{
   UiLocal_SetBusy(true);
   int32_t answer = defaultAnswer;
   if (UiLocal_IsActive()) {
      Log_Message("UIMSG: a question for the local user interface: %s\n",
                  TextOf(messages).c_str());
   } else {
      if (!ClientRegistered() || !Main_CanWait()) {
         Log_Warning("UIMSG: nobody answers \"%s\"; its default answer stands.\n",
                     TextOf(messages).c_str());
      }
      int32_t count = 0;
      while (buttons != nullptr && buttons[count] != nullptr) {
         count++;
      }
      UiMsg_AskAndWait(UIMSG_KIND_QUESTION, defaultAnswer, messages, buttons, count, &answer,
                       nullptr);
   }
   UiLocal_SetBusy(false);
   return answer;
}

int
UiMsg_OnHint(int argument, const MsgNode *messages)
{
   UiLocal_SetBusy(true);
   int32_t answer = UIMSG_HINT_ANSWER;
   if (UiLocal_IsActive()) {
      Log_Message("UIMSG: a hint for the local user interface: %s\n", TextOf(messages).c_str());
   } else if (argument != 0 || (ClientRegistered() && Main_CanWait())) {
      UiMsg_AskAndWait(UIMSG_KIND_HINT, argument, messages, nullptr, 0, &answer, nullptr);
   } else {
      Log_Warning("UIMSG: %s\n", TextOf(messages).c_str());
      PublishWithoutWait(UIMSG_KIND_HINT, argument, messages);
   }
   UiLocal_SetBusy(false);
   return answer;
}

int
UiMsg_OnProgress(const MsgNode *messages, int percentage, bool cancellable)
{
   std::string text = TextOf(messages);
   Log_Message("UIMSG: progress %d%%: %s\n", percentage, text.c_str());
   if (ClientRegistered() || percentage == -1 || percentage == 101) {
      int result = VmVmdb_ReportProgress(IdOf(messages), text.c_str(), percentage, cancellable)
                      ? 1
                      : 0;
      if (result != 0) {
         Log_Message("UIMSG: the progress was cancelled.\n");
      }
      return result;
   }
   return 0;
}

int
UiMsg_OnProgressStart(const char *msgId, const char *text, int cancellable)
{
   for (int i = 0; i < kProgressHandles; i++) {
      if (gProgress[i] == nullptr) {
         gProgress[i] = VmVmdb_ProgressStart(msgId, text, cancellable != 0);
         return gProgress[i] != nullptr ? i + 1 : 0;
      }
   }
   Log_Warning("UIMSG: too many progress records.\n");
   return 0;
}

bool
UiMsg_OnProgressSet(int handle, const char *msgId, const char *text, int percentage,
                    int cancellable)
{
   if (!ClientRegistered() || handle < 1 || handle > kProgressHandles ||
       gProgress[handle - 1] == nullptr) {
      return false;
   }
   bool cancelled = VmVmdb_ProgressUpdate(gProgress[handle - 1], msgId, text, cancellable != 0,
                                          percentage);
   if (cancelled) {
      Log_Message("UIMSG: the progress was cancelled.\n");
   }
   return cancelled;
}

int
UiMsg_OnProgressEnd(int handle)
{
   if (handle >= 1 && handle <= kProgressHandles && gProgress[handle - 1] != nullptr) {
      VmVmdb_ProgressEnd(gProgress[handle - 1]);
      gProgress[handle - 1] = nullptr;
   }
   return 0;
}
