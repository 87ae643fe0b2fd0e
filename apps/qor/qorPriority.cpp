/*
 * qorPriority.cpp --
 *
 *    The VM process's priority class: normal while the machine is off,
 *    otherwise what the settings ask for while the input is grabbed or not.
 */
#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "platform/platProcess.h"
#include "qor/qorRunState.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

/* Profilers that own the process's priority while they are loaded. */
static const char *const MAIN_PRIORITY_OWNERS[] = {"pqprofiler.dll", "pqsampler.dll"};

/* The wanted priority word (a new string). */
static char *
MainPriorityWord(bool poweredOff)
{
   VMMain *vm = Main_GetVMMain();
   // The null test has to come before inputGrabbed is read below. The literal is duplicated
   // because the caller frees whatever comes back.
   if (poweredOff || vm == nullptr) {
      return strdup("normal");
   }
   const char *which = vm->inputGrabbed ? "grabbed" : "ungrabbed";
   char *word = Config_GetString(nullptr, "priority.%s", which);
   // An unset and an empty setting count the same. While the input is grabbed, "priority.grabbed"
   // is asked first, then "pref.priority.grabbed", whose default is "normal".
   if (word == nullptr || word[0] == '\0') {
      free(word);
      char name[64];
      snprintf(name, sizeof name, "pref.priority.%s", which);
      word = Config_GetPrefStringCopy("normal", name);
   }
   return word;
}

void
Main_ApplyPriority(bool poweredOff)
{
   char *word = MainPriorityWord(poweredOff);
   // Normal is the fallback: a null word or one other than "high" and "idle", compared without
   // regard to case, leaves it in place.
   uint32_t wanted = PLAT_NORMAL_PRIORITY_CLASS;
   if (word != nullptr && strcasecmp(word, "high") == 0) {
      wanted = PLAT_HIGH_PRIORITY_CLASS;
   } else if (word != nullptr && strcasecmp(word, "idle") == 0) {
      wanted = PLAT_IDLE_PRIORITY_CLASS;
   }
   free(word);
   // Leaving here when nothing would change also keeps the profiler warning out of the log.
   if (PlatProcess_GetPriorityClass() == wanted) {
      return;
   }
   bool ownerLoaded = false;
   for (const char *name : MAIN_PRIORITY_OWNERS) {
      ownerLoaded = ownerLoaded || Win32U_GetModuleHandle(name) != nullptr;
   }
   if (ownerLoaded && !Config_GetBool(false, "priority.overrideProfiler")) {
      Log_Warning("QOR: a profiler is loaded; the priority class stays as it is.\n");
      return;
   }
   if (!PlatProcess_SetPriorityClass(wanted)) {
      Log_Warning("QOR: the priority class %u could not be set: error %u.\n", wanted,
                  PlatError_GetLast());
   }
}

void
Main_SetInputGrabbed(bool grabbed)
{
   VMMain *vm = Main_GetVMMain();
   ASSERT(vm != nullptr || !Main_IsPoweredOn());
   if (vm == nullptr || vm->inputGrabbed == grabbed) {
      return;
   }
   // The flag must be stored before the call, since MainPriorityWord reads it back from the record
   // to choose between the two settings.
   vm->inputGrabbed = grabbed;
   Main_ApplyPriority(false);
}
