/*
 * msgQuestion.cpp --
 *
 *    Questions (answered by the configuration when it can, else by the
 *    question handler and its hook) and progress messages.
 */
#include "user/msgInt.h"

#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"
#include "string/str.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

/* A label without its mnemonic underscores: "_" dropped, "__" kept as "_". */
static std::string
MsgStripMnemonic(const char *label)
{
   std::string out;
   for (const char *p = label; *p != '\0'; p++) {
      if (*p == '_') {
         if (p[1] != '_') {
            continue;
         }
         p++;
      }
      out += *p;
   }
   return out;
}

int
MsgIsQuestionAnswered(const char *const *names, int defaultAnswer, const char *msgId,
                      int *reply)
{
   char *prefName = Str_FormatAllocOrDie(nullptr, "answer.%s", msgId);
   char *answer = MsgPrefGetString(prefName);
   free(prefName);

   if (answer != nullptr) {
      std::string wanted = MsgStripMnemonic(answer);
      for (int i = 0; i < MSG_MAX_CHOICES && names[i] != nullptr; i++) {
         std::string label = MsgStripMnemonic(MsgFmt_StripMsgId(names[i]));
         if (strcasecmp(label.c_str(), wanted.c_str()) == 0) {
            Log_Message("MsgIsQuestionAnswered: Using config default '%s' as the answer for "
                        "'%s'\n", answer, msgId);
            free(answer);
            *reply = i;
            return 2;
         }
      }
      free(answer);
   }

   if (MsgPrefGetBool("msg.autoAnswer", false)) {
      int count = 0;
      while (count < MSG_MAX_CHOICES && names[count] != nullptr) {
         count++;
      }
      const char *label = defaultAnswer >= 0 && defaultAnswer < count
                             ? Msg_LocalizeFormat(nullptr, names[defaultAnswer], false)
                             : "";
      Log_Message("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n",
                  label, msgId);
      *reply = defaultAnswer;
      return 1;
   }
   return 0;
}

int
Msg_Question(const char *const *names, int defaultAnswer, const char *idFmt, va_list args)
{
   MsgNode *question = MsgAppendV(idFmt, args);
   char id[MSG_MAX_ID];
   memcpy(id, question->id, strlen(question->id) + 1);

   MsgList *list = MsgTakePending();
   MsgLogList("", list, "Msg_Question");

   int reply;
   if (MsgIsQuestionAnswered(names, defaultAnswer, id, &reply) != 0) {
      /* Whatever was appended while the configuration was read. */
      Msg_Reset(false);
   } else {
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      reply = 0;
      if (cb.question != nullptr) {
         char *labels[MSG_MAX_CHOICES + 1];
         int n = 0;
         for (; n < MSG_MAX_CHOICES && names[n] != nullptr; n++) {
            labels[n] = Msg_GetStringCopy(names[n]);
         }
         labels[n] = nullptr;

         ByteBuf text;
         ByteBuf_Init(&text);
         Msg_AppendListText(list, &text);
         reply = cb.question(labels, defaultAnswer, id, text.storage);
         ByteBuf_Destroy(&text);
         for (int i = 0; i < n; i++) {
            free(labels[i]);
         }
      }
      if (cb.questionHook != nullptr) {
         reply = cb.questionHook(names, defaultAnswer, list);
      }
   }

   Log_Message("Msg_Question: %s reply=%d\n", id, reply);
   Msg_FreeList(list);
   return reply;
}

int
Msg_QuestionF(const char *const *names, int defaultAnswer, const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   int reply = Msg_Question(names, defaultAnswer, idFmt, args);
   va_end(args);
   return reply;
}

int
Msg_Progress(int percent, bool cancelButton, const char *idFmt, ...)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   int result = 0;

   if (idFmt == nullptr) {
      if (cb.progress != nullptr) {
         result = cb.progress(nullptr, "", percent, cancelButton);
      }
      if (cb.progressHook != nullptr) {
         result = cb.progressHook(nullptr, percent, cancelButton);
      }
      return result;
   }

   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_Progress");
   va_end(args);

   if (cb.progress != nullptr) {
      char *text = Msg_FormatMessageText(node, nullptr);
      result = cb.progress(node->id, text, percent, cancelButton);
      free(text);
   }
   if (cb.progressHook != nullptr) {
      result = cb.progressHook(node, percent, cancelButton);
   }
   Msg_FreeList(node);
   return result;
}
