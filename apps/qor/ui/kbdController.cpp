/*
 * kbdController.cpp --
 *
 *    The keyboard controller's key input (see kbdController.h).
 */
#include "qor/ui/kbdController.h"

#include <atomic>

static std::atomic<KbdControllerKeyFn> kbdControllerHandler{nullptr};

KbdControllerKeyFn
KbdController_SetHandler(KbdControllerKeyFn fn)
{
   return kbdControllerHandler.exchange(fn);
}

void
KbdController_KeyInput(uint32_t scanCode, uint32_t flags)
{
   KbdControllerKeyFn fn = kbdControllerHandler.load();
   if (fn != nullptr) {
      fn(scanCode, flags);
   }
}
