/*
 * platMessageBox.cpp --
 *
 *    Message boxes written to the standard error stream and answered by
 *    their default button (see platMessageBox.h).
 */
#include "platform/platMessageBox.h"

#include "platform/platControls.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

struct PlatHookRecord {
   PlatHookProc proc;
};

namespace {

/* The calling thread's CBT hooks, the last installed first, and the box being answered. */
thread_local std::vector<PlatHookRecord *> tCbtHooks;
thread_local uintptr_t tActiveBox = 0;

const char *
ButtonText(int id)
{
   switch (id) {
   case PLAT_IDOK: return "OK";
   case PLAT_IDCANCEL: return "Cancel";
   case PLAT_IDABORT: return "&Abort";
   case PLAT_IDRETRY: return "&Retry";
   case PLAT_IDIGNORE: return "&Ignore";
   case PLAT_IDYES: return "&Yes";
   case PLAT_IDNO: return "&No";
   case PLAT_IDTRYAGAIN: return "&Try Again";
   default: return "&Continue";
   }
}

/*
 * The box as a window of the model (only while a CBT hook is installed),
 * shown to the hooks with HCBT_ACTIVATE; 0 when none is made.
 */
PlatHwnd
MakeBoxWindow(const char *text, const char *caption, const int *buttons)
{
   if (tCbtHooks.empty()) {
      return 0;
   }
   PlatHwnd box = PlatWnd_Create("STATIC", caption != nullptr ? caption : "Error", 0);
   if (box == 0) {
      return 0;
   }
   PlatHwnd label = PlatWnd_CreateChild("STATIC", text != nullptr ? text : "", WS_CHILD | WS_VISIBLE,
                                        8, 8, 200, 40, box, 0xFFFF, 0);
   (void)label;
   for (int i = 0; i < 3 && buttons[i] != 0; i++) {
      PlatWnd_CreateChild("BUTTON", ButtonText(buttons[i]),
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON : 0),
                          8 + i * 80, 56, 75, 23, box, buttons[i], 0);
   }
   PlatHookRecord *first = tCbtHooks.back();
   first->proc(PLAT_HCBT_ACTIVATE, static_cast<uintptr_t>(box), 0);
   return box;
}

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
   PlatHwnd box = MakeBoxWindow(text, caption, buttons[set]);
   struct BoxGone {
      PlatHwnd box;
      uintptr_t previous;
      ~BoxGone()
      {
         tActiveBox = previous;
         if (box != 0) {
            PlatWnd_Destroy(box);
         }
      }
   } gone{box, tActiveBox};
   if (box != 0) {
      tActiveBox = static_cast<uintptr_t>(box);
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

uintptr_t
PlatMessageBox_ActiveBox(void)
{
   return tActiveBox;
}

PlatHook
PlatHook_Set(int idHook, PlatHookProc proc, void *, uint32_t threadId)
{
   if (idHook != PLAT_WH_CBT || proc == nullptr ||
       (threadId != 0 && threadId != PlatThread_GetCurrentId())) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   auto *hook = new PlatHookRecord{proc};
   tCbtHooks.push_back(hook);
   return hook;
}

bool
PlatHook_Unhook(PlatHook hook)
{
   for (auto it = tCbtHooks.begin(); it != tCbtHooks.end(); ++it) {
      if (*it == hook) {
         tCbtHooks.erase(it);
         delete hook;
         return true;
      }
   }
   PlatError_SetLast(ERROR_INVALID_HOOK_HANDLE);
   return false;
}

intptr_t
PlatHook_CallNext(PlatHook hook, int code, uintptr_t wParam, intptr_t lParam)
{
   for (size_t i = tCbtHooks.size(); i > 0; i--) {
      if (tCbtHooks[i - 1] == hook) {
         return i > 1 ? tCbtHooks[i - 2]->proc(code, wParam, lParam) : 0;
      }
   }
   return 0;
}
