/*
 * CAppContext.cpp --
 *
 *    The context's first-use creation behind its own spin flag.
 */
#include "bootstrapper/CAppContext.h"

#include "bootstrapper/firstUse.h"

CAppContext *
GetAppContext()
{
   static std::atomic<int> spin{0};
   static CAppContext *context = nullptr;
   return FirstUse(spin, context);
}
