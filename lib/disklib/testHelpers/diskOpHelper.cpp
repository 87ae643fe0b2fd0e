/*
 * diskOpHelper.cpp --
 *
 *    A second process for the interruption tests of the disk operations:
 *    runs one operation on the disk named on the command line and, at
 *    every progress report, prints "progress DONE TOTAL" and waits for a
 *    line on its input before going on, so that the test can kill it at
 *    a chosen point. Prints "result N" at the end.
 *    Usage: diskOpHelper [steps] grow PATH SECTORS | clone SOURCE DEST | migrate PATH
 *    (into a split sparse disk) | migrate2 PATH (into a one-file sparse disk) |
 *    rename OLD NEW | create KIND PATH SECTORS [usage] (a new disk of the kind; "usage":
 *    with a usage file)
 *    With "steps" the reports are the steps of the operations that move
 *    several files ("progress step NAME"), the copy's progress is not.
 *    A creation reports its progress and its steps both.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"

namespace {

bool stepsOnly = false;
/* The steps of a creation are reported only when the creation is the operation. */
bool creating = false;

/* Waits for a line on the input: the test kills this process or lets it go on. */
bool
WaitForGo(void)
{
   char line[16];
   return fgets(line, sizeof line, stdin) != nullptr;
}

void
Step(const char *step)
{
   if (strncmp(step, "grain-", 6) == 0 || (!creating && strncmp(step, "create-", 7) == 0)) {
      return;   /* the grain allocations and the copy's creation are not the operation's steps */
   }
   printf("progress step %s\n", step);
   fflush(stdout);
   WaitForGo();
}

bool
Report(void *, uint64_t done, uint64_t total)
{
   if (stepsOnly) {
      return true;
   }
   printf("progress %llu %llu\n", (unsigned long long)done, (unsigned long long)total);
   fflush(stdout);
   return WaitForGo();
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc > 1 && strcmp(argv[1], "steps") == 0) {
      stepsOnly = true;
      DiskLib_SetStepHook(Step);
      argv++;
      argc--;
   }
   if (argc < 3 || !DiskLib_Init()) {
      return 2;
   }
   DiskLibOptions *opt = DiskLib_Options();
   opt->twoGBSparseExtentSize = 768;
   opt->twoGBFlatExtentSize = 768;
   opt->cloneChunkSectors = 128;
   DiskLibError err = DISKLIBERR_FAILED;
   if (strcmp(argv[1], "create") == 0 && (argc == 5 || argc == 6)) {
      creating = true;
      DiskLib_SetStepHook(Step);
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = (uint32_t)strtoul(argv[2], nullptr, 10);
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = argv[3];
      p.capacity = strtoull(argv[4], nullptr, 10);
      p.usageFile = argc == 6 && strcmp(argv[5], "usage") == 0;
      err = DiskLib_Create(&p, Report, nullptr);
   } else if (strcmp(argv[1], "grow") == 0 && argc == 4) {
      err = DiskLib_Grow(argv[2], nullptr, strtoull(argv[3], nullptr, 10), false, Report, nullptr);
   } else if (strcmp(argv[1], "clone") == 0 && argc == 4) {
      DiskLibHandle *h = nullptr;
      err = DiskLib_Open(argv[2], DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, nullptr,
                         &h);
      if (DiskLib_IsSuccess(err)) {
         DiskLibCreateParams p = {};
         p.kind = DISKLIB_KIND_SPLIT_SPARSE;
         p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
         p.path = argv[3];
         err = DiskLib_Clone(h, &p, Report, nullptr);
         DiskLib_Close(h);
      }
   } else if (strcmp(argv[1], "rename") == 0 && argc == 4) {
      err = DiskLib_Rename(argv[2], argv[3], nullptr);
   } else if ((strcmp(argv[1], "migrate") == 0 || strcmp(argv[1], "migrate2") == 0) &&
              argc == 3) {
      DiskLibCreateParams p = {};
      p.kind = strcmp(argv[1], "migrate2") == 0 ? DISKLIB_KIND_MONOLITHIC_SPARSE
                                                 : DISKLIB_KIND_SPLIT_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      DiskLibMigration *m = nullptr;
      err = DiskLib_Migrate(argv[2], nullptr, &p, Report, nullptr, &m);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_MigrateCommit(m);
      }
   }
   printf("result %u\n", (unsigned)err);
   fflush(stdout);
   DiskLib_Exit();
   return 0;
}
