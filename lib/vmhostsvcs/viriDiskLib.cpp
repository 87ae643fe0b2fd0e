/*
 * viriDiskLib.cpp --
 *
 *    The disk library's options as the host settings give them: every
 *    setting is read with the library's current value as its default and
 *    stored back into its option record, and the two default
 *    asynchronous-I/O manager names are chosen.
 *
 *    The option record's text fields point at texts the host keeps alive:
 *    the copies below live until the next load replaces them (the
 *    library's built-in texts are never freed).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "disklib/diskLib.h"
#include "log/log.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The texts this module handed to the option record. */
char *keptTmpExtension;
char *keptBufferedAioMgr;
char *keptUnbufferedAioMgr;

/* Replaces *field by value (owned through *kept); a previous copy of ours is freed. */
void
KeepText(const char **field, char **kept, char *value)
{
   if (value == nullptr) {
      return;
   }
   free(*kept);
   *kept = value;
   *field = value;
}

int64_t
GetWide(VIRIGetIntFn getInt, Dictionary *dict, const char *name, int64_t current)
{
   if (current >= INT32_MIN + 1 && current <= INT32_MAX) {
      return getInt(dict, static_cast<int32_t>(current), name);
   }
   /* A value the 32-bit getter cannot carry as its default stays unless the setting is there. */
   int32_t value = getInt(dict, INT32_MIN, name);
   return value == INT32_MIN ? current : value;
}

uint32_t
GetUint(VIRIGetIntFn getInt, Dictionary *dict, const char *name, uint32_t current)
{
   return static_cast<uint32_t>(getInt(dict, static_cast<int32_t>(current), name));
}

} // namespace

void
VIRIParseWritePolicy(uint32_t *value, const char *word, const char *label)
{
   static const struct {
      const char *word;
      uint32_t policy;
   } kWords[] = {
      {"delayToFlush", DISKLIB_POLICY_DELAY_TO_FLUSH},
      {"delayToGTChange", DISKLIB_POLICY_DELAY_TO_GT},
      {"delayToGT", DISKLIB_POLICY_DELAY_TO_GT},
      {"delayToNChanges", DISKLIB_POLICY_DELAY_TO_N_CHANGES},
      {"noDelay", DISKLIB_POLICY_NO_DELAY},
      {"periodic", DISKLIB_POLICY_PERIODIC},
   };
   if (word == nullptr) {
      return;
   }
   for (const auto &w : kWords) {
      if (strcasecmp(word, w.word) == 0) {
         *value = w.policy;
         return;
      }
   }
   Log_Message("QOR Config: %s metadata write policy '%s' unknown, assume 'noDelay'\n", label,
               word);
   *value = DISKLIB_POLICY_NO_DELAY;
}

void
VIRILoadDiskLibOptions(Dictionary *dict, VIRIGetIntFn getInt, VIRIGetBoolFn getBool,
                       VIRIGetStringFn getString)
{
   DiskLibOptions *o = DiskLib_Options();
   DiskCacheParams *c = &o->dataCache;

   struct Wide {
      const char *name;
      int64_t *field;
   };
   const Wide wide[] = {
      {"diskLib.flatAllocWriteSize", &o->flatAllocWriteSize},
      {"diskLib.createSpaceSafetyMargin", &o->createSpaceSafetyMargin},
      {"diskLib.defaultEmbeddedDescSize", &o->defaultEmbeddedDescSize},
      {"diskLib.twoGBSparseExtentSize", &o->twoGBSparseExtentSize},
      {"diskLib.twoGBFlatExtentSize", &o->twoGBFlatExtentSize},
      {"diskLib.sparsePreallocSectors", &o->sparsePreallocSectors},
   };
   for (const Wide &w : wide) {
      *w.field = GetWide(getInt, dict, w.name, *w.field);
   }
   int64_t maxSize = GetWide(getInt, dict, "diskLib.dataCacheMaxSize",
                             static_cast<int64_t>(c->maxSize));
   c->maxSize = static_cast<uint64_t>(maxSize);

   struct Narrow {
      const char *name;
      uint32_t *field;
   };
   const Narrow narrow[] = {
      {"diskLib.defaultGTEsPerGT", &o->defaultGTEsPerGT},
      {"diskLib.gtCacheMode", &o->gtCacheMode},
      {"diskLib.gtCacheSize", &o->gtCacheSize},
      {"disklib.sparse.maxChangesBeforeFlush", &c->maxChangesBeforeFlush},
      {"disklib.sparse.bigJobMaxChangesBeforeFlush", &o->bigJobMaxChangesBeforeFlush},
      {"disklib.sparse.bigJobMaxDirtyGTEs", &o->bigJobMaxDirtyGTEs},
      {"diskLib.traceLevel", &o->traceLevel},
      {"diskLib.dataCachePageSize", &c->pageSize},
      {"diskLib.dataCacheMinReadAheadSize", &c->minReadAheadSize},
      {"diskLib.dataCacheMaxReadAheadSize", &c->maxReadAheadSize},
      {"diskLib.dataCacheMaxSeqRA", &c->maxSeqReadAhead},
      {"diskLib.dataCacheMaxRABusyCnt", &c->maxReadAheadBusyCount},
      {"diskLib.dataCacheSeqThreshold", &c->sequentialThreshold},
      {"diskLib.dataCacheUseExtraRA", &c->useExtraReadAhead},
      {"diskLib.dataCacheUpdateFrequency", &c->updateFrequency},
      {"diskLib.bufferedMigrate", &c->bufferedMigrate},
      {"diskLib.maxNumGrainsCoalesced", &o->maxNumGrainsCoalesced},
      {"diskLib.sparseRFPWriteSizeThreshold", &o->sparseRFPWriteSizeThreshold},
      {"diskLib.sparseSplitStress", &o->sparseSplitStress},
      {"diskLib.redoGrainSize", &o->redoGrainSize},
      {"diskLib.combineSize", &o->combineSize},
   };
   for (const Narrow &n : narrow) {
      *n.field = GetUint(getInt, dict, n.name, *n.field);
   }

   struct Flag {
      const char *name;
      bool *field;
   };
   const Flag flags[] = {
      {"disk.locking", &o->diskLocking},
      {"diskLib.redundantGrainMetadata", &o->redundantGrainMetadata},
      {"diskLib.disableSparseChecker", &o->disableSparseChecker},
      {"diskLib.ignorePermissions", &o->ignorePermissions},
      {"diskLib.grainCoalescing", &o->grainCoalescing},
      {"diskLib.legacyCheckerTolerateHoles", &o->legacyCheckerTolerateHoles},
      {"diskLib.sparseOpenForceCheck", &o->sparseOpenForceCheck},
      {"diskLib.sparseMaxFileSizeCheck", &o->sparseMaxFileSizeCheck},
   };
   for (const Flag &f : flags) {
      *f.field = getBool(dict, *f.field, f.name);
   }

   KeepText(&o->tmpShrinkDefragExtension, &keptTmpExtension,
            getString(dict, o->tmpShrinkDefragExtension, "diskLib.tmpShrinkDefragExtension"));

   struct Policy {
      const char *name;
      const char *label;
      uint32_t *field;
   };
   const Policy policies[] = {
      {"disklib.sparse.gtWritePolicy", "GT", &c->gtWritePolicy},
      {"disklib.sparse.rgtWritePolicy", "RGT", &c->rgtWritePolicy},
      {"disklib.sparse.bigJobGTWritePolicy", "bigJobGT", &o->bigJobGTWritePolicy},
      {"disklib.sparse.bigJobRGTWritePolicy", "bigJobRGT", &o->bigJobRGTWritePolicy},
   };
   for (const Policy &p : policies) {
      char *word = getString(dict, nullptr, p.name);
      VIRIParseWritePolicy(p.field, word, p.label);
      free(word);
   }

   char *create = getString(dict, nullptr, "diskLib.createFileFunc");
   if (create != nullptr) {
      if (strcmp(create, "legacy") == 0) {
         o->createFileFunc = DISKLIB_CREATE_LEGACY;
      } else if (strcmp(create, "posix-umask") == 0) {
         o->createFileFunc = DISKLIB_CREATE_POSIX_UMASK;
      } else if (strcmp(create, "posix-clone") == 0) {
         o->createFileFunc = DISKLIB_CREATE_POSIX_CLONE;
      }
      free(create);
   }
}

void
VIRIHostSetupDiskLib(Dictionary *dict)
{
   /*
    * The library's first start resets its options to the defaults, so it
    * is started before they are loaded (the snapshot library's start that
    * follows then keeps them).
    */
   static bool started = false;
   if (!started) {
      started = DiskLib_Init();
   }
   VIRILoadDiskLibOptions(dict, VIRIDictGetInt, VIRIDictGetBool, VIRIDictGetString);
   DiskLibOptions *o = DiskLib_Options();
   KeepText(&o->bufferedAioMgrName, &keptBufferedAioMgr,
            VIRIDictGetString(dict, "Simple", "diskLib.viriDefaultSimpleAioMgr"));
   KeepText(&o->unbufferedAioMgrName, &keptUnbufferedAioMgr,
            VIRIDictGetString(dict, "Unbuf", "diskLib.viriDefaultUnbufAioMgr"));
}
