/*
 * vmcfgPrefs.h --
 *
 *    Translation of the preference-like configuration files: the host's
 *    configuration ("config.ini" of the host, into a host element's
 *    "settingsState/val") and the user's preferences ("preferences.ini"
 *    and the user's "config.ini", into "/user/prefState/val").
 *
 *    Every step works relative to the context's current path when it is
 *    called (the root of the tree it translates). The entry steps give the
 *    current path back as they found it; a section that fails may leave
 *    it elsewhere (the file layer restores it). Results are VMDB statuses;
 *    the first negative one ends a step. The "ToDict" steps raise the
 *    caller's changed flag whenever they write an entry.
 */
#pragma once

#include <cstdint>

#include "vmcfg/vmcfgDictOps.h"
#include "vmdb/vmdb.h"

/*
 * The host's configuration. Every read raises "generationNo" by one; a
 * write from a copy of the settings (a request's or a command's value)
 * is refused with VMDB_E_STALE (-20), writing nothing, when the copy's
 * "generationNo" is not the live settings' one.
 */
VmdbError VmCfg_HostConfigToTree(VmdbCtx *ctx, const VmCfgDictOps *ops);
VmdbError VmCfg_HostConfigToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/* The general keys of the host's configuration (the first section of the two above). */
VmdbError VmCfg_HostGeneralToTree(VmdbCtx *ctx, const VmCfgDictOps *ops);
VmdbError VmCfg_HostGeneralToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/*
 * The user's preferences (kinds 1 and 3), with the current path at the
 * preference tree ("/user/prefState/val" or a request's copy of it):
 * the console input settings, the general block, the support folder.
 */
VmdbError VmCfg_UserPrefsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops);
VmdbError VmCfg_UserPrefsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/* The console input settings below "mks". */
VmdbError VmCfg_InputGrabToTree(VmdbCtx *ctx, const VmCfgDictOps *ops);
VmdbError VmCfg_InputGrabToDict(const VmCfgDictOps *ops, VmdbCtx *ctx, uint8_t *changed);

/*
 * The general preference block below "vmui": single settings, the
 * remembered lists and the toolbar views. The read changes the
 * dictionary in one place: a detected product version is taken as 7.
 */
VmdbError VmCfg_UserPrefBlockToTree(const VmCfgDictOps *ops, VmdbCtx *ctx);
VmdbError VmCfg_UserPrefBlockToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);
