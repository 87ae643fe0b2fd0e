/*
 * vmcfgHints.cpp --
 *
 *    The user's hint switches in and out of the preference dictionary.
 *    A read rebuilds the hint list from scratch, one element per hint key
 *    in dictionary order; a write sets the key of every listed hint.
 */
#include "vmcfg/vmcfgHints.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "vmcfg/vmcfgTranslate.h"

namespace {

// Moves the hide-all flag and the hint list between the tree below the context's current path and
// the dictionary behind the caller's operations table. On a read the dictionary's iteration calls
// AddHint for each key, with a HintWalk carrying the context and the first error. On a write the
// list elements are walked as siblings, and the caller learns through the changed flag whether
// anything was set.
const char kHintPrefix[] = "hint.";
// Must equal the length of the prefix, as it also cuts the id out of the key: "hint.foo" gives
// "foo". The dot keeps "hints.hideAll" from matching.
enum { HINT_PREFIX_LEN = 5 };
const char kHideAllKey[] = "hints.hideAll";
const char kHideAllNode[] = "hideAll";
const char kHintList[] = "hint";
const char kHintArray[] = "hint/#";

struct HintWalk {
   VmdbCtx *ctx;
   VmdbError status;
};

void
AddHint(const char *key, const char *value, int, void *data)
{
   HintWalk *walk = static_cast<HintWalk *>(data);
   // The callback cannot stop the iteration, so after an error the remaining keys are passed over.
   if (walk->status < 0 || strncasecmp(key, kHintPrefix, HINT_PREFIX_LEN) != 0) {
      return;
   }
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(walk->ctx, kHintArray, element);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(walk->ctx, element);
   }
   if (err >= 0) {
      err = Vmdb_Set(walk->ctx, "id", key + HINT_PREFIX_LEN);
   }
   if (err >= 0) {
      // Only "true", in any case, enables a hint; "1" or a NULL value loads as disabled.
      err = Vmdb_SetBool(walk->ctx, "enabled", value != nullptr && strcasecmp(value, "true") == 0);
   }
   if (err >= 0) {
      // Climbs from hint/#n back to the starting path, against which the next key's array path is
      // resolved.
      err = Vmdb_SetCurrentPath(walk->ctx, "../..");
   }
   walk->status = err < 0 ? err : VMDB_S_OK;
}

}  // namespace

VmdbError
VmCfg_HintsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmdbError err = VmCfg_KeyToNodeBool(ctx, kHideAllNode, ops, kHideAllKey, false);
   if (err >= 0) {
      // Without this, a repeated read would add its elements to the old ones.
      err = Vmdb_Unset(ctx, kHintList);
   }
   if (err < 0) {
      return err;
   }
   HintWalk walk = {ctx, VMDB_S_OK};
   ops->iterate(ops->dictionary, AddHint, &walk, false);
   return walk.status;
}

VmdbError
VmCfg_HintsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmdbError err = VmCfg_NodeToKeyBool(ctx, kHideAllNode, ops, kHideAllKey, false, changed);
   char element[VMDB_PATH_SIZE];
   if (err >= 0) {
      err = Vmdb_GetNextSibling(ctx, kHintArray, element);
   }
   while (err == VMDB_S_OK) {
      VmdbError unset = Vmdb_IsUnset(ctx, element);
      if (unset < 0) {
         return unset;
      }
      // A set element marks the dictionary changed without comparing values; unset ones are
      // skipped.
      if (unset == 0) {
         *changed = 1;
         std::string base(element);
         if (base.back() != '/') {
            base += '/';
         }
         char *id = nullptr;
         bool enabled = false;
         err = Vmdb_GetAlloc(ctx, nullptr, (base + "id").c_str(), &id);
         if (err >= 0) {
            err = Vmdb_GetBool(ctx, (base + "enabled").c_str(), &enabled);
         }
         if (err >= 0) {
            ops->setBool(ops->dictionary, enabled,
                         (std::string(kHintPrefix) + (id != nullptr ? id : "")).c_str());
         }
         free(id);
         if (err < 0) {
            return err;
         }
      }
      // The same buffer gives the current position and receives the next.
      err = Vmdb_GetNextSibling(ctx, element, element);
   }
   return err < 0 ? err : VMDB_S_OK;
}

void
VmCfg_ResetHints(const VmCfgDictOps *ops)
{
   bool on = true;
   Dictionary_SetAllWithPrefix(ops->dictionary, kHintPrefix, DICT_BOOL, &on);
}
