/*
 * vmcfgPrefLists.h --
 *
 *    The list shapes of the user's preference file, inside the module:
 *    remembered lists whose keys carry an element number ("pref.
 *    recentHosts3.user") and whose nodes are the elements of an array
 *    of the preference tree. Each shape is read and written by one pair
 *    of functions over a PrefList that names the array, its count and
 *    the fields of an element.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmcfg/vmcfgInt.h"

struct PrefList {
   const char *array;        /* the elements are array/#..., relative to the current path */
   const char *countNode;    /* the node of the count, or NULL */
   int32_t countDefault;
   const char *keyBase;      /* element n's keys begin with keyBase, n and '.' */
   const VmCfgRow *fields;   /* an element's fields: nodes below it, keys below its group */
   size_t fieldCount;
   const PrefList *inner;    /* the inner list of a nested shape, relative to an element */
   const char *ownNode;      /* a string setting of the list's own (host and nested lists) */
};

/* Read direction: the list is rebuilt from the dictionary. */
typedef VmdbError (*PrefListRead)(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
/* Write direction. */
typedef VmdbError (*PrefListWrite)(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                                   uint8_t *changed);

VmdbError PrefOpenListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefOpenListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                             uint8_t *changed);
VmdbError PrefTypedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefTypedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                              uint8_t *changed);
VmdbError PrefIndexedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefIndexedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                                uint8_t *changed);
VmdbError PrefFileListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefFileListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                             uint8_t *changed);
VmdbError PrefShortListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefShortListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                              uint8_t *changed);
VmdbError PrefItemListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefItemListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                             uint8_t *changed);
VmdbError PrefNestedListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefNestedListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                               uint8_t *changed);
VmdbError PrefVmListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefVmListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                           uint8_t *changed);
VmdbError PrefPlainListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefPlainListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                              uint8_t *changed);
VmdbError PrefIdListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefIdListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                           uint8_t *changed);
VmdbError PrefHostListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefHostListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                             uint8_t *changed);
VmdbError PrefKeyValueListToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list);
VmdbError PrefKeyValueListToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const PrefList &list,
                                 uint8_t *changed);
