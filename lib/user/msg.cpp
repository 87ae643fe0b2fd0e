/*
 * msg.cpp --
 *
 *    The process's message state and the pending list: appending,
 *    posting, resetting, the handler table and the preferences that
 *    govern posting.
 *
 *    A post takes the whole list under the lock, then logs it, asks the
 *    preferences and calls the hook and the handler without the lock, so a
 *    handler may append or post again.
 */
#include "user/msgInt.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

static const char msgMarker[] = "@&!*@*@(";

/* Severity titles, index = severity. */
static const char *const msgTitleTexts[MSG_NUM_SEVERITIES] = {
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.warning)Warning",
   "@&!*@*@(msg.msg.error)Error",
   "@&!*@*@(msg.msg.configEditor)Configuration editor",
   nullptr,
   nullptr,
   nullptr,
   "@&!*@*@(msg.msg.homePageInfo)Home page info",
};

static MsgState *msgState;
static MsgPrefLookupFn msgPrefLookup;

/* Never destroyed: messages may be appended from exit handlers. */
static std::recursive_mutex &
MsgMutex(void)
{
   static std::recursive_mutex *mutex = new std::recursive_mutex;
   return *mutex;
}

void
MsgLock(void)
{
   MsgMutex().lock();
}

void
MsgUnlock(void)
{
   MsgMutex().unlock();
}

MsgState *
MsgGetState(void)
{
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   if (msgState == nullptr) {
      MsgState *s = (MsgState *)MEM_CALLOC_OR_DIE(1, sizeof *s);
      s->callback.post = Msg_DefaultPost;
      s->callback.question = Msg_DefaultQuestion;
      s->callback.progress = Msg_DefaultProgress;
      s->callback.hint = Msg_DefaultHint;
      s->tail = &s->head;
      ByteBuf_Init(&s->messages);
      ByteBuf_Init(&s->messagesReset);
      msgState = s;
   }
   return msgState;
}

void
Msg_SetHandlers(const MsgCallback *callback)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   s->callback = *callback;
}

void
Msg_GetHandlers(MsgCallback *callback)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   *callback = s->callback;
}

const char *
MsgSplitId(const char *idFmt, char *idBuf)
{
   size_t markerLen = sizeof msgMarker - 1;
   const char *close = nullptr;
   if (strncmp(idFmt, msgMarker, markerLen) == 0) {
      close = strchr(idFmt + markerLen, ')');
   }
   if (close == nullptr) {
      if (idBuf != nullptr) {
         idBuf[0] = '\0';
      }
      return idFmt;
   }
   size_t idLen = (size_t)(close - (idFmt + markerLen));
   if (idLen >= MSG_MAX_ID) {
      Panic("MSG: message identifier longer than %d bytes: \"%.*s\"\n", MSG_MAX_ID - 1,
            (int)idLen, idFmt + markerLen);
   }
   if (idBuf != nullptr) {
      memcpy(idBuf, idFmt + markerLen, idLen);
      idBuf[idLen] = '\0';
   }
   return close + 1;
}

MsgNode *
MsgCreateNode(const char *idFmt, va_list args, const char *caller)
{
   char id[MSG_MAX_ID];
   const char *format = MsgSplitId(idFmt, id);

   MsgFmtArg *collected = nullptr;
   int count = 0;
   char *error = nullptr;
   va_list ap;
   va_copy(ap, args);
   bool ok = MsgFmt_GetArgsSimple(format, ap, &collected, &count, &error);
   va_end(ap);
   if (!ok) {
      Log_Message("%s error: %s\nformat <%s>\n", caller,
                  error != nullptr ? error : "out of memory", idFmt);
      PANIC();
   }

   MsgNode *node = (MsgNode *)MEM_CALLOC_OR_DIE(1, sizeof *node);
   node->id = MEM_STRDUP_OR_DIE(id);
   node->format = MEM_STRDUP_OR_DIE(format);
   node->args = collected;
   node->numArgs = count;
   return node;
}

MsgNode *
Msg_VCreateMsgList(const char *idFmt, va_list args)
{
   return MsgCreateNode(idFmt, args, "Msg_VCreateMsgList");
}

MsgNode *
MsgAppendV(const char *idFmt, va_list args)
{
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_VCreateMsgList");
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   *s->tail = node;
   s->tail = &node->next;
   return node;
}

MsgNode *
Msg_Append(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgAppendV(idFmt, args);
   va_end(args);
   return node;
}

MsgList *
MsgTakePending(void)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   MsgList *list = s->head;
   s->head = nullptr;
   s->tail = &s->head;
   return list;
}

bool
Msg_HasPending(void)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   return s->head != nullptr;
}

const char *
MsgDefaultTitle(int severity)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   if (s->titles[MSG_ERROR] == nullptr) {
      for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
         s->titles[i] = msgTitleTexts[i] != nullptr ? MsgFmt_StripMsgId(msgTitleTexts[i]) : "";
      }
   }
   if (severity < 0 || severity >= MSG_NUM_SEVERITIES) {
      return "";
   }
   return s->titles[severity];
}

const char *
MsgLocalizedTitle(int severity)
{
   if (severity < 0 || severity >= MSG_NUM_SEVERITIES || msgTitleTexts[severity] == nullptr) {
      return "";
   }
   return Msg_LocalizeFormat(nullptr, msgTitleTexts[severity], false);
}

void
Msg_Post(int severity, const char *msgId)
{
   const char *title = MsgDefaultTitle(severity);
   MsgList *list = MsgTakePending();
   MsgLogList(title, list, "Msg_Post");

   if (MsgPrefGetBool("msg.autoAnswer", false)) {
      /* Nobody is there to see it. */
   } else if (severity != MSG_ERROR && MsgPrefGetBool("msg.noOK", false)) {
      if (!MsgPrefGetBool("msg.noOKnoWarning", false)) {
         ByteBuf text;
         ByteBuf_Init(&text);
         Msg_AppendListText(list, &text);
         Log_Warning("MSG: %s\n", text.storage);
         ByteBuf_Destroy(&text);
      }
   } else {
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      if (cb.postHook != nullptr) {
         cb.postHook(severity, list);
      }
      if (cb.post != nullptr) {
         ByteBuf text;
         ByteBuf_Init(&text);
         Msg_AppendListText(list, &text);
         cb.post(severity, msgId, text.storage);
         ByteBuf_Destroy(&text);
      }
   }
   Msg_FreeList(list);
}

void
Msg_PostFmt(int severity, const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgAppendV(idFmt, args);
   va_end(args);
   /* The list owns the node until the post frees it. */
   char *id = MEM_STRDUP_OR_DIE(node->id);
   Msg_Post(severity, id);
   free(id);
}

void
Msg_Reset(bool log)
{
   MsgList *list = MsgTakePending();
   if (log) {
      MsgLogList("", list, "Msg_Reset");
   }
   Msg_FreeList(list);
}

void
MsgSetCatalogue(MsgCatalogue *catalogue, char *locale)
{
   MsgState *s = MsgGetState();
   std::lock_guard<std::recursive_mutex> guard(MsgMutex());
   MsgCatalogueDestroy(s->catalogue);
   free(s->locale);
   s->catalogue = catalogue;
   s->locale = locale;
}

void
Msg_Exit(void)
{
   MsgState *s;
   {
      std::lock_guard<std::recursive_mutex> guard(MsgMutex());
      s = msgState;
      msgState = nullptr;
   }
   if (s == nullptr) {
      return;
   }
   Msg_FreeList(s->head);
   MsgCatalogueDestroy(s->catalogue);
   free(s->locale);
   ByteBuf_Destroy(&s->messages);
   ByteBuf_Destroy(&s->messagesReset);
   free(s);
}

const char *
MsgGetLocale(void)
{
   return MsgGetState()->locale;
}

void
MsgSetPrefLookup(MsgPrefLookupFn fn)
{
   msgPrefLookup = fn;
}

bool
MsgPrefGetBool(const char *name, bool defaultValue)
{
   if (msgPrefLookup == nullptr) {
      return Config_GetBool(defaultValue, "%s", name);
   }
   char *v = msgPrefLookup(name);
   if (v == nullptr) {
      return defaultValue;
   }
   static const char *const yes[] = {"true", "t", "yes", "y", "on", "1"};
   bool result = false;
   for (const char *y : yes) {
      result = result || strcasecmp(v, y) == 0;
   }
   free(v);
   return result;
}

char *
MsgPrefGetString(const char *name)
{
   return msgPrefLookup != nullptr ? msgPrefLookup(name) : Config_GetString(nullptr, "%s", name);
}
