/*
 * msgHint.cpp --
 *
 *    The message layer's operations of the VM process: hints (questions
 *    that a stored answer or "msg.noOK" may skip), progress reports
 *    through handler slots 4, 5, 6 and 11, progress of one part of many,
 *    and messages handed over as ready nodes.
 *
 *    Handlers are called without the state's lock, from copies of the
 *    handler table, as the other operations of the layer do.
 */
#include "user/msgInt.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"

namespace {

/* The no-answer value of hints. */
enum { MSG_HINT_NO_ANSWER = 2 };

/* The choices a stored hint answer is looked up with, by hint type. */
const char *const kHintOkChoices[] = {"@&!*@*@(button.ok)OK", nullptr};
const char *const kHintOkCancelChoices[] = {"@&!*@*@(button.ok)OK",
                                            "@&!*@*@(button.cancel)Cancel", nullptr};

char16_t *
MsgDupUtf16(const char16_t *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   size_t n = 0;
   while (text[n] != 0) {
      n++;
   }
   char16_t *copy = static_cast<char16_t *>(MEM_ALLOC_OR_DIE((n + 1) * sizeof *copy));
   memcpy(copy, text, (n + 1) * sizeof *copy);
   return copy;
}

/* A copy of collected arguments with their own strings. */
MsgFmtArg *
MsgCopyArgs(const MsgFmtArg *args, int count)
{
   if (args == nullptr || count == 0) {
      return nullptr;
   }
   MsgFmtArg *copy = static_cast<MsgFmtArg *>(MEM_ALLOC_OR_DIE(count * sizeof *copy));
   // The plain copy still shares the source's strings; the loop then gives the copy its own, so
   // that the two nodes can be freed separately.
   memcpy(copy, args, count * sizeof *copy);
   for (int i = 0; i < count; i++) {
      switch (copy[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         copy[i].v.string8 = MEM_STRDUP_OR_DIE(args[i].v.string8);
         break;
      case MSGFMT_ARG_STRING16:
         copy[i].v.string16 = MsgDupUtf16(args[i].v.string16);
         break;
      default:
         break;
      }
   }
   return copy;
}

// The identifier and format are copied, with null taken as empty, but the argument array is taken
// over: Msg_FreeList releases it with the node. The zeroed allocation leaves next null, as
// MsgAppendToPending needs.
MsgNode *
MsgNewNode(const char *msgId, const char *format, MsgFmtArg *args, int numArgs)
{
   MsgNode *node = static_cast<MsgNode *>(MEM_CALLOC_OR_DIE(1, sizeof *node));
   node->id = MEM_STRDUP_OR_DIE(msgId != nullptr ? msgId : "");
   node->format = MEM_STRDUP_OR_DIE(format != nullptr ? format : "");
   node->args = args;
   node->numArgs = numArgs;
   return node;
}

// The tail points at the last node's next field, or at head when the list is empty, so one store
// links the node in both cases.
void
MsgAppendToPending(MsgNode *node)
{
   MsgState *s = MsgGetState();
   MsgLock();
   *s->tail = node;
   s->tail = &node->next;
   MsgUnlock();
}

/* Runs one hint: a stored answer, "msg.noOK", then the handler and its hook. */
int
MsgHintNode(MsgNode *node, int hintType)
{
   char *text = Msg_FormatMessageText(node, nullptr);
   Log_Message("Msg_Hint: %s: %s\n", node->id, text);

   const char *const *choices =
      hintType == MSG_HINT_OKCANCEL ? kHintOkCancelChoices : kHintOkChoices;
   int reply = 0;
   if (MsgIsQuestionAnswered(choices, 0, node->id, &reply) != 0) {
      free(text);
      return reply != 0 ? 1 : 0;
   }
   if (MsgPrefGetBool("msg.noOK", false)) {
      Log_Message("Msg_Hint: %s: skipped because \"msg.noOK\" is set.\n", node->id);
      free(text);
      return MSG_HINT_NO_ANSWER;
   }

   MsgCallback cb;
   Msg_GetHandlers(&cb);
   int answer = MSG_HINT_NO_ANSWER;
   if (cb.hint != nullptr) {
      answer = cb.hint(hintType, node->id, text);
   }
   free(text);
   // The hook runs after the handler, even when the handler's slot is empty, and its result
   // replaces the answer. A stored answer or "msg.noOK" has returned before this point and skips
   // both.
   if (cb.hintHook != nullptr) {
      return cb.hintHook(hintType, node);
   }
   return answer;
}

}  // namespace

// The pending list owns the node and its arguments; the returned pointer is good only until that
// list is freed.
MsgNode *
Msg_AppendNode(const char *msgId, const char *format, MsgFmtArg *args, int numArgs)
{
   MsgNode *node = MsgNewNode(msgId, format, args, numArgs);
   MsgAppendToPending(node);
   return node;
}

// The caller keeps its own node, so the pending list gets a full copy, which is in place before
// Msg_Post runs.
void
Msg_PostNode(int severity, const MsgNode *node)
{
   MsgNode *copy =
      MsgNewNode(node->id, node->format, MsgCopyArgs(node->args, node->numArgs), node->numArgs);
   MsgAppendToPending(copy);
   Msg_Post(severity, copy->id);
}

// The result is the last node's identifier, borrowed from the list, or null for an empty list.
const char *
Msg_LastNodeText(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   while (list->next != nullptr) {
      list = list->next;
   }
   return list->id;
}

// Zero means equal, as with strcasecmp. Both texts are localized first and the identifiers are not
// compared, so "(button.ok)OK" matches "(x.y)ok" when the catalogue has neither.
int
Msg_IdEquals(const char *const *ids, int index, const char *text)
{
   char *a = Msg_GetStringCopy(ids[index]);
   char *b = Msg_GetStringCopy(text);
   int result = strcasecmp(a, b);
   free(a);
   free(b);
   return result;
}

// The kind is only logged. The node never joins the pending list, and it is freed only once the
// hook, which receives it, has returned.
int
Msg_Hint(int kind, int hintType, const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_Hint");
   va_end(args);
   Log_Message("Msg_Hint: kind %d\n", kind);
   int answer = MsgHintNode(node, hintType);
   Msg_FreeList(node);
   return answer;
}

int
Msg_CallProgressHandler(int value)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   return cb.progressCall != nullptr ? cb.progressCall(value) : 0;
}

int
Msg_ProgressValue(int value, const char *idFmt, ...)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   // With both slots empty the arguments are not even collected, so a format that does not fit
   // them does not stop the process here.
   if (cb.progressValue == nullptr && cb.progressValueHook == nullptr) {
      return 0;
   }
   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_ProgressValue");
   va_end(args);
   int result = 0;
   if (cb.progressValue != nullptr) {
      char *text = Msg_FormatMessageText(node, nullptr);
      result = cb.progressValue(node->id, text, value);
      free(text);
   }
   if (cb.progressValueHook != nullptr) {
      result = cb.progressValueHook(node);
   }
   Msg_FreeList(node);
   return result;
}

bool
Msg_ProgressEx(int a, int b, int c, const char *idFmt, ...)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   if (cb.progressExtended == nullptr) {
      return false;
   }
   // Without a message the handler gets a null identifier but an empty text, not a null one.
   if (idFmt == nullptr) {
      return cb.progressExtended(a, nullptr, "", b, c);
   }
   va_list args;
   va_start(args, idFmt);
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_ProgressEx");
   va_end(args);
   char *text = Msg_FormatMessageText(node, nullptr);
   bool result = cb.progressExtended(a, node->id, text, b, c);
   free(text);
   Msg_FreeList(node);
   return result;
}

int
Msg_ProgressScaled(int percent, int index, int count, bool cancelButton)
{
   if (count != 0) {
      // The start (-1) and end (101) of a single part are not passed on, because to the progress
      // handler they mark the start and end of the whole operation.
      if (percent == -1 || percent == 101) {
         return 0;
      }
      int i = index * 100;
      // The part's range runs from its own rounded start to the next part's, so neighbouring parts
      // meet without a gap. For 50 percent of part 1 of 4, i is 100, the range is 25 to 50, and 25
      // + 25 * 50 / 100 gives 37. At 100 percent the last of 3 parts gives 66 + 34 = 100.
      percent = i / count + ((i + 100) / count - i / count) * percent / 100;
   }
   return Msg_Progress(percent, cancelButton, nullptr);
}
