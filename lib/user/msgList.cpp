/*
 * msgList.cpp --
 *
 *    Lists of messages: their texts, their log form, freeing them, and the
 *    texts of the pending list that programs ask for.
 */
#include "user/msgInt.h"

#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"

#include <cstdlib>
#include <cstring>

/* Appends bytes to a buffer; running out of memory stops the process. */
static void
MsgBufAppend(ByteBuf *buf, const void *bytes, size_t length)
{
   if (length > UINT32_MAX || !ByteBuf_Append(buf, bytes, (uint32_t)length)) {
      MEM_ALLOC_PANIC();
   }
}

void
Msg_AppendListText(const MsgList *list, ByteBuf *buf)
{
   for (const MsgNode *node = list; node != nullptr; node = node->next) {
      size_t length;
      char *text = Msg_FormatMessageText((MsgNode *)node, &length);
      MsgBufAppend(buf, text, length);
      free(text);
   }
   MsgBufAppend(buf, "", 1);
}

void
MsgLogList(const char *title, const MsgList *list, const char *caller)
{
   Log_Message("%s:%s%s\n", caller, title[0] != '\0' ? " " : "", title);
   for (const MsgNode *node = list; node != nullptr; node = node->next) {
      char *text = MsgFmt_FormatWithArgs(nullptr, node->format, node->args, node->numArgs);
      if (text == nullptr) {
         MEM_ALLOC_PANIC();
      }
      Log_Message("[%s] %s", node->id, text);
      free(text);
   }
   Log_Message("----------------------------------------\n");
}

void
Msg_FreeList(MsgList *list)
{
   while (list != nullptr) {
      MsgNode *next = list->next;
      free(list->id);
      free(list->format);
      MsgFmt_FreeArgs(list->args, list->numArgs);
      free(list);
      list = next;
   }
}

MsgList *
Msg_GetAndResetList(void)
{
   return MsgTakePending();
}

/* The text of a list into one of the state's buffers, replacing what it held. */
static const char *
MsgListTextInto(ByteBuf *buf, const MsgList *list)
{
   buf->size = 0;
   Msg_AppendListText(list, buf);
   return buf->storage;
}

/*
 * The pending list is taken while its text is made (no lock is held while
 * formatting, which may log) and then put back in front of whatever was
 * appended meanwhile.
 */
const char *
Msg_GetMessages(void)
{
   MsgState *s = MsgGetState();
   MsgList *list = MsgTakePending();
   const char *text = MsgListTextInto(&s->messages, list);
   if (list != nullptr) {
      MsgLock();
      MsgNode *last = list;
      while (last->next != nullptr) {
         last = last->next;
      }
      last->next = s->head;
      if (s->head == nullptr) {
         s->tail = &last->next;
      }
      s->head = list;
      MsgUnlock();
   }
   return text;
}

const char *
Msg_GetMessagesAndReset(void)
{
   MsgState *s = MsgGetState();
   MsgList *list = MsgTakePending();
   const char *text = MsgListTextInto(&s->messagesReset, list);
   Msg_FreeList(list);
   return text;
}
