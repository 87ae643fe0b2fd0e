/*
 * platRandom.cpp --
 *
 *    CryptoAPI random bytes over getrandom. Context handles are numbers
 *    from a counter kept in a set of live handles, so that a released or
 *    made-up handle is refused instead of being dereferenced.
 */
#include "platform/platRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "platform/platError.h"

namespace {

std::mutex randomLock;
std::unordered_set<HCRYPTPROV> *liveContexts;   /* under randomLock; never freed */
HCRYPTPROV nextContext = 1;                      /* under randomLock */

bool
PlatRandomIsLive(HCRYPTPROV prov)
{
   std::lock_guard<std::mutex> guard(randomLock);
   return liveContexts != nullptr && liveContexts->count(prov) != 0;
}

}  // namespace

bool
PlatRandom_AcquireContext(HCRYPTPROV *prov, const char *container, const char *provider,
                          uint32_t provType, uint32_t flags)
{
   (void)provider;   /* every provider name stands for the same source */
   if (prov == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   *prov = 0;
   if (provType != PROV_RSA_FULL) {
      PlatError_SetLast(NTE_BAD_PROV_TYPE);
      return false;
   }
   if (flags != CRYPT_VERIFYCONTEXT) {
      PlatError_SetLast(NTE_BAD_FLAGS);
      return false;
   }
   if (container != nullptr) {
      PlatError_SetLast(NTE_BAD_KEYSET_PARAM);
      return false;
   }
   std::lock_guard<std::mutex> guard(randomLock);
   if (liveContexts == nullptr) {
      liveContexts = new std::unordered_set<HCRYPTPROV>();
   }
   *prov = nextContext++;
   liveContexts->insert(*prov);
   return true;
}

bool
PlatRandom_GenRandom(HCRYPTPROV prov, uint32_t length, uint8_t *buffer)
{
   if (!PlatRandomIsLive(prov)) {
      PlatError_SetLast(NTE_BAD_UID);
      return false;
   }
   if (buffer == nullptr && length != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   /*
    * getrandom may return fewer bytes than asked (large requests, or a
    * signal during one of more than 256 bytes): go on until all are there.
    */
   uint32_t done = 0;
   while (done < length) {
      ssize_t got = getrandom(buffer + done, length - done, 0);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         PlatError_SetFromErrno();
         return false;
      }
      done += static_cast<uint32_t>(got);
   }
   return true;
}

bool
PlatRandom_ReleaseContext(HCRYPTPROV prov, uint32_t flags)
{
   if (flags != 0) {
      PlatError_SetLast(NTE_BAD_FLAGS);
      return false;
   }
   std::lock_guard<std::mutex> guard(randomLock);
   if (liveContexts == nullptr || liveContexts->erase(prov) == 0) {
      PlatError_SetLast(NTE_BAD_UID);
      return false;
   }
   return true;
}
