/*
 * diskBackends.cpp --
 *
 *    The disks' I/O back ends (see diskDevice.h): the VM process's three
 *    back ends registered with the disk library's I/O manager while disks
 *    are defined, and the one the setting names made the manager of the
 *    disks' unbuffered opens.
 */
#include <strings.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "log/log.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskDevice.h"
#include "qor/aio/aioBackends.h"
#include "qor/aio/aioConsts.h"

namespace {

bool started;
bool iocpRegistered;
const char *previousName;
std::string chosenName;

}  // namespace

void
Disk_StartIoBackends(void)
{
   if (started) {
      return;
   }
   started = true;
   iocpRegistered = AioMgr_Register(&aioIocpOps);
   bool pollEvent = AioPollEvent_Enable();
   bool worker = AioWorker_Enable();

   char *name = Config_GetString(AIOIOCP_NAME, DISK_SETTING_UNBUF_AIOMGR);
   std::string wanted = name != nullptr ? name : AIOIOCP_NAME;
   free(name);
   bool usable = (strcasecmp(wanted.c_str(), AIOIOCP_NAME) == 0 && iocpRegistered) ||
                 (strcasecmp(wanted.c_str(), AIOPOLLEVENT_NAME) == 0 && pollEvent) ||
                 (strcasecmp(wanted.c_str(), AIOWORKER_NAME) == 0 && worker);
   DiskLibOptions *o = DiskLib_Options();
   previousName = o->unbufferedAioMgrName;
   if (usable) {
      chosenName = wanted;
      o->unbufferedAioMgrName = chosenName.c_str();
   }
   Log_Message("DISK: unbuffered I/O through \"%s\"%s\n",
               o->unbufferedAioMgrName != nullptr ? o->unbufferedAioMgrName : "",
               usable ? "" : " (the chosen back end did not start)");
}

void
Disk_StopIoBackends(void)
{
   if (!started) {
      return;
   }
   started = false;
   DiskLibOptions *o = DiskLib_Options();
   if (o->unbufferedAioMgrName == chosenName.c_str()) {
      o->unbufferedAioMgrName = previousName;
   }
   if (iocpRegistered) {
      AioMgr_Unregister(&aioIocpOps);
      iocpRegistered = false;
   }
   AioPollEvent_Disable();
   AioWorker_Disable();
}
