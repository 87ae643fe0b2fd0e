/*
 * vmcfgTranslate.h --
 *
 *    The machinery that carries a virtual machine's configuration between
 *    its configuration dictionary (reached through VmCfgDictOps) and its
 *    VMDB configuration tree: typed translators in both directions, the
 *    value maps of choice settings, the device finder over "dev/#", the
 *    mirror of the raw dictionary entries, and the two drivers.
 *
 *    Every function works relative to the context's current path (the
 *    root of the tree being translated) and gives it back unchanged.
 *    Setters read before they write and write only on a difference; the
 *    tree-to-dictionary functions raise the caller's changed flag to 1
 *    whenever they write an entry and never clear it. Results are VMDB
 *    statuses. No locks and no transactions are taken: the caller keeps
 *    the context and the dictionary to itself for the call.
 */
#pragma once

#include <cstdint>

#include "vmcfg/vmcfgDictOps.h"
#include "vmdb/vmdb.h"

/*
 * One pair of a choice map. Reading scans up to the first pair without a
 * configuration text, whose VMDB text is taken for a key that is absent
 * or matched nothing (no VMDB text there: the node is left as it is);
 * writing scans up to the first pair without a VMDB text. A map ends with
 * {NULL, NULL}, optionally preceded by one {NULL, VMDB text} pair.
 */
struct VmCfgChoiceMap {
   const char *cfgText;
   const char *vmdbText;
};

/* True when both are equal strings; NULL equals "". */
bool VmCfg_StrEqual(const char *a, const char *b);

/* Tree setters: write node only when its value differs (ints and bools also when it has none of its own). */
VmdbError VmCfg_SetTreeString(VmdbCtx *ctx, const char *node, const char *value);
VmdbError VmCfg_SetTreeInt(VmdbCtx *ctx, const char *node, int32_t value);
VmdbError VmCfg_SetTreeBool(VmdbCtx *ctx, const char *node, bool value);

/* Dictionary setters: write key only when the value differs from its reading with the default. */
VmdbError VmCfg_SetDictString(const VmCfgDictOps *ops, const char *key, const char *defaultValue,
                              const char *value, uint8_t *changed);
VmdbError VmCfg_SetDictStringDefault(const VmCfgDictOps *ops, const char *key,
                                     const char *defaultValue, const char *value,
                                     uint8_t *changed);
VmdbError VmCfg_SetDictBool(const VmCfgDictOps *ops, const char *key, bool defaultValue,
                            bool value, uint8_t *changed);
VmdbError VmCfg_SetDictLong(const VmCfgDictOps *ops, const char *key, int32_t defaultValue,
                            int32_t value, uint8_t *changed);

/* Dictionary to tree. A string the node refuses as a type mismatch is replaced by the default. */
VmdbError VmCfg_KeyToNodeString(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                const char *key, const char *defaultValue);
VmdbError VmCfg_KeyToNodeBool(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                              const char *key, bool defaultValue);
VmdbError VmCfg_KeyToNodeBoolDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                     const char *key, bool defaultValue);
VmdbError VmCfg_KeyToNodeLong(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                              const char *key, int32_t defaultValue);
VmdbError VmCfg_KeyToNodeChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                const char *key, const char *defaultValue,
                                const VmCfgChoiceMap *map);

/*
 * Tree to dictionary. A string node that never held a value writes
 * nothing; one set to "" writes an empty value. A choice node without a
 * value gives -1, one whose value is in no pair -2.
 */
VmdbError VmCfg_NodeToKeyString(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                const char *key, const char *defaultValue, uint8_t *changed);
VmdbError VmCfg_NodeToKeyStringDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                       const char *key, const char *defaultValue,
                                       uint8_t *changed);
VmdbError VmCfg_NodeToKeyBool(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                              const char *key, bool defaultValue, uint8_t *changed);
VmdbError VmCfg_NodeToKeyBoolDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                     const char *key, bool defaultValue, uint8_t *changed);
VmdbError VmCfg_NodeToKeyLong(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                              const char *key, int32_t defaultValue, uint8_t *changed);
VmdbError VmCfg_NodeToKeyInt64(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                               const char *key, int64_t defaultValue, uint8_t *changed);
VmdbError VmCfg_NodeToKeyChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                const char *key, const char *defaultValue,
                                const VmCfgChoiceMap *map, uint8_t *changed);

/*
 * The element of "dev/#" of class className (and, when given, with that
 * index and controller within the class): 0 with its path (relative to
 * the current path, at most 254 bytes with the NUL) in path, 2 when none
 * matches, or a negative status. A present element wins at once; among
 * elements that are not present the last one is taken.
 */
VmdbError VmdbVmCfgUtil_FindDevice(VmdbCtx *ctx, const char *className, const int32_t *bus,
                                   const int32_t *index, char *path);

/*
 * The raw configuration tree (the current path is its value node): its
 * key/value list rebuilt from every set dictionary entry, and written
 * back through setExtraString. RawEntriesToDict raises the changed flag
 * whatever it wrote.
 */
VmdbError VmCfg_DictToRawEntries(const VmCfgDictOps *ops, VmdbCtx *ctx);
void VmCfg_AddRawEntry(const char *key, const char *value, int index, void *data);
/*
 * Whether a configuration entry holds a key, a password or a reversible
 * form of one ("dataFileKey", "ancestorDataFileKeys", a name ending
 * ".key" or ".password", any case): such entries are left out of the raw
 * mirror, which peers read. Writing them through a raw request is
 * unaffected.
 */
bool VmCfg_IsSecretEntry(const char *key);
VmdbError VmCfg_RawEntriesToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/*
 * The drivers, with the current path at the configuration tree's root.
 * TranslateToTree fills the tree from the dictionary (fallbackName is the
 * display name when the file names none) and removes the device elements
 * that no step wrote; Translate writes the dictionary from the tree.
 */
VmdbError VmdbVmCfgUtil_TranslateToTree(VmdbCtx *ctx, const char *fallbackName,
                                        const VmCfgDictOps *ops, uint32_t configVersion,
                                        uint32_t hwVersion);
VmdbError VmdbVmCfgUtil_Translate(VmdbCtx *ctx, const VmCfgDictOps *ops, uint32_t configVersion,
                                  uint32_t hwVersion, uint8_t *changed);
