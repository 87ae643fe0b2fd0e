/*
 * passthrough.h --
 *
 *    The parameters of the passthrough layer (host SCSI devices handed to
 *    the guest), read from the settings once per process.
 */
#pragma once

#include <cstdint>

struct PassthroughParams {
   char *devicePrefix;        // "passthrough.devicePrefix"
   char *ignoreList;          // "passthrough.ignoreList"
   char *inquiryVendor;       // "passthrough.inquiryVendor"
   int32_t maxRequests;       // 8
   int32_t maxSgEntries;      // 64
   int32_t maxTransferKB;     // 64
   int32_t retries;           // 12
   int32_t timeoutSec;        // 60
   int32_t longTimeoutSec;    // 600
   uint64_t pollIntervalUs;   // 200000
   uint64_t idleIntervalUs;   // 2000000
   bool enabled;              // TRUE
   bool logCommands;          // FALSE
};

/* Reads the parameters the first time it is called; later calls change nothing. */
void Passthrough_ReadSettings(void);

/* Forgets what was read, so that the next Passthrough_ReadSettings reads again (tests). */
void Passthrough_ResetForTest(void);

/* The parameters (all zero before Passthrough_ReadSettings). */
const PassthroughParams *Passthrough_GetParams(void);
