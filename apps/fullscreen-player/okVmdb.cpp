/*
 * okVmdb.cpp --
 *
 *    The kiosk player's VMDB set-up and teardown, and the launch callback
 *    through which the host services start a managed machine's VM process
 *    with the arguments its VM list entry asked for. While the host
 *    services run, the policy's keyboard-filter check asks the player's
 *    test of the filter device.
 */
#include "fullscreen-player/okVmdb.h"

#include <cstdlib>
#include <cstring>

#include "fullscreen-player/okVmlist.h"
#include "fullscreen-player/qorInterface.h"
#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "mksinterface/mksInterface.h"
#include "policy/policy.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "vmdb/vmdb.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

struct OKVmdbState {
   VmdbPoll *poll;
   VmdbDb *db;
   VIRIContext *viri;
   RuxHandle host;
   bool qorUp;
   bool mksUp;
};

OKVmdbState okVmdb;

enum { OKVMDB_LAUNCH_ARGS = 20 };

struct OKVmdbFind {
   const char *vmPath;
   OKVmlistEntry *entry;
};

bool
OKVmdbFindManaged(OKVmlistEntry *entry, void *data)
{
   OKVmdbFind *find = static_cast<OKVmdbFind *>(data);
   if (entry->managedPath != nullptr && strcmp(entry->managedPath, find->vmPath) == 0) {
      find->entry = entry;
      return false;
   }
   return true;
}

/* The policy's keyboard-filter check asks the player's own test of the filter device. */
bool
OKVmdbKbdFilterPresent(void)
{
   return MKSInterface_KbdFilterPresent(nullptr);
}

/* Fails the set-up (the failing step has said why). */
bool
OKVmdbFail(void)
{
   return false;
}

}  // namespace

bool
OKVmdb_Init(void)
{
   const uint32_t classes[4] = {1, 0, 0, 0};
   okVmdb.poll = VmdbPoll_Alloc(classes);
   if (okVmdb.poll == nullptr) {
      Log_Warning("VmdbPoll_Alloc: fail\n");
      return OKVmdbFail();
   }
   VmdbError err = Vmdb_AllocDb(&okVmdb.db);
   if (err < 0) {
      Log_Warning("Vmdb_AllocDb: fail: %s\n", Vmdb_GetErrorText(err));
      okVmdb.db = nullptr;
      return OKVmdbFail();
   }
   Vmdb_SetDbMode(okVmdb.db, 0);
   /* Before the host services run: a managed machine's power-on may ask at once. */
   Policy_SetKbdFilterFn(OKVmdbKbdFilterPresent);
   err = VIRI_Alloc(okVmdb.db, okVmdb.poll, OKVmdbLaunchCb, VIRI_MODE_SINGLE_USER | VIRI_MODE_END_VMS,
                    &okVmdb.viri, nullptr);
   if (err < 0) {
      Log_Warning("VIRI_Alloc: fail: %s\n", Vmdb_GetErrorText(err));
      okVmdb.viri = nullptr;
      return OKVmdbFail();
   }
   RuxHandle job = RuxHost_ConnectInProcess(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr, nullptr,
      RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD | RUX_HOSTOPTION_NEVER_MOUNT_VMS | 0x2000, 0,
      okVmdb.poll, okVmdb.db, nullptr, okVmdb.viri, nullptr, nullptr);
   if (job != 0) {
      RuxHandle host = 0;
      if (RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, 0) == RUX_OK) {
         okVmdb.host = host;
      }
      Rux_ReleaseHandle(job);
   }
   if (!QORInterface_Init(okVmdb.db, okVmdb.viri, okVmdb.poll)) {
      Log_Warning("QORInterface_Init: fail\n");
      return OKVmdbFail();
   }
   okVmdb.qorUp = true;
   if (!MKSInterface_Init(okVmdb.db, okVmdb.poll)) {
      Log_Warning("MKSInterface_Init: fail\n");
      return OKVmdbFail();
   }
   okVmdb.mksUp = true;
   return true;
}

void
OKVmdb_Exit(void)
{
   if (okVmdb.mksUp) {
      MKSInterface_Exit();
      okVmdb.mksUp = false;
   }
   if (okVmdb.qorUp) {
      QORInterface_Exit();
      okVmdb.qorUp = false;
   }
   if (okVmdb.host != 0) {
      RuxHost_Disconnect(okVmdb.host);
      okVmdb.host = 0;
   }
   if (okVmdb.viri != nullptr) {
      VIRI_RefreshAll(okVmdb.viri);
      VIRI_Shutdown(okVmdb.viri, false);
      okVmdb.viri = nullptr;
   }
   Policy_SetKbdFilterFn(nullptr);
   if (okVmdb.db != nullptr) {
      Vmdb_ReleaseDb(okVmdb.db);
      okVmdb.db = nullptr;
   }
   if (okVmdb.poll != nullptr) {
      okVmdb.poll->ops->release(okVmdb.poll);
      okVmdb.poll = nullptr;
   }
}

void
OKVmdbLaunchCb(VIRIContext *ctx, const char *vmPath, const char *cfgPath, bool launch,
               const char *launchArg, bool dashP, bool keepStdout)
{
   const char *args[OKVMDB_LAUNCH_ARGS + 1] = {};
   /* The landed host services carry no link record: the VM list's entry is found by its path. */
   OKVmdbFind find = {vmPath, nullptr};
   OKVmlist_ForEach(OKVmdbFindManaged, &find);
   if (find.entry != nullptr && find.entry->link != nullptr) {
      QORInterface_GetVMArgs(find.entry->link, args, OKVMDB_LAUNCH_ARGS);
   }
   VIRI_SetQorArgs(ctx, args);
   VIRILaunchVM(ctx, vmPath, cfgPath, launch, launchArg, dashP, keepStdout);
   VIRI_SetQorArgs(ctx, nullptr);
}
