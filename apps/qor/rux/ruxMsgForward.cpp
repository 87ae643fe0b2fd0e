/*
 * ruxMsgForward.cpp --
 *
 *    Message forwarding to automation clients (qor/rux/ruxMsgForward.h):
 *    the open-message list, the prebuilt events, the hooks installed
 *    into the message layer, the wait for an answer on the poll loop, and
 *    the message requests (126 answer, 127 subscribe, 150 cancel).
 *
 *    Everything runs on the VM's main thread; the open list is only
 *    touched there. Requests are handled inside a wait (the wait runs the
 *    poll loop), so an answer may arrive for a message that is then
 *    withdrawn: completions find messages by id, never by pointer.
 */
#include "qor/rux/ruxMsgForward.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "pollDefault/poll.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"

namespace {

/* One poll step of a wait, at most. */
const int kWaitStepUs = 100000;

struct RuxServerMsg {
   int32_t kind;
   uint64_t id;
   int32_t needsAnswer;
   bool answered;
   int32_t answer;
   bool cancelled;
   std::vector<std::string> ids;   /* per message; "" for one without id */
   MsgList *messages;              /* owned copy */
   std::vector<std::string> buttons;
   int32_t severity;
   int32_t defaultAnswer;
   int32_t percentage;
   int8_t progressValue;
   std::vector<uint8_t> openEvent;    /* event 17 */
   std::vector<uint8_t> closeEvent;   /* event 18 */
   RuxServerMsg *next;
};

struct ForwardState {
   bool installed;
   MsgCallback saved;
   RuxServerMsg *open;   /* newest first */
   uint64_t lastId;
};

ForwardState fs;

void
Word(std::vector<uint8_t> *b, uint32_t v)
{
   uint8_t w[4];
   RuxServerMsg_PutU32(w, 0, v);
   b->insert(b->end(), w, w + 4);
}

void
Bytes(std::vector<uint8_t> *b, const void *p, size_t n)
{
   const uint8_t *u = static_cast<const uint8_t *>(p);
   b->insert(b->end(), u, u + n);
}

/* A text with its NUL (nothing for an absent one), and its length word. */
uint32_t
TextLength(const char *text)
{
   return text != nullptr ? (uint32_t)strlen(text) + 1 : 0;
}

void
Text(std::vector<uint8_t> *b, const char *text)
{
   if (text != nullptr) {
      Bytes(b, text, strlen(text) + 1);
   }
}

void
Argument(std::vector<uint8_t> *b, const MsgFmtArg &a)
{
   Word(b, (uint32_t)a.type);
   switch (a.type) {
   case MSGFMT_ARG_INT32:
      Word(b, 4);
      Word(b, (uint32_t)a.v.signed64);
      break;
   case MSGFMT_ARG_PTR:
      Word(b, 4);
      Word(b, 0);   /* no address leaves the process */
      break;
   case MSGFMT_ARG_INT64:
   case 4:
      Word(b, 8);
      Word(b, (uint32_t)a.v.unsigned64);
      Word(b, (uint32_t)(a.v.unsigned64 >> 32));
      break;
   case MSGFMT_ARG_FLOAT64:
      Word(b, 8);
      Bytes(b, &a.v.float64, 8);
      break;
   case MSGFMT_ARG_STRING8:
      Word(b, TextLength(a.v.string8));
      Text(b, a.v.string8);
      break;
   case MSGFMT_ARG_STRING16:
   case 8: {
      uint32_t size = a.v.ptr == nullptr ? 0 : a.type == MSGFMT_ARG_STRING16 ? 2 : 4;
      Word(b, size);
      b->insert(b->end(), size, 0);
      break;
   }
   case MSGFMT_ARG_ERRNO:
      Word(b, 8 + TextLength(a.v.string8));
      Word(b, (uint32_t)a.e.kind);
      Word(b, (uint32_t)a.e.code);
      Text(b, a.v.string8);
      break;
   default:
      Word(b, 0);
      break;
   }
}

/* The open event of the message (17, or 20 with the client text and localized texts). */
std::vector<uint8_t>
BuildOpen(RuxServerMsg *m, bool localized, const char *clientText)
{
   std::vector<uint8_t> b;
   const char *client = localized && clientText != nullptr ? clientText : "";
   Word(&b, localized ? RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST : RUX_EVENTTYPE_OPEN_MSG_POST);
   Word(&b, (uint32_t)m->kind);
   Word(&b, (uint32_t)m->id);
   Word(&b, (uint32_t)(m->id >> 32));
   Word(&b, (uint32_t)m->needsAnswer);
   Word(&b, (uint32_t)m->severity);
   Word(&b, (uint32_t)m->defaultAnswer);
   Word(&b, (uint32_t)m->percentage);
   Word(&b, (uint32_t)(int32_t)m->progressValue);
   Word(&b, 0);
   Word(&b, TextLength(client));
   Word(&b, (uint32_t)m->ids.size());
   Word(&b, (uint32_t)m->buttons.size());
   Text(&b, client);
   for (MsgNode *n = m->messages; n != nullptr; n = n->next) {
      char *text = localized ? Msg_FormatMessageText(n, nullptr) : nullptr;
      const char *shown = localized ? text : n->format;
      Word(&b, TextLength(n->id));
      Word(&b, TextLength(shown));
      Word(&b, (uint32_t)n->numArgs);
      Text(&b, n->id);
      Text(&b, shown);
      for (int i = 0; i < n->numArgs; i++) {
         Argument(&b, n->args[i]);
      }
      free(text);
   }
   for (const std::string &label : m->buttons) {
      Text(&b, label.c_str());
   }
   std::vector<uint8_t> message(RUX_HEADER_LENGTH + b.size());
   RuxServerMsg_FillHeader(message.data(), (uint32_t)message.size(), nullptr, 0, 0, 0,
                           RUX_MSGFLAG_EVENT);
   memcpy(message.data() + RUX_HEADER_LENGTH, b.data(), b.size());
   return message;
}

std::vector<uint8_t>
BuildClose(const RuxServerMsg *m)
{
   std::vector<uint8_t> b;
   Word(&b, RUX_EVENTTYPE_CLOSE_MSG_POST);
   Word(&b, (uint32_t)m->id);
   Word(&b, (uint32_t)(m->id >> 32));
   Word(&b, (uint32_t)m->ids.size());
   for (const std::string &id : m->ids) {
      Bytes(&b, id.c_str(), id.size() + 1);
   }
   std::vector<uint8_t> message(RUX_HEADER_LENGTH + b.size());
   RuxServerMsg_FillHeader(message.data(), (uint32_t)message.size(), nullptr, 0, 0, 0,
                           RUX_MSGFLAG_EVENT);
   memcpy(message.data() + RUX_HEADER_LENGTH, b.data(), b.size());
   return message;
}

/*
 * A copy of a message's arguments that owns its strings; the library's
 * copy takes no wide strings, which are duplicated here.
 */
MsgFmtArg *
CopyArgs(const MsgFmtArg *args, int count)
{
   std::vector<MsgFmtArg> narrow(args, args + count);
   for (MsgFmtArg &a : narrow) {
      if (a.type == MSGFMT_ARG_STRING16 || a.type == 8) {
         a.type = MSGFMT_ARG_INVALID;
      }
   }
   MsgFmtArg *copy = MsgFmt_CopyArgs(narrow.data(), count);
   if (copy == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < count; i++) {
      if (args[i].type != MSGFMT_ARG_STRING16 && args[i].type != 8) {
         continue;
      }
      copy[i].type = args[i].type;
      copy[i].v.string16 = nullptr;   /* kind 8 is never produced: nothing to keep */
      if (args[i].type == MSGFMT_ARG_STRING16 && args[i].v.string16 != nullptr) {
         size_t n = 0;
         while (args[i].v.string16[n] != 0) {
            n++;
         }
         copy[i].v.string16 =
            static_cast<char16_t *>(MEM_ALLOC_OR_DIE((n + 1) * sizeof(char16_t)));
         memcpy(copy[i].v.string16, args[i].v.string16, (n + 1) * sizeof(char16_t));
      }
   }
   return copy;
}

MsgList *
CopyList(const MsgList *list)
{
   MsgList *head = nullptr;
   MsgNode **tail = &head;
   for (const MsgNode *n = list; n != nullptr; n = n->next) {
      MsgNode *c = static_cast<MsgNode *>(MEM_CALLOC_OR_DIE(1, sizeof *c));
      c->id = n->id != nullptr ? MEM_STRDUP_OR_DIE(n->id) : nullptr;
      c->format = n->format != nullptr ? MEM_STRDUP_OR_DIE(n->format) : nullptr;
      c->args = n->numArgs > 0 ? CopyArgs(n->args, n->numArgs) : nullptr;
      c->numArgs = c->args != nullptr ? n->numArgs : 0;
      *tail = c;
      tail = &c->next;
   }
   return head;
}

RuxServerMsg *
RuxServerMsg_New(int32_t kind, const MsgList *list, const char *const *buttons)
{
   RuxServerMsg *m = new RuxServerMsg();
   m->kind = kind;
   m->id = ++fs.lastId;
   m->needsAnswer = kind == RUX_MSGKIND_POST || kind == RUX_MSGKIND_QUESTION ||
                    kind == RUX_MSGKIND_HINT;
   m->messages = CopyList(list);
   for (const MsgNode *n = list; n != nullptr; n = n->next) {
      m->ids.push_back(n->id != nullptr ? n->id : "");
   }
   for (int i = 0; buttons != nullptr && buttons[i] != nullptr; i++) {
      m->buttons.push_back(buttons[i]);
   }
   m->openEvent = BuildOpen(m, false, nullptr);
   m->closeEvent = BuildClose(m);
   m->next = fs.open;
   fs.open = m;
   return m;
}

RuxServerMsg *
FindMsg(uint64_t id)
{
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      if (m->id == id) {
         return m;
      }
   }
   return nullptr;
}

void
SendOpen(RuxServerConnection *conn, RuxServerMsg *m, bool localizedOnly)
{
   if (!localizedOnly) {
      RuxServer_SendToConnection(conn, m->openEvent.data(), (uint32_t)m->openEvent.size());
   }
   std::vector<uint8_t> localized = BuildOpen(m, true, conn->text);
   RuxServer_SendToConnection(conn, localized.data(), (uint32_t)localized.size());
}

void
Broadcast(RuxServerMsg *m)
{
   for (RuxServerConnection *c = RuxServer_LockConnections(); c != nullptr; c = c->next) {
      SendOpen(c, m, false);
   }
   RuxServer_UnlockConnections();
}

/* Runs the poll loop until the message is answered (see the header for who waits). */
void
RuxServerMsg_WaitAnswer(uint64_t id)
{
   RuxServerMsg *m = FindMsg(id);
   if (m == nullptr) {
      return;
   }
   if (!RuxServer_HasConnections() && m->severity != 3 && m->severity != 5 && m->severity != 6) {
      return;
   }
   Log_Message("RuxServer: message %llu waits for a client's answer\n", (unsigned long long)id);
   RuxServer_EnterBusy(true);
   while ((m = FindMsg(id)) != nullptr && !m->answered) {
      Poll_LoopOnce(POLL_CS_MAIN, kWaitStepUs, nullptr);
   }
   RuxServer_LeaveBusy(true);
   Log_Message("RuxServer: message %llu was answered\n", (unsigned long long)id);
}

void Withdraw(uint64_t id);

/* Sends the message, waits for its answer and withdraws it; the answer. */
int
Ask(RuxServerMsg *m)
{
   uint64_t id = m->id;
   Broadcast(m);
   RuxServerMsg_WaitAnswer(id);
   m = FindMsg(id);
   int answer = m != nullptr ? m->answer : 0;
   Withdraw(id);
   return answer;
}

void
Withdraw(uint64_t id)
{
   RuxServerMsg **link = &fs.open;
   while (*link != nullptr && (*link)->id != id) {
      link = &(*link)->next;
   }
   RuxServerMsg *m = *link;
   if (m == nullptr) {
      return;
   }
   *link = m->next;
   RuxServer_Broadcast(m->closeEvent.data(), (uint32_t)m->closeEvent.size());
   Msg_FreeList(m->messages);
   delete m;
}

/* Whether the open message carries the list's message ids, in order. */
bool
SameIds(const RuxServerMsg *m, const MsgList *list)
{
   size_t i = 0;
   for (const MsgNode *n = list; n != nullptr; n = n->next, i++) {
      if (i >= m->ids.size() || m->ids[i] != (n->id != nullptr ? n->id : "")) {
         return false;
      }
   }
   return i == m->ids.size();
}

/* A progress step of an open message: 101 ends it, another value updates it. */
int
Step(RuxServerMsg *m, int percentage)
{
   int cancelled = m->cancelled ? 1 : 0;
   if (cancelled != 0) {
      Log_Message("RuxServer: progress %llu was cancelled\n", (unsigned long long)m->id);
   }
   if (percentage == 101) {
      Log_Message("RuxServer: progress %llu ends\n", (unsigned long long)m->id);
      Withdraw(m->id);
      return cancelled;
   }
   m->percentage = percentage;
   RuxServerMsg_PutU32(m->openEvent.data(), 79, (uint32_t)percentage);
   Broadcast(m);
   return cancelled;
}

void
Nothing(int, const char *, const char *)
{
}

/* The message of a request body (offsets 0 and 4: the 64-bit id). */
RuxError
MsgOfRequest(const uint8_t *message, RuxServerMsg **m)
{
   RuxBody body = RuxBody_Of(message);
   if (message == nullptr || body.length == 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t low = 0;
   uint32_t high = 0;
   RuxError err = RuxBody_GetU32(body, 0, &low);
   if (err == 0) {
      err = RuxBody_GetU32(body, 4, &high);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   *m = FindMsg((uint64_t)high << 32 | low);
   if (*m == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_FOUND, "no open message %llu",
                               (unsigned long long)((uint64_t)high << 32 | low));
   }
   return 0;
}

}  // namespace

void
RuxServerMsg_InstallHooks(void)
{
   if (fs.installed || !Config_GetBool(false, "%s", UIMSG_SETTING_AUTOMATION)) {
      return;
   }
   Msg_GetHandlers(&fs.saved);
   MsgCallback cb = fs.saved;
   cb.progress = RuxServerMsg_HookProgressUpdate;
   cb.progressExtended = RuxServerMsg_HookProgressSet;
   cb.progressCall = RuxServerMsg_HookProgressEnd;
   cb.postHook = RuxServerMsg_HookPost;
   cb.questionHook = RuxServerMsg_HookQuestion;
   cb.progressHook = RuxServerMsg_HookProgress;
   cb.hintHook = RuxServerMsg_HookHint;
   cb.progressValueHook = RuxServerMsg_HookProgressStart;
   if (Config_GetBool(true, "%s", RUX_MSGHOOKS_REPLACE_UI_SETTING)) {
      cb.post = Nothing;
      cb.question = nullptr;
      cb.hint = RuxServerMsg_HookNone;
   }
   Msg_SetHandlers(&cb);
   fs.installed = true;
   Log_Message("RuxServer: the VM's messages go to the automation clients\n");
}

void
RuxServerMsg_RemoveHooks(void)
{
   if (!fs.installed) {
      return;
   }
   Log_Message("RuxServer: the VM's messages no longer go to the automation clients\n");
   Msg_SetHandlers(&fs.saved);
   fs.installed = false;
}

bool
RuxServerMsg_HooksInstalled(void)
{
   return fs.installed;
}

int
RuxServerMsg_CountOpen(void)
{
   int n = 0;
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      n++;
   }
   return n;
}

void
RuxServerMsg_SendAllTo(RuxServerConnection *conn, bool localizedOnly)
{
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      SendOpen(conn, m, localizedOnly);
   }
}

void
RuxServerMsg_HookPost(int severity, const MsgList *messages)
{
   if (!fs.installed) {
      return;
   }
   RuxServerMsg *m = RuxServerMsg_New(RUX_MSGKIND_POST, messages, nullptr);
   m->severity = severity;
   m->openEvent = BuildOpen(m, false, nullptr);
   uint64_t id = m->id;
   Log_Message("RuxServer: message %llu (severity %d) to the clients\n", (unsigned long long)id,
               severity);
   Broadcast(m);
   RuxServerMsg_WaitAnswer(id);
   Withdraw(id);
   Log_Message("RuxServer: message %llu withdrawn\n", (unsigned long long)id);
}

int
RuxServerMsg_HookQuestion(const char *const *buttons, int defaultAnswer,
                          const MsgList *messages)
{
   if (!fs.installed) {
      return defaultAnswer;
   }
   RuxServerMsg *m = RuxServerMsg_New(RUX_MSGKIND_QUESTION, messages, buttons);
   m->defaultAnswer = defaultAnswer;
   m->openEvent = BuildOpen(m, false, nullptr);
   return Ask(m);
}

int
RuxServerMsg_HookHint(int argument, const MsgList *messages)
{
   (void)argument;
   if (!fs.installed || !RuxServer_HasConnections()) {
      return 2;
   }
   RuxServerMsg *m = RuxServerMsg_New(RUX_MSGKIND_HINT, messages, nullptr);
   Log_Message("RuxServer: hint %llu to the clients\n", (unsigned long long)m->id);
   return Ask(m);
}

int
RuxServerMsg_HookProgress(const MsgList *messages, int percentage, bool value)
{
   if (!fs.installed) {
      return 0;
   }
   if (percentage == -1) {
      RuxServerMsg *m = RuxServerMsg_New(RUX_MSGKIND_PROGRESS, messages, nullptr);
      m->percentage = -1;
      m->progressValue = value ? 1 : 0;
      m->openEvent = BuildOpen(m, false, nullptr);
      Log_Message("RuxServer: progress %llu starts\n", (unsigned long long)m->id);
      Broadcast(m);
      return 0;
   }
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      if (m->kind != RUX_MSGKIND_PROGRESS) {
         continue;
      }
      if (messages == nullptr) {
         /* The list-less update went through slot 2 already: its state only. */
         return m->cancelled ? 1 : 0;
      }
      if (SameIds(m, messages)) {
         return Step(m, percentage);
      }
   }
   return 0;
}

int
RuxServerMsg_HookProgressUpdate(const char *msgId, const char *text, int percentage, bool)
{
   if (!fs.installed || msgId != nullptr || (text != nullptr && text[0] != '\0')) {
      return 0;   /* a progress with its list is the progress hook's */
   }
   if (percentage == -1) {
      Log_Message("RuxServer: a progress update without a message\n");
      return 0;
   }
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      if (m->kind == RUX_MSGKIND_PROGRESS) {
         return Step(m, percentage);
      }
   }
   return 0;
}

int
RuxServerMsg_HookProgressStart(const MsgList *messages)
{
   if (!fs.installed) {
      return 0;
   }
   RuxServerMsg *m = RuxServerMsg_New(RUX_MSGKIND_HANDLE_PROGRESS, messages, nullptr);
   Log_Message("RuxServer: progress %llu starts\n", (unsigned long long)m->id);
   Broadcast(m);
   return (int)(m->id & 0x7fffffff);
}

bool
RuxServerMsg_HookProgressSet(int handle, const char *, const char *, int, int percentage)
{
   if (!fs.installed) {
      return false;
   }
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      if (m->kind == RUX_MSGKIND_HANDLE_PROGRESS && (int)(m->id & 0x7fffffff) == handle) {
         if (m->cancelled) {
            return true;
         }
         m->percentage = percentage;
         RuxServerMsg_PutU32(m->openEvent.data(), 79, (uint32_t)percentage);
         Broadcast(m);
         return false;
      }
   }
   return false;
}

int
RuxServerMsg_HookProgressEnd(int handle)
{
   if (!fs.installed) {
      return 0;
   }
   for (RuxServerMsg *m = fs.open; m != nullptr; m = m->next) {
      if (m->kind == RUX_MSGKIND_HANDLE_PROGRESS && (int)(m->id & 0x7fffffff) == handle) {
         Withdraw(m->id);
         break;
      }
   }
   return 0;
}

int
RuxServerMsg_HookNone(int, const char *, const char *)
{
   return 2;
}

RuxError
RuxServer_AnswerMessage(RuxServerRequest *request, const uint8_t *message)
{
   (void)request;
   RuxServerMsg *m = nullptr;
   RuxError err = MsgOfRequest(message, &m);
   uint32_t answer = 0;
   if (err == 0) {
      err = RuxBody_GetU32(RuxBody_Of(message), 12, &answer);
      if (err != 0) {
         return RUX_LOG_ERROR(err);
      }
      m->answer = (int32_t)answer;
      m->answered = true;
      Log_Message("RuxServer: message %llu answered %d\n", (unsigned long long)m->id,
                  (int)answer);
   }
   return err;
}

RuxError
RuxServer_CancelMessage(RuxServerRequest *request, const uint8_t *message)
{
   (void)request;
   RuxServerMsg *m = nullptr;
   RuxError err = MsgOfRequest(message, &m);
   if (err == 0) {
      m->cancelled = true;
      Log_Message("RuxServer: message %llu cancelled\n", (unsigned long long)m->id);
   }
   return err;
}

RuxError
RuxServer_SubscribeMessages(RuxServerRequest *request, const uint8_t *message,
                            RuxServerConnection *conn)
{
   RuxBody body = RuxBody_Of(message);
   if (message == nullptr || body.length == 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t flags = 0;
   const char *text = nullptr;
   uint64_t next = 0;
   RuxError err = RuxBody_GetU32(body, 0, &flags);
   if (err == 0) {
      err = RuxBody_GetText(body, 8, &text, &next);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   RuxServer_Lock();
   conn->word = flags;
   free(conn->text);
   conn->text = MEM_STRDUP_OR_DIE(text);
   RuxServer_Unlock();
   Log_Message("RuxServer: connection %u subscribes (%u)\n", conn->id, flags);
   RuxServer_FinishRequest(request, 0);
   RuxServerMsg_SendAllTo(conn, true);
   return 0;
}
