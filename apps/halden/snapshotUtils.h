/*
 * snapshotUtils.h --
 *
 *    A machine's snapshots as the add-in offers them: a walk of the
 *    snapshot tree through the automation API that appends one record per
 *    qualifying snapshot (replayable ones only, recordings only, or all)
 *    to the caller's list, each root in index order followed depth-first
 *    by its children. The list owns the handles of its records and
 *    releases them when it is emptied or goes; the walk releases every
 *    handle it does not put into the list.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

/* The replay states of a record. */
enum : int32_t {
   SNAPSHOT_REPLAYABLE = 0,
   SNAPSHOT_NOT_REPLAYABLE = 1,
   SNAPSHOT_STATE_UNKNOWN = 3,
};

/* One snapshot of a machine. */
struct SnapshotInfo {
   RuxHandle handle = 0;
   std::u16string displayName;
   std::u16string description;
   int32_t replayState = SNAPSHOT_STATE_UNKNOWN;
   uint64_t elapsedTime = 0;   /* recordings only */
};

/* Records in walk order; owns their snapshot handles. */
class SnapshotList {
public:
   SnapshotList() = default;
   ~SnapshotList() { Clear(); }
   SnapshotList(const SnapshotList &) = delete;
   SnapshotList &operator=(const SnapshotList &) = delete;

   void Add(std::unique_ptr<SnapshotInfo> info) { items_.push_back(std::move(info)); }
   /* Releases every record's handle and empties the list. */
   void Clear();
   size_t Size() const { return items_.size(); }
   const SnapshotInfo &operator[](size_t i) const { return *items_[i]; }

private:
   std::vector<std::unique_ptr<SnapshotInfo>> items_;
};

/*
 * Reads one snapshot and appends its record when it qualifies and has a
 * display name (*added then true); the automation error, 0 on success.
 */
RuxError ReadSnapshotInfo(RuxHandle snapshot, bool replayableOnly, bool recordingsOnly,
                          SnapshotList *list, bool *added);
/* Walks the children of snapshot, depth-first. */
void WalkChildSnapshots(RuxHandle snapshot, bool replayableOnly, bool recordingsOnly,
                        SnapshotList *list);
/* Walks every root of the machine; true when every root was processed. */
bool EnumerateSnapshots(RuxHandle vm, bool replayableOnly, bool recordingsOnly, SnapshotList *list);
/*
 * EnumerateSnapshots of the machine of a configuration file, opened for
 * the walk (OpenVM); false, the list untouched, when it cannot be opened.
 */
bool GetVMSnapshots(const std::u16string &configPath, bool replayableOnly, bool recordingsOnly,
                    void *owner, SnapshotList *list);
