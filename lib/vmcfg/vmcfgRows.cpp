/*
 * vmcfgRows.cpp --
 *
 *    The settings rows of the section steps, run for the translations
 *    that are not part of a VM's chain (preferences, host configuration),
 *    and the entry steps' check of the current path.
 */
#include "vmcfg/vmcfgInt.h"

#include "misc/panic.h"

VmdbError
VmCfgPrefRowsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const std::string &base,
                    const char *stem, const VmCfgRow *rows, size_t count)
{
   VmCfgReadArgs args = {};
   args.ctx = ctx;
   args.ops = ops;
   return VmCfgRowsToTree(&args, base, stem, rows, count);
}

VmdbError
VmCfgPrefRowsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed,
                    const std::string &base, const char *stem, const VmCfgRow *rows,
                    size_t count)
{
   VmCfgWriteArgs args = {ctx, ops, 0, 0, changed, nullptr};
   return VmCfgRowsToDict(&args, base, stem, rows, count);
}

void
VmCfgRequireCurrentPath(VmdbCtx *ctx)
{
   char path[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, path) < 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}
