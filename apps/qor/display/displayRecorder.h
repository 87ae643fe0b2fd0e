/*
 * displayRecorder.h --
 *
 *    A display back end that records every call it gets, with its slot
 *    number and arguments, and answers the queries as its settings say.
 *    Tests install it (Display_SetBackEndMakers) to watch what the layer
 *    and the producers of pixels ask of a back end; it draws nothing.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "qor/display/displayLayer.h"

struct DisplayRecordedCall {
   int slot;                       // the back end's slot number (30 = place cursor)
   std::vector<int64_t> args;      // the integer arguments; pointers as 0 / 1 (NULL or not)
};

struct DisplayRecorderSettings {
   bool ready3D = false;
   bool hasContext = false;
   bool windowSupported = false;
   bool placeCursor = true;        // placement {1, x, y, 0, 0, 1}
   bool recreateContext = true;
   bool plain = true;
};

struct DisplayRecorder {
   DisplayBackEnd be;              // first: the layer sees only this
   DisplayRecorderSettings settings;
   std::vector<DisplayRecordedCall> calls;
   FbSection section;              // the last one handed over (owned)
   bool released;
};

/* A new recorder (freed by its release operation, Display_Exit). */
DisplayRecorder *DisplayRecorder_Create(const DisplayRecorderSettings &settings);
/* The calls with slot (all with -1). */
std::vector<DisplayRecordedCall> DisplayRecorder_Calls(const DisplayRecorder *r, int slot);
void DisplayRecorder_Clear(DisplayRecorder *r);
