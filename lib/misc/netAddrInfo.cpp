/*
 * netAddrInfo.cpp --
 *
 *    Address resolution bound on first use (see netAddrInfo.h). The
 *    system's socket library here is the platform's resolver.
 */
#include "misc/netAddrInfo.h"

#include "platform/platError.h"

#include <atomic>

NetGetAddrInfoFn
Net_LoadAddrInfoFuncs(void)
{
   return PlatSocket_GetAddrInfo;
}

int
Net_GetAddrInfo(const char *node, const char *service, const PlatAddrInfo *hints,
                PlatAddrInfo **result)
{
   static std::atomic<NetGetAddrInfoFn> bound{nullptr};
   NetGetAddrInfoFn fn = bound.load(std::memory_order_acquire);
   if (fn == nullptr) {
      fn = Net_LoadAddrInfoFuncs();
      bound.store(fn, std::memory_order_release);
   }
   int rc = fn(node, service, hints, result);
   PlatError_SetLast((uint32_t)rc);
   return rc;
}
