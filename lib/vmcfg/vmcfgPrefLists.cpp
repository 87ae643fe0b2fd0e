/*
 * vmcfgPrefLists.cpp --
 *
 *    The list shapes of the user's preference file. Element n of a list
 *    keeps its keys under "<keyBase><n>." and, in the tree, is the array
 *    element "#<n>" (four hexadecimal digits, so that the array's key
 *    order is the numbers' order). Every read empties the array first:
 *    the tree shows the file's list and nothing left from an earlier one.
 *
 *    Writes renumber or keep the numbers as each shape has it, and then
 *    remove the key groups the tree no longer has, so that an entry taken
 *    out of the tree does not come back at the next load. A save of an
 *    unchanged tree writes nothing.
 */
#include "vmcfg/vmcfgPrefLists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"

namespace {

std::string
Join(const char *base, const char *name)
{
   return VmCfgNode(base != nullptr ? base : "", name);
}

std::string
Group(const PrefList &list, int64_t n, const std::string &outer = "")
{
   return outer + list.keyBase + std::to_string(n) + ".";
}

/* The count's key: the key stem and the count node's last name ("count" without a node). */
std::string
CountKey(const PrefList &list, const std::string &outer = "")
{
   const char *name = "count";
   if (list.countNode != nullptr) {
      const char *slash = strrchr(list.countNode, '/');
      name = slash != nullptr ? slash + 1 : list.countNode;
   }
   return outer + list.keyBase + "." + name;
}

std::string
ElementName(const char *array, uint64_t n, const std::string &base = "")
{
   char name[24];
   snprintf(name, sizeof name, "#%04llx", (unsigned long long)n);
   return Join(Join(base.c_str(), array).c_str(), name);
}

std::string
Field(const std::string &element, const char *name)
{
   return Join(element.c_str(), name);
}

/* The elements of base/array in key order. */
VmdbError
Elements(VmdbCtx *ctx, const char *array, std::vector<std::string> *out,
         const std::string &base = "")
{
   char element[VMDB_PATH_SIZE];
   std::string pattern = Join(Join(base.c_str(), array).c_str(), "#");
   VmdbError err = Vmdb_GetNextSibling(ctx, pattern.c_str(), element);
   while (err == VMDB_S_OK) {
      out->emplace_back(element);
      err = Vmdb_GetNextSibling(ctx, element, element);
   }
   return err < 0 ? err : VMDB_S_OK;
}

VmdbError
FieldsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
             const std::string &element, const std::string &group)
{
   return VmCfgPrefRowsToTree(ctx, ops, element, group.c_str(), list.fields, list.fieldCount);
}

/* Whether the node reads as no value at all (a copy's node reads its source's). */
VmdbError
HoldsNoValue(VmdbCtx *ctx, const std::string &node, bool *none)
{
   char *text = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, node.c_str(), &text);
   *none = false;
   if (err >= 0 && text == nullptr) {
      err = Vmdb_IsUnset(ctx, node.c_str());
      *none = err == 1;
   }
   free(text);
   return err < 0 ? err : VMDB_S_OK;
}

/*
 * The element's fields under group. A string field without a value of
 * its own loses its key: the group may have held another element before.
 */
VmdbError
FieldsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
             const std::string &element, const std::string &group, uint8_t *changed)
{
   for (size_t i = 0; i < list.fieldCount; i++) {
      const VmCfgRow &f = list.fields[i];
      std::string key = VmCfgKey(f.key, group.c_str());
      if (f.type == VMCFG_ROW_STRING) {
         bool none = false;
         VmdbError err = HoldsNoValue(ctx, Field(element, f.node), &none);
         if (err < 0) {
            return err;
         }
         if (none) {
            if (!ops->isUnset(ops->dictionary, key.c_str())) {
               ops->unset(ops->dictionary, key.c_str());
               *changed = 1;
            }
            continue;
         }
      }
      VmdbError err = VmCfgPrefRowsToDict(ctx, ops, changed, element, group.c_str(), &f, 1);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

bool
KeySet(const VmCfgDictOps *ops, const std::string &key)
{
   return !ops->isUnset(ops->dictionary, key.c_str());
}

void
RemoveGroup(const VmCfgDictOps *ops, const std::string &group, uint8_t *changed)
{
   ops->unsetPrefix(ops->dictionary, group.c_str());
   *changed = 1;
}

/* Whether the group's first field has a key: the group is in the file. */
bool
FirstFieldSet(const VmCfgDictOps *ops, const PrefList &list, const std::string &group)
{
   return KeySet(ops, VmCfgKey(list.fields[0].key, group.c_str()));
}

/* Removes the groups from number first up to the first one not in the file. */
void
RemoveGroupsFrom(const VmCfgDictOps *ops, const PrefList &list, int32_t first, uint8_t *changed)
{
   for (int32_t n = first; FirstFieldSet(ops, list, Group(list, n)); n++) {
      RemoveGroup(ops, Group(list, n), changed);
   }
}

/* The count from its key (and into its node when the list has one). */
VmdbError
ReadCount(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list, int32_t *count,
          const std::string &base = "", const std::string &outer = "")
{
   *count = ops->getLong(ops->dictionary, list.countDefault, CountKey(list, outer).c_str());
   if (list.countNode == nullptr) {
      return VMDB_S_OK;
   }
   return VmCfg_SetTreeInt(ctx, Join(base.c_str(), list.countNode).c_str(), *count);
}

VmdbError
CountNodeToKey(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list, uint8_t *changed,
               const std::string &base = "", const std::string &outer = "")
{
   return VmCfg_NodeToKeyLong(ctx, Join(base.c_str(), list.countNode).c_str(), ops,
                              CountKey(list, outer).c_str(), list.countDefault, changed);
}

VmdbError
ClearArray(VmdbCtx *ctx, const PrefList &list, const std::string &base = "")
{
   return Vmdb_Unset(ctx, Join(base.c_str(), list.array).c_str());
}

VmdbError
GetBool(VmdbCtx *ctx, const std::string &path, bool *value)
{
   *value = false;
   return Vmdb_GetBool(ctx, path.c_str(), value);
}

VmdbError
GetInt(VmdbCtx *ctx, const std::string &path, int32_t *value)
{
   *value = -1;
   return Vmdb_GetInt(ctx, path.c_str(), value);
}

/* The read's first moves: the array emptied, the count read. */
VmdbError
StartRead(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list, int32_t *count)
{
   VmdbError err = ClearArray(ctx, list);
   return err < 0 ? err : ReadCount(ctx, ops, list, count);
}

/* The count key from the number of elements written. */
VmdbError
WriteCount(const VmCfgDictOps *ops, const PrefList &list, size_t count, uint8_t *changed)
{
   return VmCfg_SetDictLong(ops, CountKey(list).c_str(), list.countDefault, (int32_t)count,
                            changed);
}

/* A present element that keeps its number in "index", its fields from group. */
VmdbError
AddIndexedElement(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                  const std::string &element, int32_t n, const std::string &group)
{
   VmdbError err = Vmdb_SetBool(ctx, Field(element, "present").c_str(), true);
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, Field(element, "index").c_str(), n);
   }
   return err < 0 ? err : FieldsToTree(ctx, ops, list, element, group);
}

/* Reads and logs the status of one list step. */
VmdbError
Logged(const PrefList &list, const char *direction, VmdbError err)
{
   if (err < 0) {
      Log_Message("VmCfg: cannot %s the preference list %s: %s\n", direction, list.keyBase,
                  Vmdb_GetErrorText(err));
   }
   return err;
}

/* The key of the list's own string setting: the key stem and the node's last name. */
std::string
OwnKey(const PrefList &list)
{
   const char *slash = strrchr(list.ownNode, '/');
   return std::string(list.keyBase) + "." + (slash != nullptr ? slash + 1 : list.ownNode);
}

/* The presence key of a group. */
std::string
Presence(const std::string &group)
{
   return group + "present";
}

/* A present element into the tree: its "present" node TRUE, then its fields. */
VmdbError
PresentToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
              const std::string &element, const std::string &group)
{
   VmdbError err = Vmdb_SetBool(ctx, Field(element, "present").c_str(), true);
   if (err >= 0) {
      err = FieldsToTree(ctx, ops, list, element, group);
   }
   return err;
}

/* A present element into the file: its presence key TRUE, then its fields. */
VmdbError
PresentToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
              const std::string &element, const std::string &group, uint8_t *changed)
{
   VmdbError err = VmCfg_SetDictBool(ops, Presence(group).c_str(), false, true, changed);
   if (err >= 0) {
      err = FieldsToDict(ctx, ops, list, element, group, changed);
   }
   return err;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Open list: ends at the first number whose first (string) field is unset
 *----------------------------------------------------------------------
 */

VmdbError
PrefOpenListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   VmdbError err = ClearArray(ctx, list);
   for (int32_t n = 0; err >= 0 && FirstFieldSet(ops, list, Group(list, n)); n++) {
      std::string element = ElementName(list.array, (uint64_t)n);
      err = FieldsToTree(ctx, ops, list, element, Group(list, n));
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, Field(element, "present").c_str(), true);
      }
   }
   return Logged(list, "load", err);
}

VmdbError
PrefOpenListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                   uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   int32_t written = 0;
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      bool present = false;
      err = GetBool(ctx, Field(elements[i], "present"), &present);
      if (err >= 0 && present) {
         err = FieldsToDict(ctx, ops, list, elements[i], Group(list, written), changed);
         written++;
      }
   }
   if (err >= 0) {
      RemoveGroupsFrom(ops, list, written, changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Typed item list: the elements whose presence key is TRUE, renumbered
 * from 0 on write; the scan ends where presence, "name" and "type" are
 * all unset.
 *----------------------------------------------------------------------
 */

static bool
TypedGroupSet(const VmCfgDictOps *ops, const std::string &group)
{
   return KeySet(ops, Presence(group)) || KeySet(ops, group + "name") ||
          KeySet(ops, group + "type");
}

VmdbError
PrefTypedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   VmdbError err = ClearArray(ctx, list);
   for (int32_t n = 0; err >= 0 && TypedGroupSet(ops, Group(list, n)); n++) {
      std::string group = Group(list, n);
      if (!ops->getBool(ops->dictionary, false, Presence(group).c_str())) {
         continue;
      }
      std::string element = ElementName(list.array, (uint64_t)n);
      err = PresentToTree(ctx, ops, list, element, group);
   }
   return Logged(list, "load", err);
}

VmdbError
PrefTypedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                    uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   int32_t written = 0;
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      bool present = false;
      err = GetBool(ctx, Field(elements[i], "present"), &present);
      if (err < 0 || !present) {
         continue;
      }
      std::string group = Group(list, written);
      err = PresentToDict(ctx, ops, list, elements[i], group, changed);
      written++;
   }
   if (err >= 0) {
      err = VmCfg_SetDictLong(ops, CountKey(list).c_str(), 0, written, changed);
   }
   for (int32_t n = written; err >= 0 && TypedGroupSet(ops, Group(list, n)); n++) {
      RemoveGroup(ops, Group(list, n), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Present-indexed list: numbers below the count whose presence key is
 * TRUE; each element keeps its number in "index".
 *----------------------------------------------------------------------
 */

VmdbError
PrefIndexedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string group = Group(list, n);
      if (!ops->getBool(ops->dictionary, false, Presence(group).c_str())) {
         continue;
      }
      err = AddIndexedElement(ctx, ops, list, ElementName(list.array, (uint64_t)n), n, group);
   }
   return Logged(list, "load", err);
}

VmdbError
PrefIndexedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                      uint8_t *changed)
{
   std::vector<std::string> elements;
   std::set<int32_t> written;
   VmdbError err = Elements(ctx, list.array, &elements);
   if (err >= 0) {
      err = CountNodeToKey(ctx, ops, list, changed);
   }
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      bool present = false;
      int32_t index = -1;
      err = GetBool(ctx, Field(elements[i], "present"), &present);
      if (err >= 0) {
         err = GetInt(ctx, Field(elements[i], "index"), &index);
      }
      if (err < 0) {
         break;
      }
      if (!present || index < 0) {
         *changed = 1;   /* its group goes below */
         continue;
      }
      std::string group = Group(list, index);
      err = PresentToDict(ctx, ops, list, elements[i], group, changed);
      written.insert(index);
   }
   for (int32_t n = 0; err >= 0 && KeySet(ops, Presence(Group(list, n))); n++) {
      if (written.count(n) == 0) {
         RemoveGroup(ops, Group(list, n), changed);
      }
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * File list: every number below the count; the write keeps each
 * element's "index" and drops the groups whose "filename" is empty.
 *----------------------------------------------------------------------
 */

VmdbError
PrefFileListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string element = ElementName(list.array, (uint64_t)n);
      err = Vmdb_SetInt(ctx, Field(element, "index").c_str(), n);
      if (err >= 0) {
         err = FieldsToTree(ctx, ops, list, element, Group(list, n));
      }
   }
   return Logged(list, "load", err);
}

/* Whether the element's first string field holds text (an empty entry is not written). */
static VmdbError
HoldsText(VmdbCtx *ctx, const PrefList &list, const std::string &element, bool *holds)
{
   char *text = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, Field(element, list.fields[0].node).c_str(), &text);
   *holds = err >= 0 && text != nullptr && text[0] != '\0';
   free(text);
   return err < 0 ? err : VMDB_S_OK;
}

VmdbError
PrefFileListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                   uint8_t *changed)
{
   std::vector<std::string> elements;
   std::set<int32_t> written;
   VmdbError err = Elements(ctx, list.array, &elements);
   if (err >= 0) {
      err = CountNodeToKey(ctx, ops, list, changed);
   }
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      int32_t index = -1;
      bool holds = false;
      err = GetInt(ctx, Field(elements[i], "index"), &index);
      if (err >= 0) {
         err = HoldsText(ctx, list, elements[i], &holds);
      }
      if (err < 0 || !holds || index < 0) {
         continue;
      }
      err = FieldsToDict(ctx, ops, list, elements[i], Group(list, index), changed);
      written.insert(index);
   }
   for (int32_t n = 0; err >= 0 && FirstFieldSet(ops, list, Group(list, n)); n++) {
      if (written.count(n) == 0) {
         RemoveGroup(ops, Group(list, n), changed);
      }
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Short list: new elements for every number below the count; the write
 * keeps "index" and unsets empty string keys.
 *----------------------------------------------------------------------
 */

VmdbError
PrefShortListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   std::string pattern = Join(list.array, "#");
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      char element[VMDB_PATH_SIZE];
      err = Vmdb_NewArrayIndex(ctx, pattern.c_str(), element);
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, Field(element, "index").c_str(), n);
      }
      if (err >= 0) {
         err = FieldsToTree(ctx, ops, list, element, Group(list, n));
      }
   }
   return Logged(list, "load", err);
}

VmdbError
PrefShortListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                    uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   if (err >= 0) {
      err = CountNodeToKey(ctx, ops, list, changed);
   }
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      int32_t index = -1;
      bool holds = false;
      err = GetInt(ctx, Field(elements[i], "index"), &index);
      if (err >= 0) {
         err = HoldsText(ctx, list, elements[i], &holds);
      }
      if (err >= 0 && holds && index >= 0) {
         err = FieldsToDict(ctx, ops, list, elements[i], Group(list, index), changed);
      }
   }
   for (int32_t n = 0; err >= 0; n++) {
      std::string key = VmCfgKey(list.fields[0].key, Group(list, n).c_str());
      if (!KeySet(ops, key)) {
         break;
      }
      char *text = ops->getString(ops->dictionary, "", key.c_str());
      if (text == nullptr || text[0] == '\0') {
         ops->unset(ops->dictionary, key.c_str());
         *changed = 1;
      }
      free(text);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Item list: numbers below the stored count whose presence key is TRUE.
 *----------------------------------------------------------------------
 */

VmdbError
PrefItemListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   return PrefIndexedListToTree(ctx, ops, list);
}

/* Blanks the keys of a group that are set: presence FALSE, texts empty, numbers 0. */
static VmdbError
BlankGroup(const VmCfgDictOps *ops, const PrefList &list, const std::string &group,
           uint8_t *changed)
{
   if (KeySet(ops, Presence(group))) {
      VmCfg_SetDictBool(ops, Presence(group).c_str(), false, false, changed);
   }
   for (size_t i = 0; i < list.fieldCount; i++) {
      const VmCfgRow &f = list.fields[i];
      std::string key = VmCfgKey(f.key, group.c_str());
      if (!KeySet(ops, key)) {
         continue;
      }
      switch (f.type) {
      case VMCFG_ROW_BOOL:
         VmCfg_SetDictBool(ops, key.c_str(), false, false, changed);
         break;
      case VMCFG_ROW_LONG:
         VmCfg_SetDictLong(ops, key.c_str(), 0, 0, changed);
         break;
      default:
         VmCfg_SetDictString(ops, key.c_str(), "", "", changed);
         break;
      }
   }
   return VMDB_S_OK;
}

VmdbError
PrefItemListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                   uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   struct Item {
      std::string element;
      int32_t index;
   };
   std::vector<Item> present;
   std::set<int32_t> indexes;
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      bool isPresent = false;
      int32_t index = -1;
      err = GetBool(ctx, Field(elements[i], "present"), &isPresent);
      if (err >= 0) {
         err = GetInt(ctx, Field(elements[i], "index"), &index);
      }
      if (err >= 0 && isPresent && index >= 0) {
         present.push_back({elements[i], index});
         indexes.insert(index);
      }
   }
   int32_t stored = ops->getLong(ops->dictionary, list.countDefault, CountKey(list).c_str());
   for (int32_t n = 0; err >= 0 && n < stored; n++) {
      if (indexes.count(n) == 0) {
         err = BlankGroup(ops, list, Group(list, n), changed);
      }
   }
   for (size_t i = 0; err >= 0 && i < present.size(); i++) {
      std::string group = Group(list, present[i].index);
      err = PresentToDict(ctx, ops, list, present[i].element, group, changed);
   }
   /* Every element written must lie below the count, or the next load misses it. */
   int32_t count = (int32_t)elements.size();
   if (!indexes.empty() && *indexes.rbegin() + 1 > count) {
      count = *indexes.rbegin() + 1;
   }
   if (err >= 0) {
      err = VmCfg_SetDictLong(ops, CountKey(list).c_str(), list.countDefault, count, changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Nested list: every outer number below the count, each with an inner
 * list of the inner numbers whose presence key is TRUE. Outer elements
 * are renumbered in walk order on write; inner ones keep their index.
 *----------------------------------------------------------------------
 */

VmdbError
PrefNestedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   const PrefList &inner = *list.inner;
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string element = ElementName(list.array, (uint64_t)n);
      std::string group = Group(list, n);
      int32_t innerCount = 0;
      err = FieldsToTree(ctx, ops, list, element, group);
      if (err >= 0) {
         err = ReadCount(ctx, ops, inner, &innerCount, element, group);
      }
      for (int32_t m = 0; err >= 0 && m < innerCount; m++) {
         std::string innerGroup = Group(inner, m, group);
         if (!ops->getBool(ops->dictionary, false, Presence(innerGroup).c_str())) {
            continue;
         }
         err = AddIndexedElement(ctx, ops, inner, ElementName(inner.array, (uint64_t)m, element),
                                 m, innerGroup);
      }
   }
   return Logged(list, "load", err);
}

VmdbError
PrefNestedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                     uint8_t *changed)
{
   const PrefList &inner = *list.inner;
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   for (size_t n = 0; err >= 0 && n < elements.size(); n++) {
      std::string group = Group(list, (int64_t)n);
      std::vector<std::string> innerElements;
      err = FieldsToDict(ctx, ops, list, elements[n], group, changed);
      if (err >= 0) {
         err = CountNodeToKey(ctx, ops, inner, changed, elements[n], group);
      }
      if (err >= 0) {
         err = Elements(ctx, inner.array, &innerElements, elements[n]);
      }
      for (size_t m = 0; err >= 0 && m < innerElements.size(); m++) {
         bool present = false;
         int32_t index = -1;
         err = GetBool(ctx, Field(innerElements[m], "present"), &present);
         if (err >= 0) {
            err = GetInt(ctx, Field(innerElements[m], "index"), &index);
         }
         if (err < 0 || !present || index < 0) {
            continue;
         }
         std::string innerGroup = Group(inner, index, group);
         err = PresentToDict(ctx, ops, inner, innerElements[m], innerGroup, changed);
      }
   }
   if (err >= 0) {
      err = WriteCount(ops, list, elements.size(), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * VM list: numbers below the count whose "index" is not -1; the write
 * numbers the elements by their position and skips those without an
 * index, which have no place in the file.
 *----------------------------------------------------------------------
 */

VmdbError
PrefVmListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string group = Group(list, n);
      if (ops->getLong(ops->dictionary, -1, (group + "index").c_str()) == -1) {
         continue;
      }
      err = FieldsToTree(ctx, ops, list, ElementName(list.array, (uint64_t)n), group);
   }
   return Logged(list, "load", err);
}

VmdbError
PrefVmListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list, uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   if (err >= 0) {
      err = CountNodeToKey(ctx, ops, list, changed);
   }
   int32_t position = 0;
   for (size_t i = 0; err >= 0 && i < elements.size(); i++) {
      int32_t index = -1;
      err = GetInt(ctx, Field(elements[i], "index"), &index);
      if (err < 0) {
         break;
      }
      if (index == -1) {
         Log_Message("VmCfg: the entry %s of the preference list %s has no index; not saved\n",
                     elements[i].c_str(), list.keyBase);
         continue;
      }
      err = FieldsToDict(ctx, ops, list, elements[i], Group(list, position), changed);
      position++;
   }
   for (int32_t n = position; err >= 0 && KeySet(ops, Group(list, n) + "index"); n++) {
      RemoveGroup(ops, Group(list, n), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Plain list: every number below the count; written by position with
 * the count of the tree.
 *----------------------------------------------------------------------
 */

VmdbError
PrefPlainListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      err = FieldsToTree(ctx, ops, list, ElementName(list.array, (uint64_t)n), Group(list, n));
   }
   return Logged(list, "load", err);
}

VmdbError
PrefPlainListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                    uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   for (size_t n = 0; err >= 0 && n < elements.size(); n++) {
      err = FieldsToDict(ctx, ops, list, elements[n], Group(list, (int64_t)n), changed);
   }
   if (err >= 0) {
      err = WriteCount(ops, list, elements.size(), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Identifier list: numbers below the count whose 64-bit identifier is
 * not 0; the element is named after the identifier and holds it in the
 * list's own-node field.
 *----------------------------------------------------------------------
 */

VmdbError
PrefIdListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   int32_t count = 0;
   VmdbError err = StartRead(ctx, ops, list, &count);
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string group = Group(list, n);
      int64_t id = ops->getInt64(ops->dictionary, 0, (group + "id").c_str());
      if (id == 0) {
         continue;
      }
      std::string element = ElementName(list.array, (uint64_t)id);
      err = Vmdb_SetInt64(ctx, Field(element, list.ownNode).c_str(), id);
      if (err >= 0) {
         err = FieldsToTree(ctx, ops, list, element, group);
      }
   }
   return Logged(list, "load", err);
}

VmdbError
PrefIdListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list, uint8_t *changed)
{
   std::vector<std::string> elements;
   VmdbError err = Elements(ctx, list.array, &elements);
   for (size_t n = 0; err >= 0 && n < elements.size(); n++) {
      std::string group = Group(list, (int64_t)n);
      err = VmCfg_NodeToKeyInt64(ctx, Field(elements[n], list.ownNode).c_str(), ops,
                                 (group + "id").c_str(), 0, changed);
      if (err >= 0) {
         err = FieldsToDict(ctx, ops, list, elements[n], group, changed);
      }
   }
   if (err >= 0) {
      err = WriteCount(ops, list, elements.size(), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Host list: numbers below the count with a non-empty first field, each
 * with an inner list of the numbers whose first (integer) field is not
 * -1. Written in walk order, absent elements' groups removed.
 *----------------------------------------------------------------------
 */

VmdbError
PrefHostListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   const PrefList &inner = *list.inner;
   int32_t count = 0;
   VmdbError err = VmCfg_KeyToNodeString(ctx, list.ownNode, ops, OwnKey(list).c_str(), nullptr);
   if (err >= 0) {
      err = ClearArray(ctx, list);
   }
   if (err >= 0) {
      err = ReadCount(ctx, ops, list, &count);
   }
   for (int32_t n = 0; err >= 0 && n < count; n++) {
      std::string group = Group(list, n);
      char *name = ops->getString(ops->dictionary, "",
                                  VmCfgKey(list.fields[0].key, group.c_str()).c_str());
      bool named = name != nullptr && name[0] != '\0';
      free(name);
      if (!named) {
         continue;
      }
      std::string element = ElementName(list.array, (uint64_t)n);
      int32_t innerCount = 0;
      err = PresentToTree(ctx, ops, list, element, group);
      if (err >= 0) {
         err = ReadCount(ctx, ops, inner, &innerCount, element, group);
      }
      for (int32_t m = 0; err >= 0 && m < innerCount; m++) {
         std::string innerGroup = Group(inner, m, group);
         std::string idKey = VmCfgKey(inner.fields[0].key, innerGroup.c_str());
         if (ops->getLong(ops->dictionary, -1, idKey.c_str()) == -1) {
            continue;
         }
         std::string innerElement = ElementName(inner.array, (uint64_t)m, element);
         err = PresentToTree(ctx, ops, inner, innerElement, innerGroup);
      }
   }
   return Logged(list, "load", err);
}

VmdbError
PrefHostListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                   uint8_t *changed)
{
   const PrefList &inner = *list.inner;
   std::vector<std::string> elements;
   VmdbError err =
      VmCfg_NodeToKeyString(ctx, list.ownNode, ops, OwnKey(list).c_str(), nullptr, changed);
   if (err >= 0) {
      err = Elements(ctx, list.array, &elements);
   }
   for (size_t n = 0; err >= 0 && n < elements.size(); n++) {
      std::string group = Group(list, (int64_t)n);
      bool present = false;
      err = GetBool(ctx, Field(elements[n], "present"), &present);
      if (err < 0) {
         break;
      }
      if (!present) {
         if (FirstFieldSet(ops, list, group)) {
            RemoveGroup(ops, group, changed);
         }
         continue;
      }
      err = FieldsToDict(ctx, ops, list, elements[n], group, changed);
      std::vector<std::string> innerElements;
      if (err >= 0) {
         err = Elements(ctx, inner.array, &innerElements, elements[n]);
      }
      for (size_t m = 0; err >= 0 && m < innerElements.size(); m++) {
         std::string innerGroup = Group(inner, (int64_t)m, group);
         bool innerPresent = false;
         err = GetBool(ctx, Field(innerElements[m], "present"), &innerPresent);
         if (err >= 0 && innerPresent) {
            err = FieldsToDict(ctx, ops, inner, innerElements[m], innerGroup, changed);
         } else if (err >= 0 && FirstFieldSet(ops, inner, innerGroup)) {
            RemoveGroup(ops, innerGroup, changed);
         }
      }
      if (err >= 0) {
         err = VmCfg_SetDictLong(ops, CountKey(inner, group).c_str(), inner.countDefault,
                                 (int32_t)innerElements.size(), changed);
      }
   }
   if (err >= 0) {
      err = WriteCount(ops, list, elements.size(), changed);
   }
   return Logged(list, "save", err);
}

/*
 *----------------------------------------------------------------------
 * Key-value list: every number below the count, written in walk order.
 *----------------------------------------------------------------------
 */

VmdbError
PrefKeyValueListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list)
{
   return PrefPlainListToTree(ctx, ops, list);
}

VmdbError
PrefKeyValueListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                       uint8_t *changed)
{
   VmdbError err = PrefPlainListToDict(ctx, ops, list, changed);
   std::vector<std::string> elements;
   if (err >= 0) {
      err = Elements(ctx, list.array, &elements);
   }
   if (err >= 0) {
      RemoveGroupsFrom(ops, list, (int32_t)elements.size(), changed);
   }
   return err;
}
