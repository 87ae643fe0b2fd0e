/*
 * keyActivity.cpp --
 *
 *    The key activity hooks (contract in keyActivity.h). They run on the
 *    device thread under the process-wide device lock.
 */
#include "qor/devices/legacy/keyActivity.h"

namespace {

KeyActivityCounts counts{};

}  // namespace

void
KeyActivity_KeyReleased(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
   counts.released++;
   counts.lastArgs[0] = a;
   counts.lastArgs[1] = b;
   counts.lastArgs[2] = c;
   counts.lastArgs[3] = d;
   counts.lastArgs[4] = e;
}

void
KeyActivity_QueueDrained(void)
{
   counts.drained++;
}

KeyActivityCounts
KeyActivity_Counts(void)
{
   return counts;
}

void
KeyActivity_Reset(void)
{
   counts = KeyActivityCounts{};
}
