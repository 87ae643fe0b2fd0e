/*
 * displayLink.h --
 *
 *    What the input side asks of the display layer above it: the current
 *    mode (the pointer back end's full-view confinement), screen updates
 *    and the back end's update and flush (the VM window's paint), work on
 *    the main thread (display changes and the console's update requests)
 *    and the named outputs (the console's requests). The display layer
 *    fills the table when the input and display side starts and at its own
 *    start (Display_LinkInput), before any of these paths runs; the table
 *    stays for the process's life.
 *
 *    Until it is filled the mode is all zero (the layer's own before it
 *    starts), updates and flushes do nothing and the calls that answer
 *    report failure.
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMode.h"

/*
 * Filled by the display layer above (apps/qor/display/displayLayer.cpp) and
 * set with DisplayLink_Set by Display_LinkInput when the input and display
 * side starts.
 */
struct DisplayLinkOps {
   void (*getMode)(DisplayMode *out);
   void (*updateScreen)(int32_t left, int32_t top, int32_t right, int32_t bottom);
   void (*backEndUpdate)(int32_t left, int32_t top, int32_t right, int32_t bottom);
   void (*backEndFlush)(void);
   /* True when fn(data) was scheduled to run on the main thread delayUs later. */
   bool (*runOnMainThread)(void (*fn)(void *data), void *data, int64_t delayUs);
   /* A named output configured from its preferences; false when not made or the name is taken. */
   bool (*addOutput)(const char *name);
   /* False (nothing changed) when no output has the name. */
   bool (*removeOutput)(const char *name);
};

/* Installs ops (NULL: none). */
void DisplayLink_Set(const DisplayLinkOps *ops);

void DisplayLink_GetMode(DisplayMode *out);
void DisplayLink_UpdateScreen(int32_t left, int32_t top, int32_t right, int32_t bottom);
void DisplayLink_BackEndUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom);
void DisplayLink_BackEndFlush(void);
bool DisplayLink_RunOnMainThread(void (*fn)(void *data), void *data, int64_t delayUs);
bool DisplayLink_AddOutput(const char *name);
bool DisplayLink_RemoveOutput(const char *name);
