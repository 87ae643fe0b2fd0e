/*
 * mainEntry.h --
 *
 *    The core's numbered request entries: a module defines an entry by
 *    name and installs its handler on the number it gets; the core then
 *    delivers requests of that kind through the number (on this host the
 *    guest port bridge delivers the guest channel's accesses this way).
 *    Device thread; entries are defined during set-up.
 */
#pragma once

#include <cstdint>

enum {
   MAIN_MAX_ENTRIES = 32,
   MAIN_NO_ENTRY = 0xFFFF,
};

/* What a request carries: two leading words, the access size, its direction and a value cell. */
struct MainEntryRequest {
   uint32_t words[2];
   uint32_t size;
   uint32_t direction;
   uint8_t value[4];
};

typedef int (*MainEntryHandlerFn)(uint32_t word0, uint32_t word1, MainEntryRequest *request);

/*
 * The entry of name (defined once; the same name later gives the same
 * number and keeps the first value). MAIN_NO_ENTRY when the table is full.
 */
uint16_t Main_DefineEntry(const char *name, int32_t value);
/* Installs handler (NULL: none) on entry with its two data words; nothing for an unknown number. */
void Main_SetEntryHandler(uint16_t entry, MainEntryHandlerFn handler, void *data1, void *data2);
/* The core's delivery: the handler's answer, -1 when the entry has none. */
int Main_CallEntry(uint16_t entry, uint32_t word0, uint32_t word1, MainEntryRequest *request);
/* The value an entry was defined with; -1 for an unknown number. */
int32_t Main_GetEntryValue(uint16_t entry);
