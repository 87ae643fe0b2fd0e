/*
 * viriUtilCb.cpp --
 *
 *    The host utility command table: every command a client of the host
 *    services may post without a running machine (disks, machines'
 *    configuration files, floppy images, CD-ROM drives, access rights,
 *    memory limits, printers, managed machines, packages, host settings),
 *    registered once in a fixed order, with whether it runs as the
 *    requesting user and whether it runs on a worker of its own.
 */
#include <string>

#include "log/log.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* One row of the table: a command below the host node. */
struct UtilRow {
   const char *op;            /* "util/<group>/cmd/##/op/<name>" or "cmd/##/op/<name>" */
   VIRICmdPlainFn plain;      /* or */
   VIRICmdDataFn withData;    /* called with the host-services context */
   bool asUser;               /* impersonates the requester outside single-user mode */
   bool worker;
};

/* The disk commands, in the order they are registered. */
const UtilRow kDiskRows[] = {
   {"getDiskInfo", VIRICbUtilDiskGetDiskInfo, nullptr, true, false},
   {"getDiskSpaceForClone", VIRICbUtilDiskGetDiskSpaceForClone, nullptr, true, false},
   {"createDisk", VIRICbUtilDiskCreateDisk, nullptr, true, true},
   {"cloneDisk", VIRICbUtilDiskCloneDisk, nullptr, true, true},
   {"renameDisk", VIRICbUtilDiskCloneDisk, nullptr, true, true},
   {"getDiskPartitions", VIRICbUtilDiskGetDiskPartitions, nullptr, true, false},
   {"defragmentDisk", VIRICbUtilDiskDefragmentDisk, nullptr, true, true},
   {"shrinkDisk", VIRICbUtilDiskShrinkDisk, nullptr, true, true},
   {"migrateDisk", VIRICbUtilDiskMigrateDisk, nullptr, true, true},
   {"growDisk", VIRICbUtilDiskGrowDisk, nullptr, true, true},
   {"unlinkDisk", VIRICbUtilDiskUnlinkDisk, nullptr, true, true},
   {"reparentDisk", VIRICbUtilDiskReparentDisk, nullptr, true, false},
   {"convertHwVersion", VIRICbUtilDiskConvertHwVersion, nullptr, true, false},
   {"adminAddHostDisks", VIRICbUtilDiskAdminAddHostDisks, nullptr, true, false},
};

/* The device, access, memory and printer commands, after the machine commands. */
const UtilRow kDeviceRows[] = {
   {"util/floppy/cmd/##/op/createFloppy", VIRICbUtilFloppyCreateFloppy, nullptr, true, true},
   {"util/cdrom/cmd/##/op/getRawSupport", VIRICbUtilCdromGetRawSupport, nullptr, false, true},
   {"util/cdrom/cmd/##/op/getHostPath", VIRICbUtilCdromGetHostPath, nullptr, false, true},
   {"util/access/cmd/##/op/getVmAccess", VIRICbUtilAccessGetVmAccess, nullptr, false, false},
   {"util/access/cmd/##/op/setVmAccess", VIRICbUtilAccessSetVmAccess, nullptr, false, false},
   {"util/access/cmd/##/op/hasAdminPriv", VIRICbUtilAccessHasAdminPriv, nullptr, true, false},
   {"util/memory/cmd/##/op/getVmMaxMb", VIRICbUtilMemoryGetVmMaxMb, nullptr, false, false},
   {"util/printer/cmd/##/op/enumPrinters", VIRICbUtilPrinterEnumPrinters, nullptr, false, false},
   {"util/printer/cmd/##/op/getDefaultPrinter", VIRICbUtilPrinterGetDefaultPrinter, nullptr, false,
    false},
   {"util/printer/cmd/##/op/sharePrinter", VIRICbUtilPrinterSharePrinter, nullptr, false, false},
};

/* After the managed-machine commands: packaging and the host settings. */
const UtilRow kLastRows[] = {
   {"util/package/cmd/##/op/createPackage", VIRICbUtilPackageCreatePackage, nullptr, false, true},
   {"cmd/##/op/setHostSettings", nullptr, VIRICbSetHostSettings, false, false},
};

/* Registers rows (paths relative to prefix) from the registry's current path; stops at a failure. */
template <size_t N>
VmdbError
RegisterRows(VIRIContext *ctx, VIRICmdRegistry *registry, const char *prefix,
             const UtilRow (&rows)[N])
{
   bool impersonate = !VIRIIsSingleUser(ctx);
   VmdbError err = VMDB_S_OK;
   for (const UtilRow &row : rows) {
      std::string op = std::string(prefix) + row.op;
      err = row.withData != nullptr
               ? VIRICmd_RegisterWithData(registry, op.c_str(), row.withData,
                                          row.asUser && impersonate, row.worker, ctx)
               : VIRICmd_RegisterSimple(registry, op.c_str(), row.plain,
                                        row.asUser && impersonate, row.worker);
      if (err < 0) {
         break;
      }
   }
   return err;
}

}  // namespace

bool
VIRIEnterOp(VmdbCtx *ctx, const char *opPath)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, opPath);
   if (err < 0) {
      VIRICmdReportResult(nullptr, opPath, err, ctx);
      return false;
   }
   return true;
}

VmdbError
VIRICb_RegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry)
{
   VmdbError err = VIRICmdRegistry_SetPath(registry, ctx->hostPath);
   if (err >= 0) {
      err = RegisterRows(ctx, registry, "util/disk/cmd/##/op/", kDiskRows);
   }
   if (err >= 0) {
      err = VIRIUtilVMRegisterCallbacks(ctx, registry);   /* from the host node again */
   }
   if (err >= 0) {
      err = RegisterRows(ctx, registry, "", kDeviceRows);
   }
   if (err >= 0) {
      err = VIRIUtilJexaRegisterCallbacks(ctx, registry);
   }
   if (err >= 0) {
      err = RegisterRows(ctx, registry, "", kLastRows);
   }
   if (err >= 0) {
      err = VIRIUtilSettingsRegisterCallbacks(ctx);   /* the three request callbacks */
   }
   if (err < 0) {
      Log_Message("VIRICb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   return err;
}
