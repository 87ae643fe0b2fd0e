/*
 * pqExtTest.cpp --
 *
 *    A small extension library for the extension registry's tests. Its
 *    module text's arguments steer it: "version=N" is the version its
 *    query answers, "ops=N" the version its operations claim, "fail" makes
 *    the instance creation fail, "file=PATH" (the last argument) appends a
 *    line to PATH for each instance made ("create <module text>") and
 *    destroyed ("destroy"). PqExtTest_State tells the test what it saw.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/input/extModules.h"

namespace {

struct State {
   int inits;
   int shutdowns;
   int creates;
   int destroys;
   const ExtHostServices *services;   // of the last instance made
};
State state;

uint32_t
Arg(const char *spec, const char *key, uint32_t fallback)
{
   const char *p = strstr(spec, key);
   return p == nullptr ? fallback : (uint32_t)strtoul(p + strlen(key), nullptr, 10);
}

/* Appends "what" and the module text to the file its "file=" argument names, if any. */
void
Trace(const char *spec, const char *what)
{
   const char *p = strstr(spec, "file=");
   if (p == nullptr) {
      return;
   }
   FILE *f = fopen(p + strlen("file="), "a");
   if (f != nullptr) {
      fprintf(f, "%s %s\n", what, spec);
      fclose(f);
   }
}

void
Destroy(void *handle)
{
   state.destroys++;
   Trace(static_cast<const char *>(handle), "destroy");
   free(handle);
}

ExtOps ops[3];

}  // namespace

extern "C" {

__attribute__((visibility("default"))) State *
PqExtTest_State(void)
{
   return &state;
}

__attribute__((visibility("default"))) void
PqExt_Init(void)
{
   state.inits++;
}

__attribute__((visibility("default"))) void
PqExt_Shutdown(void)
{
   state.shutdowns++;
}

__attribute__((visibility("default"))) uint32_t
PqExt_QueryVersion(const char *spec)
{
   return Arg(spec, "version=", 1);
}

__attribute__((visibility("default"))) bool
PqExt_CreateInstance(const char *spec, uint32_t *version, const ExtOps **out, void **handle)
{
   if (strstr(spec, ",fail") != nullptr) {
      return false;
   }
   state.creates++;
   state.services = reinterpret_cast<const ExtHostServices *>(version);
   uint32_t claimed = Arg(spec, "ops=", *version);
   ExtOps *o = &ops[claimed > 2 ? 2 : claimed];
   o->version = claimed;
   o->destroy = Destroy;
   *out = o;
   *handle = strdup(spec);
   Trace(spec, "create");
   return true;
}

}  // extern "C"
