/*
 * ruxWrapper.cpp --
 *
 *    The wrapper's record of the implementation library it loaded most
 *    recently. Loading may happen on any thread, so the record is an
 *    atomic pointer.
 */
#include "lib/ruxWrapper/ruxWrapperInt.h"

#include <atomic>

static std::atomic<RuxWrapperLibrary *> ruxLastLoaded{nullptr};

RuxWrapperLibrary *
RuxWrapper_LastLoadedLibrary(void)
{
   return ruxLastLoaded.load();
}

void
RuxWrapperNoteLoaded(RuxWrapperLibrary *library)
{
   ruxLastLoaded.store(library);
}

void
RuxWrapperNoteUnloaded(RuxWrapperLibrary *library)
{
   RuxWrapperLibrary *expected = library;
   ruxLastLoaded.compare_exchange_strong(expected, nullptr);
}
