/*
 * hostKind.cpp --
 *
 *    The host kind of the VM process (hostKind.h).
 */
#include "qor/hostKind.h"

#include <atomic>

namespace {
std::atomic<int> hostKind{MAIN_HOST_KIND_OTHER};
}

int
Main_GetHostKind(void)
{
   return hostKind.load();
}

void
Main_SetHostKind(int kind)
{
   hostKind.store(kind);
}
