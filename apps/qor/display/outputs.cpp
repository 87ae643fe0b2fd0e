/*
 * outputs.cpp --
 *
 *    Named outputs and their configuration (see outputs.h).
 */
#include "qor/display/outputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/preference.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "qor/display/displayLayer.h"

namespace {

struct Preset {
   int32_t a, b, c, d, e, f;
   bool g, h;
   int32_t sampleRate;
   bool i, j;
};
const Preset kPresets[3] = {
   {200000, 0x3333, 1, 0, 800000000, 32, false, false, 11025, false, true},
   {100000, 0x6666, 1, 0, 80000000, 32, false, false, 22050, false, true},
   {40000, 0x5555, 1, 0, 20000000, 32, false, false, 44100, true, true},
};

struct OutputEntry {
   char *name;
   DisplayObject *object;
};

HashTable *table = nullptr;

void
FreeEntry(void *value)
{
   OutputEntry *e = static_cast<OutputEntry *>(value);
   free(e->name);
   free(e);
}

int32_t
IntPref(const char *name, const char *field, int32_t def)
{
   char buf[128];
   snprintf(buf, sizeof buf, OUTPUT_PREF_FORMAT, name, field);
   return Preference_GetIntValue(buf, def);
}

bool
BoolPref(const char *name, const char *field, bool def)
{
   char buf[128];
   snprintf(buf, sizeof buf, OUTPUT_PREF_FORMAT, name, field);
   return Preference_GetBoolValue(buf, def);
}

int
RemoveObjectOf(const void *, void *value, void *)
{
   (void)Display_RemoveObject(static_cast<OutputEntry *>(value)->object);
   return 0;
}

}  // namespace

OutputConfig *
OutputConfig_Create(const char *name)
{
   const Preset &p = strcmp(name, OUTPUT_PRESET_LOW) == 0      ? kPresets[0]
                     : strcmp(name, OUTPUT_PRESET_MEDIUM) == 0 ? kPresets[1]
                                                               : kPresets[2];
   OutputConfig *c = static_cast<OutputConfig *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      return nullptr;
   }
   c->name = strdup(name);
   c->a = IntPref(name, "a", p.a);
   c->b = IntPref(name, "b", p.b);
   c->c = IntPref(name, "c", p.c);
   c->d = IntPref(name, "d", p.d);
   c->e = IntPref(name, "e", p.e);
   c->f = IntPref(name, "f", p.f);
   c->constant = 1;
   c->g = BoolPref(name, "g", p.g);
   c->h = BoolPref(name, "h", p.h);
   c->sampleRate = IntPref(name, "sampleRate", p.sampleRate);
   c->i = BoolPref(name, "i", p.i);
   c->j = BoolPref(name, "j", p.j);
   return c;
}

void
OutputConfig_Free(OutputConfig *config)
{
   if (config != nullptr) {
      free(config->name);
      free(config);
   }
}

void
OutputTable_Create(void)
{
   if (table == nullptr) {
      table = HashTable_Alloc(4, HASH_STRING_KEY | HASH_FLAG_COPYKEY, FreeEntry);
   }
}

void
OutputTable_Destroy(void)
{
   if (table != nullptr) {
      (void)HashTable_ForEach(table, RemoveObjectOf, nullptr);
   }
   HashTable_Free(table);
   table = nullptr;
}

bool
Output_Add(const char *name, const OutputConfig *config)
{
   if (table == nullptr) {
      return false;
   }
   DisplayObject *o = Display_AddHostedObject(config);
   if (o == nullptr) {
      Log_Message("Outputs: no display object for \"%s\".\n", name);
      return false;
   }
   OutputEntry *e = static_cast<OutputEntry *>(calloc(1, sizeof *e));
   if (e == nullptr || (e->name = strdup(name)) == nullptr) {
      free(e);
      (void)Display_RemoveObject(o);
      return false;
   }
   e->object = o;
   if (!HashTable_Add(table, name, e)) {
      Log_Message("Outputs: an output named \"%s\" exists already.\n", name);
      FreeEntry(e);
      (void)Display_RemoveObject(o);
      return false;
   }
   return true;
}

bool
Output_AddByName(const char *name)
{
   OutputConfig *config = OutputConfig_Create(name);
   bool made = config != nullptr && Output_Add(name, config);
   OutputConfig_Free(config);
   return made;
}

bool
Output_Remove(const char *name)
{
   void *value = nullptr;
   if (table == nullptr || !HashTable_Find(table, name, &value)) {
      return false;
   }
   (void)Display_RemoveObject(static_cast<OutputEntry *>(value)->object);
   (void)HashTable_Remove(table, name);
   Display_ClearHostedFlag();
   return true;
}

DisplayObject *
Output_Find(const char *name)
{
   void *value = nullptr;
   return table != nullptr && HashTable_Find(table, name, &value)
             ? static_cast<OutputEntry *>(value)->object
             : nullptr;
}
