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
#include <map>
#include <utility>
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
   /* The 3D slots: surface contents by id (490 answers their size, 491 moves them). */
   std::map<uint32_t, std::vector<uint8_t>> surfaces;
   /* Answers of slot 489 in order, {state, result}; when used up: {1, 0}. */
   std::vector<std::pair<uint32_t, uint32_t>> queryAnswers;
   /* The renderer's capabilities by index (absent: not reported). */
   std::map<uint32_t, uint32_t> devCaps;
};

struct DisplayRecorder {
   DisplayBackEnd be;              // first: the layer sees only this
   DisplayRecorderSettings settings;
   std::vector<DisplayRecordedCall> calls;
   FbSection section;              // the last one handed over (owned)
   bool released;
};

/* Appends a call to the recorder behind be. */
void DisplayRecorder_Record(DisplayBackEnd *be, int slot, std::vector<int64_t> args);
/* The recorder's 3D slots (460-492): each records its slot and integer arguments. */
const struct Gfx3DBackEndOps *DisplayRecorder_Ops3D(void);

/* A new recorder (freed by its release operation, Display_Exit). */
DisplayRecorder *DisplayRecorder_Create(const DisplayRecorderSettings &settings);
/*
 * A maker for Display_SetBackEndMakers: a recorder with the default
 * settings, which DisplayRecorder_Made names afterwards (NULL before).
 */
DisplayBackEnd *DisplayRecorder_MakeDefault(void);
DisplayRecorder *DisplayRecorder_Made(void);
/* The calls with slot (all with -1). */
std::vector<DisplayRecordedCall> DisplayRecorder_Calls(const DisplayRecorder *r, int slot);
void DisplayRecorder_Clear(DisplayRecorder *r);
