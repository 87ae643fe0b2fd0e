/*
 * platKeyboardLayout.cpp --
 *
 *    The active keyboard layout's name (see platKeyboardLayout.h).
 */
#include "platform/platKeyboardLayout.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex layoutLock;
std::string layoutName = "00000409";

}  // namespace

bool
PlatKeyboard_GetLayoutName(char *name)
{
   std::lock_guard<std::mutex> hold(layoutLock);
   size_t n = std::min<size_t>(layoutName.size(), PLAT_KL_NAMELENGTH - 1);
   memcpy(name, layoutName.data(), n);
   name[n] = '\0';
   return true;
}

void
PlatKeyboard_SetLayoutName(const char *name)
{
   std::lock_guard<std::mutex> hold(layoutLock);
   layoutName = name != nullptr ? name : "00000409";
}
