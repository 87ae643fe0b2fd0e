/*
 * vmcfgHints.h --
 *
 *    The user's hints between the preference file and "/user/hintsState":
 *    one boolean key per hint ("hint." and the hint's id), and one key
 *    that hides them all. In the tree the switch is "hideAll" and the
 *    hints are the elements of "hint/#" with "id" and "enabled".
 */
#pragma once

#include <cstdint>

#include "vmcfg/vmcfgDictOps.h"
#include "vmdb/vmdb.h"

/* Rebuilds the hint list from the dictionary; the current path is the hints value. */
VmdbError VmCfg_HintsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops);

/* Writes every hint of the tree and the switch; raises *changed when there is any hint. */
VmdbError VmCfg_HintsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/* Sets every hint key that is untyped or boolean to TRUE (the reset of all hints). */
void VmCfg_ResetHints(const VmCfgDictOps *ops);
