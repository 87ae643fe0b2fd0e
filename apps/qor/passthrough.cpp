/*
 * passthrough.cpp --
 *
 *    The passthrough layer's parameters, read once (see passthrough.h).
 *    The main thread reads them during power-on; nothing changes them
 *    afterwards.
 */
#include "qor/passthrough.h"

#include "config/config.h"

#include <cstdlib>

namespace {

// Static storage, so every field is zero or NULL until the first read. The object owns its three
// strings.
PassthroughParams passthroughParams;
bool passthroughRead;

}  // namespace

void
Passthrough_ReadSettings(void)
{
   if (passthroughRead) {
      return;
   }
   passthroughRead = true;
   PassthroughParams &p = passthroughParams;
   p.devicePrefix = Config_GetString(nullptr, "passthrough.devicePrefix");
   p.ignoreList = Config_GetString(nullptr, "passthrough.ignoreList");
   p.inquiryVendor = Config_GetString(nullptr, "passthrough.inquiryVendor");
   p.maxRequests = Config_GetLong(8, "passthrough.maxRequests");
   p.maxSgEntries = Config_GetLong(64, "passthrough.maxSgEntries");
   p.maxTransferKB = Config_GetLong(64, "passthrough.maxTransferKB");
   p.retries = Config_GetLong(12, "passthrough.retries");
   p.timeoutSec = Config_GetLong(60, "passthrough.timeoutSec");
   p.longTimeoutSec = Config_GetLong(600, "passthrough.longTimeoutSec");
   // The two interval fields are unsigned 64-bit, unlike the 32-bit fields above, hence the casts.
   // The first argument is the value used when the setting is absent, here 200000.
   p.pollIntervalUs = (uint64_t)(int64_t)Config_GetLong(200000, "passthrough.pollIntervalUs");
   p.idleIntervalUs = (uint64_t)(int64_t)Config_GetLong(2000000, "passthrough.idleIntervalUs");
   p.enabled = Config_GetBool(true, "passthrough.enabled");
   p.logCommands = Config_GetBool(false, "passthrough.logCommands");
}

void
Passthrough_ResetForTest(void)
{
   passthroughRead = false;
   // The strings have to go before the struct is overwritten, or their only pointers would be
   // lost. Freeing NULL does nothing, so a reset before the first read is fine too.
   free(passthroughParams.devicePrefix);
   free(passthroughParams.ignoreList);
   free(passthroughParams.inquiryVendor);
   passthroughParams = PassthroughParams{};
}

const PassthroughParams *
Passthrough_GetParams(void)
{
   // The address stays the same across resets, but strings taken from it die with
   // Passthrough_ResetForTest.
   return &passthroughParams;
}
