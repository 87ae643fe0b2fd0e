/*
 * statsLog.cpp --
 *
 *    The statistics log (see statsLog.h): a second log state of the log
 *    layer, its own user mutex as lock callback, and the line writer every
 *    statistics writer uses.
 */
#include "qor/stats/statsLog.h"

#include "qor/locks/lockName.h"

#include "config/config.h"
#include "file/file.h"
#include "qor/stats/statsConsts.h"
#include "sync/userlock.h"
#include "user/msg.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

LogState gState;
bool gEnabled;
UserMutex gLock;
bool gLockReady;
/* The statistics subdirectory this process made and its log has not stayed in yet. */
std::string gMadeSub;
std::string gSub;

bool
StatsLogLock(bool lock)
{
   if (lock) {
      UserMutex_Lock(&gLock);
   } else {
      UserMutex_Unlock(&gLock);
   }
   return true;
}

}  // namespace

bool
StatsLog_Init(const char *fileName, const char *fileNamePref, const char *suffix)
{
   gEnabled = Config_GetBool(true, STATS_SETTING_LOG);
   /* Named mutexes get their lock-name lines, in this log or (switched off) the process log. */
   QorLock_SetNamer(StatsLog_NameLock);
   if (!gEnabled) {
      return true;
   }
   LogInitParams params;
   Log_GetDefaultParams(fileName, fileNamePref, suffix, &params);
   params.appName = STATS_LOG_APP_NAME;
   params.rotateSize = Config_GetLong(0, STATS_SETTING_LOG_ROTATE);
   return Log_SetupState(&gState, &params);
}

void
StatsLog_Exit(void)
{
   QorLock_SetNamer(nullptr);
   if (!gEnabled) {
      return;
   }
   Log_Destroy(&gState);
   /* Log_Destroy leaves the descriptor open; the statistics log ends here. */
   if (gState.fd >= 0) {
      close(gState.fd);
      gState.fd = -1;
   }
}

bool
StatsLog_IsEnabled(void)
{
   return gEnabled;
}

void
StatsLog_ApplyParams(bool enabled, bool append, int32_t keepOld, uint64_t rotateSize,
                     bool renumber)
{
   if (gEnabled) {
      Log_ApplyParams(&gState, enabled, append, keepOld, rotateSize, renumber);
   }
}

bool
StatsLog_Open(const char *path, const char *fileNamePref, bool derived)
{
   if (!gEnabled) {
      return true;
   }
   bool opened = Log_Open(&gState, path, fileNamePref, derived);
   /* The log moved on (the temporary directory's to the machine's): the
    * subdirectory made for it before goes when it is left empty. */
   if (opened && !gMadeSub.empty() && gMadeSub != gSub) {
      (void)rmdir(gMadeSub.c_str());
      gMadeSub.clear();
   }
   return opened;
}

void
StatsLog_SetLockFunc(LogLockFn lock)
{
   gState.externalLock = lock;
}

void
StatsLog_SetDirectory(const char *directory)
{
   if (directory == nullptr) {
      return;
   }
   std::string sub = std::string(directory) + "/" + STATS_LOG_SUBDIR;
   bool had = File_IsDir(sub.c_str());
   bool useSub = had || File_MakeDirectory(sub.c_str());
   if (useSub && !had && gMadeSub.empty()) {
      gMadeSub = sub;
   }
   gSub = useSub ? sub : std::string();
   Log_SetDirectory(&gState, useSub ? sub.c_str() : directory);
}

int
StatsLog_VPrintf(const char *fmt, va_list args)
{
   return Log_VWriteState(gEnabled ? &gState : Log_ProcessLogState(), fmt, args);
}

void
StatsLog_Printf(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   (void)StatsLog_VPrintf(fmt, args);
   va_end(args);
}

void
StatsLog_NameLock(const char *name, const UserMutex *mutex)
{
   StatsLog_Printf(STATS_LINE_LOCK, name != nullptr ? name : "", (unsigned)mutex->semaphore);
}

LogState *
StatsLog_GetState(void)
{
   return &gState;
}

void
StatsLog_SetupLocks(void)
{
   if (!gEnabled || gLockReady) {
      return;
   }
   UserSync_Init();
   UserMutex_Init(&gLock, 0);
   gLockReady = true;
   StatsLog_NameLock("statsLog", &gLock);
   StatsLog_SetLockFunc(StatsLogLock);
}

void
StatsLog_TeardownLocks(void)
{
   if (!gEnabled || !gLockReady) {
      return;
   }
   StatsLog_SetLockFunc(nullptr);
   UserMutex_Destroy(&gLock);
   gLockReady = false;
}
