/*
 * vmcfgUserPrefs.cpp --
 *
 *    The user's preference file and the preference tree: the entry steps
 *    of both directions and their first section, the console input
 *    settings below "mks" (which keys reach the guest, when the input is
 *    grabbed and released, how the cursor shows), read with the keys
 *    "mks." and the node's path.
 */
#include "vmcfg/vmcfgPrefs.h"

#include <iterator>

#include "vmcfg/vmcfgInt.h"

namespace {

const VmCfgChoiceMap kKeyFilterMap[] = {
   {"guest", "guest"}, {"host", "host"}, {"both", "both"}, {nullptr, nullptr},
};
const VmCfgChoiceMap kCursorMap[] = {
   {"auto", "auto"}, {"always", "always"}, {"never", "never"}, {nullptr, nullptr},
};

/* Which of the special key combinations go to the guest, relative to "mks/keyFilter". */
const VmCfgRow kKeyFilterRows[] = {
   {VMCFG_ROW_CHOICE, "mks.keyFilter.altTab", "altTab", "guest", 0, kKeyFilterMap, 0},
   {VMCFG_ROW_CHOICE, "mks.keyFilter.ctrlAltDel", "ctrlAltDel", "host", 0, kKeyFilterMap, 0},
   {VMCFG_ROW_CHOICE, "mks.keyFilter.winKey", "winKey", "guest", 0, kKeyFilterMap, 0},
   {VMCFG_ROW_CHOICE, "mks.keyFilter.ctrlEsc", "ctrlEsc", "host", 0, kKeyFilterMap, 0},
};

/* Relative to "mks"; the two key strings are only read. */
const VmCfgRow kGrabRows[] = {
   {VMCFG_ROW_BOOL, "mks.grabOnKeyPress", "grabOnKeyPress", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "mks.grabOnMouseClick", "grabOnMouseClick", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "mks.grabOnMouseEnter", "grabOnMouseEnter", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "mks.ungrabOnMouseLeave", "ungrabOnMouseLeave", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "mks.ungrabOnCtrlAlt", "ungrabOnCtrlAlt", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "mks.hideCursorOnUngrab", "hideCursorOnUngrab", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_CHOICE, "mks.cursorMode", "cursorMode", "auto", 0, kCursorMap, 0},
   {VMCFG_ROW_BOOL, "mks.autoFit", "autoFit", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "mks.ungrabKeys", "ungrabKeys", "ctrl+alt", 0, nullptr,
     VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_STRING, "mks.fullScreenKeys", "fullScreenKeys", "ctrl+alt+enter", 0, nullptr,
     VMCFG_ROW_READ_ONLY},
};

/* The folder of the last problem report, below the preference tree. */
const VmCfgRow kSupportRow[] = {
   {VMCFG_ROW_STRING, "support.lastReportDir", "support/lastReportDir", nullptr, 0, nullptr, 0},
};

}  // namespace

VmdbError
VmCfg_InputGrabToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, "mks/keyFilter");
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", kKeyFilterRows, std::size(kKeyFilterRows));
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "..");
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", kGrabRows, std::size(kGrabRows));
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "..");
   }
   return err;
}

VmdbError
VmCfg_InputGrabToDict(const VmCfgDictOps *ops, VmdbCtx *ctx, uint8_t *changed)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, "mks/keyFilter");
   if (err >= 0) {
      err =
         VmCfgPrefRowsToDict(ctx, ops, changed, "", "", kKeyFilterRows, std::size(kKeyFilterRows));
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "..");
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", kGrabRows, std::size(kGrabRows));
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "..");
   }
   return err;
}

VmdbError
VmCfg_UserPrefsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmCfgRequireCurrentPath(ctx);
   VmCfgSavedPath saved(ctx);
   VmdbError err = VmCfg_InputGrabToTree(ctx, ops);
   if (err >= 0) {
      err = VmCfg_UserPrefBlockToTree(ops, ctx);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", kSupportRow, std::size(kSupportRow));
   }
   return err < 0 ? err : VMDB_S_OK;
}

VmdbError
VmCfg_UserPrefsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmCfgRequireCurrentPath(ctx);
   VmCfgSavedPath saved(ctx);
   VmdbError err = VmCfg_InputGrabToDict(ops, ctx, changed);
   if (err >= 0) {
      err = VmCfg_UserPrefBlockToDict(ctx, ops, changed);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", kSupportRow, std::size(kSupportRow));
   }
   return err < 0 ? err : VMDB_S_OK;
}
