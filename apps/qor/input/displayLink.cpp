/*
 * displayLink.cpp --
 *
 *    The input side's table into the display layer (see displayLink.h).
 */
#include "qor/input/displayLink.h"

#include <atomic>

namespace {

/*
 * Filled by the display layer on the main thread; the VM window's thread
 * reads it too (a display change queued from its window procedure).
 */
std::atomic<const DisplayLinkOps *> installed{nullptr};

const DisplayLinkOps *
Ops(void)
{
   return installed.load(std::memory_order_acquire);
}

}  // namespace

void
DisplayLink_Set(const DisplayLinkOps *ops)
{
   installed.store(ops, std::memory_order_release);
}

void
DisplayLink_GetMode(DisplayMode *out)
{
   if (const DisplayLinkOps *ops = Ops()) {
      ops->getMode(out);
   } else {
      *out = DisplayMode{};
   }
}

void
DisplayLink_UpdateScreen(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   if (const DisplayLinkOps *ops = Ops()) {
      ops->updateScreen(left, top, right, bottom);
   }
}

void
DisplayLink_BackEndUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   if (const DisplayLinkOps *ops = Ops()) {
      ops->backEndUpdate(left, top, right, bottom);
   }
}

void
DisplayLink_BackEndFlush(void)
{
   if (const DisplayLinkOps *ops = Ops()) {
      ops->backEndFlush();
   }
}

bool
DisplayLink_RunOnMainThread(void (*fn)(void *data), void *data, int64_t delayUs)
{
   const DisplayLinkOps *ops = Ops();
   return ops != nullptr && ops->runOnMainThread(fn, data, delayUs);
}

bool
DisplayLink_AddOutput(const char *name)
{
   const DisplayLinkOps *ops = Ops();
   return ops != nullptr && ops->addOutput(name);
}

bool
DisplayLink_RemoveOutput(const char *name)
{
   const DisplayLinkOps *ops = Ops();
   return ops != nullptr && ops->removeOutput(name);
}
