/*
 * toviDllMain.cpp --
 *
 *    The library's entry point: process attach runs from the shared
 *    library's constructor, process detach from its destructor (thread
 *    detach is the frame's thread-exit hook). Only "tovi.dll" has these;
 *    programs that link the module statically trap nothing.
 */

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibInt.h"
#include "lib/tovi/toviInt.h"

namespace {

__attribute__((constructor)) void
ToviProcessAttach(void)
{
   /* A failed start-up leaves the library not ready; the control API then refuses. */
   (void)ILibFrame_ProcessAttach();
}

__attribute__((destructor)) void
ToviProcessDetach(void)
{
   /* The long operations, a running cancel and the remote loop end before the code goes. */
   ILibSyncDeinit();
   TOVIStubUnload();
   ILibFrame_ProcessDetach();
}

}  // namespace
