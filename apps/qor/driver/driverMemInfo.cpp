/*
 * driverMemInfo.cpp --
 *
 *    The host driver's memory information for the machine's statistics:
 *    the memory statistics record followed by the per-machine entries.
 */
#include <cinttypes>

#include "log/log.h"
#include "platform/platDriverRecords.h"
#include "platform/platError.h"
#include "qor/driver/driver.h"

int
VmDriver_GetMemoryInfo(uint8_t *buffer, uint32_t maxEntries)
{
   if (!Driver_IsMainOpen()) {
      Log_Warning("Driver: no memory information without the driver (error %u).\n",
                  PlatError_GetLast());
      return -1;
   }
   uint32_t size = PLATDRV_STATS_SIZE + maxEntries * PLATDRV_STATS_MACHINE_SIZE;
   if (Driver_Call(0x81013F80, maxEntries, buffer, size) != 0) {
      Log_Warning("Driver: the memory information query failed (error %u).\n",
                  PlatError_GetLast());
      return -1;
   }
   return 0;
}
