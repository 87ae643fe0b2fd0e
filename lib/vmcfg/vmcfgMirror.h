/*
 * vmcfgMirror.h --
 *
 *    Dictionary files mirrored key by key into VMDB subtrees and written
 *    back node by node: the dotted key a.b.c is the node a/b/c below the
 *    subtree's root. The schema decides what exists: keys without a
 *    schema node are skipped, array nodes turn a token into an element
 *    ("#" + token), and a token below a child-name node also selects
 *    that child. Writing deletes every "#", turns "/" into ".".
 *
 *    The context's current path is restored by every call; no
 *    transaction is opened.
 */
#pragma once

#include "dict/dictionary.h"
#include "vmdb/vmdb.h"

struct KeyLocatorState;
struct KeySafeUserRing;

/*
 * Mirrors the file into the subtree (unset first when clearFirst): 0, or
 * -54 when the file could not be unlocked (the mirror runs anyway); -6
 * for a NULL or empty path or file, -7 without memory, -55 when the file
 * cannot be loaded. Single keys that fail do not fail the read.
 */
VmdbError VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *subtree, const char *file,
                                 KeyLocatorState *keyA, KeySafeUserRing *keyB, bool clearFirst);

/*
 * Writes the subtree to the file, keeping the encryption of the file it
 * replaces but none of its entries. With mustLoad an existing file that
 * cannot be loaded gives -55 and is left alone; with lockFile the file's
 * configuration lock is held for the write (waiting at most 2500 ms;
 * not obtained: -44 with a pending user message naming the file).
 * exclusions: NULL-ended schema-form path prefixes (relative to the
 * subtree, "a/#" for every element of a) that are not written.
 */
VmdbError VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *subtree, const char *file,
                                  bool mustLoad, KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                  bool lockFile, const char *const *exclusions);

/* The read mirror; the status of the last entry mirrored. */
VmdbError VmCfg_DictToTree(VmdbCtx *ctx, Dictionary *dict, const char *subtree, bool clearFirst);

/* The write mirror; -6 for a NULL or empty path. */
VmdbError VmCfg_TreeToDict(VmdbCtx *ctx, Dictionary *dict, const char *subtree,
                           const char *const *exclusions);
