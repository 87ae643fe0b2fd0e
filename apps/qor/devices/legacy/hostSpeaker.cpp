/*
 * hostSpeaker.cpp --
 *
 *    The host speaker's tone as a log line (contract in hostSpeaker.h).
 */
#include "qor/devices/legacy/hostSpeaker.h"

#include "log/log.h"

void
HostSpeaker_Set(bool enabled, uint32_t frequency, uint32_t count)
{
   Log_Message("HostSpeaker: enabled %d, frequency %u Hz, count %u.\n", enabled ? 1 : 0,
               frequency, count);
}
