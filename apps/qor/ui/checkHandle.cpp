/*
 * checkHandle.cpp --
 *
 *    The host I/O services' handle of the glue's handle check (contract in
 *    checkHandle.h). It is read from the threads of the virtual CPUs and
 *    the main thread, so it is kept in an atomic word.
 */
#include "qor/ui/checkHandle.h"

#include <atomic>

namespace {

std::atomic<PlatHandle> checkHandle{0};

}  // namespace

void
HostIo_SetCheckHandle(PlatHandle handle)
{
   checkHandle.store(handle);
}

PlatHandle
HostIo_GetCheckHandle(void)
{
   return checkHandle.load();
}
