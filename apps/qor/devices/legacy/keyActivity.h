/*
 * keyActivity.h --
 *
 *    The key activity hooks of the keyboard controller: called on each
 *    key release and whenever the guest empties the keyboard queue, while
 *    the key activity setting is on. They count their calls and keep the
 *    last arguments; nothing else acts on them.
 */
#pragma once

#include <cstdint>

void KeyActivity_KeyReleased(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
void KeyActivity_QueueDrained(void);

struct KeyActivityCounts {
   uint32_t released;
   uint32_t drained;
   uint32_t lastArgs[5];
};
KeyActivityCounts KeyActivity_Counts(void);
void KeyActivity_Reset(void);
