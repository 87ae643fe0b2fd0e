/*
 * msg.cpp --
 *
 *    The pending message list. Messages are kept as their formatted
 *    default texts; posting logs them and shows them on stderr, which is
 *    what a console program's handler does.
 */
#include "user/msg.h"

#include "log/log.h"
#include "string/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct MsgNode {
   std::string id;
   std::string text;
};

static std::mutex msgLock;
static std::vector<MsgNode *> pending;

static const char MSG_MAGIC[] = "@&!*@*@(";

/* Splits "@&!*@*@(id)format" into id and format; plain text has no id. */
static const char *
MsgSplit(const char *fmt, std::string *id)
{
   size_t magicLen = sizeof MSG_MAGIC - 1;
   if (strncmp(fmt, MSG_MAGIC, magicLen) == 0) {
      const char *close = strchr(fmt + magicLen, ')');
      if (close != nullptr) {
         id->assign(fmt + magicLen, close - (fmt + magicLen));
         return close + 1;
      }
   }
   id->clear();
   return fmt;
}

MsgNode *
MsgAppendV(const char *fmt, va_list args)
{
   MsgNode *node = new MsgNode;
   const char *format = MsgSplit(fmt, &node->id);
   char *text = Str_FormatAllocV(nullptr, format, args);
   node->text = text != nullptr ? text : format;
   free(text);
   std::lock_guard<std::mutex> guard(msgLock);
   pending.push_back(node);
   return node;
}

MsgNode *
Msg_Append(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   MsgNode *node = MsgAppendV(fmt, args);
   va_end(args);
   return node;
}

/* Takes the pending list and joins its texts. */
static std::string
MsgTakeAll(void)
{
   std::vector<MsgNode *> list;
   {
      std::lock_guard<std::mutex> guard(msgLock);
      list.swap(pending);
   }
   std::string all;
   for (MsgNode *node : list) {
      all += node->text;
      delete node;
   }
   return all;
}

void
Msg_Post(int severity, const char *id)
{
   (void)id;
   std::string all = MsgTakeAll();
   Log_Message("Msg_Post: %s\n", all.c_str());
   if (severity >= 2) {
      fprintf(stderr, "%s", all.c_str());
      if (all.empty() || all.back() != '\n') {
         fputc('\n', stderr);
      }
      fflush(stderr);
   }
}

void
Msg_PostFmt(int severity, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   MsgAppendV(fmt, args);
   va_end(args);
   Msg_Post(severity, nullptr);
}

void
Msg_Reset(bool log)
{
   std::string all = MsgTakeAll();
   if (log && !all.empty()) {
      Log_Message("Msg_Reset:\n%s", all.c_str());
   }
}

bool
Msg_HasPending(void)
{
   std::lock_guard<std::mutex> guard(msgLock);
   return !pending.empty();
}
