/*
 * displayLink.cpp --
 *
 *    The input side's table into the display layer (see displayLink.h).
 */
#include "qor/input/displayLink.h"

namespace {

const DisplayLinkOps *linkOps = nullptr;   // filled by the display layer

}  // namespace

void
DisplayLink_Set(const DisplayLinkOps *ops)
{
   linkOps = ops;
}

void
DisplayLink_GetMode(DisplayMode *out)
{
   if (linkOps != nullptr) {
      linkOps->getMode(out);
   } else {
      *out = DisplayMode{};
   }
}

void
DisplayLink_UpdateScreen(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   if (linkOps != nullptr) {
      linkOps->updateScreen(left, top, right, bottom);
   }
}

void
DisplayLink_BackEndUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   if (linkOps != nullptr) {
      linkOps->backEndUpdate(left, top, right, bottom);
   }
}

void
DisplayLink_BackEndFlush(void)
{
   if (linkOps != nullptr) {
      linkOps->backEndFlush();
   }
}

bool
DisplayLink_RunOnMainThread(void (*fn)(void *data), void *data, int64_t delayUs)
{
   return linkOps != nullptr && linkOps->runOnMainThread(fn, data, delayUs);
}

bool
DisplayLink_AddOutput(const char *name)
{
   return linkOps != nullptr && linkOps->addOutput(name);
}

bool
DisplayLink_RemoveOutput(const char *name)
{
   return linkOps != nullptr && linkOps->removeOutput(name);
}
