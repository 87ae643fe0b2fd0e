/*
 * platMessageBox.cpp --
 *
 *    Message boxes written to the standard error stream and answered by
 *    their default button (see platMessageBox.h).
 */
#include "platform/platMessageBox.h"

#include "platform/platError.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct PlatMessageBoxHook {
   std::mutex lock;
   PlatMessageBoxResponder responder = nullptr;
   void *context = nullptr;
};

PlatMessageBoxHook &
PlatMessageBoxGetHook(void)
{
   static PlatMessageBoxHook *hook = new PlatMessageBoxHook();
   return *hook;
}

}  // namespace

void
PlatMessageBox_SetResponder(PlatMessageBoxResponder responder, void *context)
{
   PlatMessageBoxHook &hook = PlatMessageBoxGetHook();
   std::lock_guard<std::mutex> guard(hook.lock);
   hook.responder = responder;
   hook.context = context;
}

int
PlatMessageBox_Show(void *window, const char *text, const char *caption, uint32_t type)
{
   static const int buttons[][3] = {
      {PLAT_IDOK, 0, 0},
      {PLAT_IDOK, PLAT_IDCANCEL, 0},
      {PLAT_IDABORT, PLAT_IDRETRY, PLAT_IDIGNORE},
      {PLAT_IDYES, PLAT_IDNO, PLAT_IDCANCEL},
      {PLAT_IDYES, PLAT_IDNO, 0},
      {PLAT_IDRETRY, PLAT_IDCANCEL, 0},
      {PLAT_IDCANCEL, PLAT_IDTRYAGAIN, PLAT_IDCONTINUE},
   };
   uint32_t set = type & PLAT_MB_TYPEMASK;
   if (set >= sizeof buttons / sizeof buttons[0]) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatMessageBoxResponder responder;
   void *context;
   {
      PlatMessageBoxHook &hook = PlatMessageBoxGetHook();
      std::lock_guard<std::mutex> guard(hook.lock);
      responder = hook.responder;
      context = hook.context;
   }
   if (responder != nullptr) {
      /* Called without the lock: a responder may show a box of its own. */
      return responder(context, window, text != nullptr ? text : "",
                       caption != nullptr ? caption : "Error", type);
   }
   const char *body = text != nullptr ? text : "";
   size_t len = strlen(body);
   fprintf(stderr, "%s\n%s%s", caption != nullptr ? caption : "Error", body,
           len > 0 && body[len - 1] == '\n' ? "" : "\n");
   fflush(stderr);

   uint32_t choice = (type & PLAT_MB_DEFMASK) >> 8;
   if (choice >= 3 || buttons[set][choice] == 0) {
      choice = 0;   /* a default the set does not have: the first button */
   }
   return buttons[set][choice];
}
