/*
 * outputs.h --
 *
 *    Named outputs: extra hosted display objects created by name, each
 *    configured from preferences whose defaults come from one of three
 *    presets ("low", "medium", and every other name). The table maps the
 *    name to its display object and frees its entries.
 *
 *    Runs on the main thread (the display layer's).
 */
#pragma once

#include <cstdint>

struct DisplayObject;

/* Owned by the caller until OutputConfig_Free. */
struct OutputConfig {
   char *name;             // freed with the record
   int32_t a, b, c, d, e, f;
   uint8_t constant;       // always 1
   bool g, h;
   int32_t sampleRate;     // Hz
   bool i, j;
};

#define OUTPUT_PRESET_LOW "low"
#define OUTPUT_PRESET_MEDIUM "medium"
/* The preference of a field: "pref.mks.output.<name>.<field>". */
#define OUTPUT_PREF_FORMAT "pref.mks.output.%s.%s"

OutputConfig *OutputConfig_Create(const char *name);
void OutputConfig_Free(OutputConfig *config);

void OutputTable_Create(void);
void OutputTable_Destroy(void);
/* False when the object cannot be made, or (the new object removed again) the name is taken. */
bool Output_Add(const char *name, const OutputConfig *config);
/* Output_Add with the configuration OutputConfig_Create makes for name. */
bool Output_AddByName(const char *name);
/* False (nothing changed) when the name is not in the table. */
bool Output_Remove(const char *name);
DisplayObject *Output_Find(const char *name);
