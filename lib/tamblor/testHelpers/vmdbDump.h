/*
 * vmdbDump.h --
 *
 *    Test helper: the set values below a VMDB path as text.
 */

#pragma once

#include <cstdlib>
#include <string>

#include "vmdb/vmdb.h"

/* "relative path = value" lines of the set nodes below path, in key order. */
inline std::string
VmdbDumpValues(VmdbCtx *ctx, const std::string &path)
{
   struct Walk {
      std::string base;
      std::string text;
   } walk{path, ""};
   Vmdb_WalkTree(
      ctx, path.c_str(),
      [](VmdbCtx *c, const char *node, void *data) -> int {
         Walk *w = (Walk *)data;
         char *value = nullptr;
         if (Vmdb_IsUnset(c, node) == 0 && Vmdb_GetAlloc(c, nullptr, node, &value) >= 0 &&
             value != nullptr) {
            std::string rel = std::string(node).substr(w->base.size());
            while (!rel.empty() && rel.back() == '/') {
               rel.pop_back();
            }
            w->text += rel + " = " + value + "\n";
         }
         free(value);
         return 0;
      },
      &walk, VMDB_WALK_PREORDER);
   return walk.text;
}
