/*
 * userMessage.cpp --
 *
 *    The default user-message display (a log line) and its hook.
 */
#include "qor/userMessage.h"

#include "log/log.h"

namespace {

MainUserMessageFn gHook;

}  // namespace

bool
Main_ShowUserMessage(const char *text, int flag)
{
   if (gHook != nullptr) {
      return gHook(text, flag);
   }
   Log_Message("User message (%d): %s\n", flag, text);
   return true;
}

MainUserMessageFn
Main_SetUserMessageHook(MainUserMessageFn fn)
{
   MainUserMessageFn old = gHook;
   gHook = fn;
   return old;
}
