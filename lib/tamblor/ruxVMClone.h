/*
 * ruxVMClone.h --
 *
 *    Cloning a machine at one of its snapshots for the host services: the
 *    snapshot library makes the clone, and the clone gets its own copy of
 *    the source's extended configuration file (re-encrypted under the
 *    clone's key for an encrypted source) with a new identity in it and
 *    in its network entries.
 */
#pragma once

#include <cstdint>

#include "snapshot/snapshot.h"
#include "tamblor/ruxError.h"

struct KeyLocatorState;

/*
 * Clones the source at snapshot uid into destPath (full or linked), named
 * displayName (NULL: the library's default name), with the keys of the
 * source's open handle when there is one; the snapshot library's error
 * goes to *snapshotError. 1 when the library fails, else the fix-up's
 * result. The host services' clone runs here.
 */
RuxError RuxVM_CloneLocal(const char *sourcePath, KeyLocatorState *keyLocator, uint32_t uid,
                          bool linked, const char *destPath, const char *displayName,
                          const SnapshotCloneOptions *options, SnapshotProgressFunc progress,
                          void *progressData, SnapshotError *snapshotError);

/* Gives the clone at destPath its own extended configuration file. */
RuxError RuxVM_FixupClonedFiles(const char *sourcePath, const char *destPath,
                                KeyLocatorState *keyLocator);

/* What the fix-up changes in the clone's document and configuration. */
#define RUX_CLONE_REMOVED_NODE_A "teamPath"
#define RUX_CLONE_REMOVED_NODE_B "teamId"
#define RUX_CLONE_IN_TEAM_KEY "inVMTeam"
#define RUX_CLONE_ADDRESS_TYPE_KEY "ethernet%d.addressType"
#define RUX_CLONE_ADDRESS_TYPE_KEPT "static"
#define RUX_CLONE_ADDRESS_TYPE_NEW "generated"
#define RUX_CLONE_GENERATED_ADDRESS_KEY "ethernet%d.generatedAddress"
#define RUX_CLONE_CHECK_ADDRESS_KEY "ethernet%d.checkMACAddress"
enum { RUX_CLONE_ADAPTERS = 10 };
