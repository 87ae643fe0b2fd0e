/*
 * ruxSnapshotReq.h --
 *
 *    What the snapshot requests of the automation server
 *    (ruxSnapshotReq.cpp) offer beside their opcode handlers: the shared
 *    removal step and the completions of the take, the consolidation and
 *    the clone. Completions find their request by id; one that is gone
 *    (its connection closed) is not answered.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxServerDispatch.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxError.h"

/* Bits of the remove options (opcodes 15 and 172). */
enum : uint32_t {
   RUX_SNAPSHOT_REMOVE_CHILDREN = 0x1,
   RUX_SNAPSHOT_REMOVE_NO_AUTOCONSOLIDATE = 0x2,
};
/* Bit of the take options (opcode 39): the snapshot starts a recording session. */
enum : uint32_t { RUX_SNAPSHOT_TAKE_SESSION_BASE = 0x4 };

/* The rolling tier list of opcode 168: the count, then five entries per tier. */
enum : int32_t {
   RUX_PROPERTY_ROLLINGTIER_COUNT = 4235,
   RUX_PROPERTY_ROLLINGTIER_UID = 4236,
   RUX_PROPERTY_ROLLINGTIER_INTERVAL = 4237,
   RUX_PROPERTY_ROLLINGTIER_MAXIMUM = 4238,
   RUX_PROPERTY_ROLLINGTIER_CLIENTFLAGS = 4239,
   RUX_PROPERTY_ROLLINGTIER_OPTIONS = 4240,
};

/*
 * Deletes the snapshots, tells the request's connection, and consolidates
 * (answered when that ends) unless the options say not to (answered now).
 * A deletion error is returned for the dispatcher to answer.
 */
RuxError RuxServer_RemoveSnapshotIds(RuxServerRequest *request, uint32_t options,
                                     const uint32_t *uids, int count);

void RuxServer_OnSnapshotTaken(uint32_t id, SnapshotError err, uint32_t uid);
/*
 * Answers a take: the snapshot event to its connection, then the reply
 * {uid} with error and the untranslated kind as the additional error.
 */
void RuxServer_AnswerSnapshotTaken(uint32_t id, RuxError error, uint32_t kind, uint32_t uid);
/*
 * The deferred memory write of a take ended (saved: it succeeded): the
 * oldest take that waits for it is answered, with 13009 when it failed.
 */
void RuxServer_AnswerDeferredTake(bool saved);
void RuxServer_OnConsolidateProgress(uint32_t id, int percent);
void RuxServer_OnConsolidateDone(uint32_t id, SnapshotError err);
/* Frees paths and names (count each) in every case. */
void RuxServer_OnCloneDone(uint32_t id, SnapshotError err, uint32_t uid, int count, char **paths,
                           char **names);
