/*
 * uiForward.cpp --
 *
 *    The user-interface glue's thin adapters (contracts in uiForward.h).
 */
#include "qor/ui/uiForward.h"

#include "qor/ui/checkHandle.h"
#include "qor/qorRunState.h"

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"

namespace {

// Its members are all null. It takes the place of a missing table, so display itself is never null
// and the forwarders test only the single entry they need.
const UiDisplayOps noDisplay = {};
const UiDisplayOps *display = &noDisplay;

/* Calls the display operation, false when the back end has none. */
template <typename Fn, typename... Args>
bool
UiForward(Fn fn, Args... args)
{
   // A missing entry ends the expression before the call, so false means either no such operation
   // or a refusal by the back end.
   return fn != nullptr && fn(args...);
}

void
UiHandleCheck(void *data)
{
   (void)data;
   (void)UiGlue_CheckHandle();
}

/* Every virtual CPU's two poll classes and class 0. */
PollClassSet
UiHandleCheckClasses(void)
{
   // Starting from class 0 keeps the check registered even when no machine exists and the loop
   // below is skipped.
   PollClassSet set = PollClassSet_Singleton(POLL_CS_MAIN);
   const VMMain *vm = Main_GetVMMain();
   if (vm != nullptr) {
      for (int w = 0; w < 4; w++) {
         // Word w holds classes 32*w to 32*w+31, so class 33 is bit 1 of word 1. The OR keeps
         // class 0 and lets both class sets share words.
         set.bits[w] |= vm->firstClasses[w] | vm->secondClasses[w];
      }
   }
   return set;
}

}  // namespace

const UiDisplayOps *
UiGlue_SetDisplayOps(const UiDisplayOps *ops)
{
   const UiDisplayOps *old = display;
   display = ops != nullptr ? ops : &noDisplay;
   // The empty table is reported as nullptr, so the first registration returns nullptr and the
   // result can be passed straight back to restore the earlier state.
   return old == &noDisplay ? nullptr : old;
}

bool
UiGlue_UpdateRect(const ScreenRect *rect)
{
   return UiForward(display->updateRect, rect);
}

bool
UiGlue_FillRect(const ScreenRect *rect, uint32_t colour)
{
   return UiForward(display->fillRect, rect, colour);
}

bool
UiGlue_CopyRect(const ScreenRect *from, int32_t toX, int32_t toY)
{
   return UiForward(display->copyRect, from, toX, toY);
}

bool
UiGlue_DefineCursor(const UiCursorImage *cursor)
{
   return UiForward(display->defineCursor, cursor);
}

bool
UiGlue_SetCursorPosition(int32_t x, int32_t y, bool visible)
{
   return UiForward(display->setCursorPosition, x, y, visible);
}

bool
UiGlue_SetPalette(uint32_t first, uint32_t count, const uint32_t *colours)
{
   return UiForward(display->setPalette, first, count, colours);
}

bool
UiGlue_DefineSurface(uint32_t id, const UiModeRecord *format)
{
   return UiForward(display->defineSurface, id, format);
}

bool
UiGlue_DestroySurface(uint32_t id)
{
   return UiForward(display->destroySurface, id);
}

void
UiGlue_DisplayPointer(const UiPointerState *state)
{
   // A pointer event has no result, so it can't go through UiForward, which uses the operation's
   // answer as a bool.
   if (display->pointerEvent != nullptr) {
      display->pointerEvent(state);
   }
}

uint32_t
UiGlue_GetProduct(void)
{
   return ProductState_GetProduct();
}

bool
UiGlue_RegisterHandleCheck(void)
{
   // The classes are computed here, once. A VMMain put in place later doesn't change this
   // registration, so the machine must exist before the call for its classes to count.
   int rc = Poll_AddCallback(UiHandleCheckClasses(), 0, UiHandleCheck, nullptr, POLL_REALTIME,
                             0, nullptr);
   if (rc != POLL_STATUS_OK) {
      Log_Warning("UI: the handle check was not registered (%d).\n", rc);
      return false;
   }
   return true;
}

bool
UiGlue_CheckHandle(void)
{
   // Read once, so the test and the logged number concern the same handle.
   PlatHandle handle = HostIo_GetCheckHandle();
   /* Only whether the handle is open: a wait would take an automatic-reset event's signal. */
   if (handle != 0 && PlatHandle_IsValid(handle)) {
      Log_Message("UI: handle check: handle %u is open.\n", handle);
      return true;
   }
   // Handle 0 also ends here, so having no handle and having a closed one give the caller the same
   // error.
   PlatError_SetLast(ERROR_INVALID_HANDLE);
   Log_Warning("UI: handle check: handle %u failed: %s (%u).\n", handle,
               Err_CodeToText(ERROR_INVALID_HANDLE), uint32_t{ERROR_INVALID_HANDLE});
   return false;
}

void
Mks_InputPass(void)
{
}
