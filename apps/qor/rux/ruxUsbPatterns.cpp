/*
 * ruxUsbPatterns.cpp --
 *
 *    The cached USB-pattern text of the automation server
 *    (ruxUsbPatterns.h), under its own lock: the USB layer's callers
 *    refresh it on the main thread, automation requests may read it from
 *    elsewhere.
 */
#include "qor/rux/ruxUsbPatterns.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qor/usb/usb.h"

namespace {
std::mutex patternLock;
std::string patterns;
bool cached;
}  // namespace

void
RuxServer_RefreshUsbPatterns(void)
{
   char *text = Usb_AutoconnectText();
   std::lock_guard<std::mutex> hold(patternLock);
   patterns = text != nullptr ? text : "";
   cached = text != nullptr;
   free(text);
}

void
RuxServer_FreeUsbPatterns(void)
{
   std::lock_guard<std::mutex> hold(patternLock);
   std::string().swap(patterns);
   cached = false;
}

char *
RuxServer_GetUsbPatterns(void)
{
   std::lock_guard<std::mutex> hold(patternLock);
   return strdup(cached ? patterns.c_str() : "");
}
