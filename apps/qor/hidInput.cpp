/*
 * hidInput.cpp --
 *
 *    The virtual keyboard and pointer (see hidInput.h).
 */
#include "qor/hidInput.h"

#include <mutex>

namespace {

std::mutex inputLock;
const HidInputOps *backend = nullptr;
bool keyboardMade = false;
bool pointerMade = false;
uint64_t dropped = 0;

}  // namespace

const HidInputOps *
HidInput_SetBackend(const HidInputOps *ops)
{
   std::lock_guard<std::mutex> guard(inputLock);
   const HidInputOps *old = backend;
   backend = ops;
   keyboardMade = false;
   pointerMade = false;
   return old;
}

void
HidInput_SendKey(const HidKeyEvent *event)
{
   std::lock_guard<std::mutex> guard(inputLock);
   if (backend == nullptr) {
      dropped++;
      return;
   }
   if (!keyboardMade) {
      if (backend->createKeyboard != nullptr) {
         backend->createKeyboard();
      }
      keyboardMade = true;
   }
   backend->postKey(event);
}

void
HidInput_SendPointer(const HidPointerEvent *event, uint32_t report)
{
   std::lock_guard<std::mutex> guard(inputLock);
   if (backend == nullptr) {
      dropped++;
      return;
   }
   if (!pointerMade) {
      if (backend->createPointer != nullptr) {
         backend->createPointer();
      }
      pointerMade = true;
   }
   backend->postPointer(event, report);
}

uint64_t
HidInput_DroppedCount(void)
{
   std::lock_guard<std::mutex> guard(inputLock);
   return dropped;
}
