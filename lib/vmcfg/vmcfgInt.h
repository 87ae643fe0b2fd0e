/*
 * vmcfgInt.h --
 *
 *    Declarations shared inside the VM configuration module only.
 */
#pragma once

#include "vmdb/vmdb.h"

/* Keeps a context's current path and gives it back when the scope ends. */
class VmCfgSavedPath {
public:
   explicit VmCfgSavedPath(VmdbCtx *ctx) : ctx_(ctx)
   {
      ok_ = Vmdb_GetCurrentPath(ctx, path_) >= 0;
   }
   ~VmCfgSavedPath()
   {
      if (ok_) {
         Vmdb_SetCurrentPath(ctx_, path_);
      }
   }
   VmCfgSavedPath(const VmCfgSavedPath &) = delete;
   VmCfgSavedPath &operator=(const VmCfgSavedPath &) = delete;

private:
   VmdbCtx *ctx_;
   char path_[VMDB_PATH_SIZE];
   bool ok_ = false;
};
