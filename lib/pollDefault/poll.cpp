/*
 * poll.cpp --
 *
 *    The front end of the poll loop: the installed implementation and the
 *    entry points that forward to it.
 */
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"

#include "misc/panic.h"

#include <atomic>

static std::atomic<const PollImpl *> pollImpl{nullptr};

enum { POLL_TURN_TIMEOUT_US = 1000000 };

/* The installed implementation; none installed is a programming error. */
static const PollImpl *
PollGetImpl(void)
{
   const PollImpl *impl = pollImpl.load();
   ASSERT(impl != nullptr);
   return impl;
}

bool
Poll_IsInitialized(void)
{
   return pollImpl.load() != nullptr;
}

void
Poll_InitWithImpl(const PollImpl *impl)
{
   ASSERT(impl != nullptr);
   pollImpl = impl;
   impl->init();
}

void
Poll_InitDefault(void)
{
   Poll_InitWithImpl(&pollDefaultImpl);
}

void
Poll_Exit(void)
{
   const PollImpl *impl = pollImpl.exchange(nullptr);
   if (impl != nullptr) {
      impl->exit();
   }
}

int
Poll_AddCallback(PollClassSet classSet, int flags, PollerFunction f, void *clientData,
                 int type, intptr_t info, void *lock)
{
   return PollGetImpl()->callbackAdd(classSet, flags, f, clientData, type, info, lock);
}

bool
Poll_RemoveCallback(PollClassSet classSet, int flags, PollerFunction f, void *clientData,
                    int type)
{
   return PollGetImpl()->callbackRemove(classSet, flags, f, clientData, type);
}

int
PollMain_Add(int flags, PollerFunction f, void *clientData, int type, intptr_t info, void *lock)
{
   return Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), flags, f, clientData, type, info,
                           lock);
}

bool
PollMain_Remove(int flags, PollerFunction f, void *clientData, int type)
{
   return Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), flags, f, clientData, type);
}

void
Poll_Loop(bool loop, bool *exit, int pollClass)
{
   PollGetImpl()->loopTimeout(loop, exit, pollClass, POLL_TURN_TIMEOUT_US);
}

void
Poll_LoopTimeout(bool loop, bool *exit, int pollClass)
{
   PollGetImpl()->loopTimeout(loop, exit, pollClass, POLL_TURN_TIMEOUT_US);
}

void
Poll_LoopOnce(int pollClass, int64_t timeoutUs, bool *exit)
{
   PollGetImpl()->loopTimeout(false, exit, pollClass, timeoutUs);
}

/* The flags of a timer added by Poll_AddEventCallback. */
static int
PollEventFlags(bool periodic)
{
   return POLL_FLAG_REMOVE_AT_POWEROFF | (periodic ? POLL_FLAG_PERIODIC : 0);
}

int
Poll_AddEventCallback(PollerFunction f, void *clientData, bool periodic, int64_t delayUs,
                      void *lock)
{
   return PollGetImpl()->callbackAdd(PollClassSet_Singleton(POLL_CS_MAIN),
                                     PollEventFlags(periodic), f, clientData, POLL_REALTIME,
                                     (intptr_t)delayUs, lock);
}

bool
Poll_RemoveEventCallback(PollerFunction f, void *clientData, bool periodic)
{
   return PollGetImpl()->callbackRemove(PollClassSet_Singleton(POLL_CS_MAIN),
                                        PollEventFlags(periodic), f, clientData,
                                        POLL_REALTIME);
}
