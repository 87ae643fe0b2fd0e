/*
 * platWinVersion.cpp --
 *
 *    The configurable Windows version record.
 */
#include "platform/platWinVersion.h"

#include <cstring>
#include <mutex>

// Guards the flag and the record together, so a reader cannot see a half-copied record while
// another thread sets one.
static std::mutex platWinVersionLock;
static bool platWinVersionSet = false;
static PlatWinVersion platWinVersion;

// Builds the record from constants and takes no lock, which lets PlatWinVersion_Get call it while
// holding the lock. The memset clears what is not assigned below, including the tail of
// csdVersion.
void
PlatWinVersion_GetDefault(PlatWinVersion *out)
{
   memset(out, 0, sizeof *out);
   out->available = true;
   out->hasExtended = true;
   out->major = 6;
   out->minor = 1;
   out->build = 7601;
   out->platformId = PLAT_VER_PLATFORM_WIN32_NT;
   strcpy(out->csdVersion, "Service Pack 1");
   out->servicePackMajor = 1;
   out->servicePackMinor = 0;
   out->suiteMask = 0x0100;   /* single-user terminal services */
   out->productType = PLAT_VER_NT_WORKSTATION;
   out->hasProductInfo = true;
   out->productInfo = 1;      /* Ultimate */
   out->hasWow64Calls = true;
   out->isWow64 = false;
#if defined(__x86_64__)
   out->nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__i386__)
   out->nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_INTEL;
#elif defined(__aarch64__)
   out->nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_ARM64;
#else
   out->nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
   out->processArchitecture = out->nativeArchitecture;
}

void
PlatWinVersion_Get(PlatWinVersion *out)
{
   std::lock_guard<std::mutex> guard(platWinVersionLock);
   if (platWinVersionSet) {
      *out = platWinVersion;
   } else {
      PlatWinVersion_GetDefault(out);
   }
}

// Copies the record, so the caller's may go afterwards. NULL just clears the flag, and the next
// Get builds the default again.
void
PlatWinVersion_Set(const PlatWinVersion *version)
{
   std::lock_guard<std::mutex> guard(platWinVersionLock);
   platWinVersionSet = version != nullptr;
   if (version != nullptr) {
      platWinVersion = *version;
      // Ends the text even when the caller filled all 128 bytes; the last byte is given up for the
      // terminator.
      platWinVersion.csdVersion[sizeof platWinVersion.csdVersion - 1] = '\0';
   }
}
