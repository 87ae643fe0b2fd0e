/*
 * diskLibCreate.h --
 *
 *    Creating virtual disks: a creation record (kind, adapter, capacity,
 *    path and the few values that differ by kind) becomes the list of
 *    extent files to write; the directories and free space are checked
 *    before anything is written; the extents and the descriptor are
 *    written; the new disk is finished with its identifiers, "uuid",
 *    geometry and adapter type. Child disks (redo logs) are created on
 *    top of an open disk, taking its capacity and pointing back at it.
 *
 *    A creation is one call. It leaves a complete, closed disk, or none:
 *    files written before a failure are deleted again.
 */
#pragma once

#include <cstdint>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"   /* the file-name helpers */
#include "disklib/diskObject.h"

struct DiskLibOpParams;
struct KeySafeUserRing;

/* Tracking modes of a creation. */
enum : uint32_t {
   DISKLIB_TRACKING_NONE = 0,      /* children: inherit the parent's */
   DISKLIB_TRACKING_UNCHANGED = 1, /* no tracking file */
   DISKLIB_TRACKING_CREATE = 2,    /* a new tracking file */
   DISKLIB_TRACKING_INHERIT = 3,
};

/* One extent of a custom disk (kind 1), as its creator lays it out. */
struct DiskLibCustomExtent {
   const char *path;            /* a name alone lies beside the descriptor */
   uint64_t sectors;
   uint32_t type;               /* DISKEXTENT_SPARSE or DISKEXTENT_FLAT */
   uint64_t grainSize;          /* sparse; 0: 128 */
   bool thin;                   /* flat: the file is not zero-filled */
};

/*
 * A new disk, owned by the caller. Fields the caller leaves 0 take the
 * library's choice where one exists. The per-kind fields are read only
 * for the kinds named beside them.
 */
struct DiskLibCreateParams {
   uint32_t adapter;            /* 1..4 */
   uint32_t kind;               /* DISKLIB_KIND_* */
   bool usageFile;
   uint32_t trackingMode;       /* DISKLIB_TRACKING_* */
   DiskLibOpParams *opParams;   /* encryption, or NULL */
   const char *baseDirectory;   /* or NULL */
   struct {
      uint32_t cylinders;
      uint32_t heads;
      uint32_t sectors;         /* 0: the geometry computed for the capacity */
   } geometry;
   const char *path;            /* the descriptor file to create */
   uint64_t capacity;           /* sectors */
   /* Kinds 2, 7 and 22. */
   uint64_t grainSize;          /* sectors; 0: 128 */
   uint32_t compression;        /* 0 none; kind 22 always 1 */
   /* Kind 7. */
   bool oneExtent;              /* one extent for the whole capacity */
   /* Kinds 7 and 8. */
   uint64_t extentSize;         /* sectors; 0: the library's choice */
   /* Kind 8. */
   bool thin;                   /* files not zero-filled */
   /* Kind 4. */
   bool roundGeometry;          /* capacity rounded down to whole older-format cylinders */
   /* Kind 9: the physical drive ("\\\\.\\PhysicalDriveN") the disk is. */
   const char *device;
   /* Kind 1: the extents in disk order; their sizes add up to the capacity. */
   uint32_t extentCount;
   const DiskLibCustomExtent *extents;
   /*
    * Kind 10: the drive's partition list (PartitionList_FromDrive) with
    * exposed set for each partition the disk includes; the disk is its
    * device.
    */
   const struct PartitionList *partitions;
};

/* Checks the record, then creates with the host's text encoding. */
DiskLibError DiskLib_Create(const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                            void *progressData);
/* cloneTarget marks a disk made as a copy's destination. */
DiskLibError DiskLibCreateInt(const DiskLibCreateParams *params, bool cloneTarget,
                              bool hasEncoding, uint32_t encoding, DiskLibProgressFunc progress,
                              void *progressData);
/*
 * Creates a child of the open parent at params->path (kinds 2, 7 and 22),
 * of the parent's capacity, whose descriptor names the parent. The parent
 * stays open and unchanged.
 */
DiskLibError DiskLib_CreateChild(DiskLibHandle *parent, const DiskLibCreateParams *params);

struct ChangeTracker;
/*
 * Gives the open disk dest (at destPath) a copy of from's tracking file,
 * resized to capacity unless 0, and names it in its top link. Kind 60
 * for a tracker failure (the copy is then deleted).
 */
DiskLibError DiskLibCopyTracker(ChangeTracker *from, DiskLibHandle *dest, const char *destPath,
                                uint64_t capacity);
/*
 * Grows the open disk's top link to params->capacity sectors (kinds 3, 7,
 * 8, 11 and 12; params->path is its descriptor): kind 3's data file is
 * extended from its end, the split kinds get files for the added sectors
 * by their split rule, numbered after the existing ones. Names and room are
 * checked first. A failure deletes the new files and leaves the
 * descriptor as it was.
 */
DiskLibError DiskLibGrowExtents(DiskLibHandle *handle, const DiskLibCreateParams *params,
                                DiskLibProgressFunc progress, void *progressData);
/*
 * Removes the disk a creation made at path after error: through
 * DiskLib_Unlink, or, when error is kind 40 (too many open files) and the
 * disk cannot be opened, by deleting the files the record names.
 */
DiskLibError DiskLibRemoveCreated(const char *path, const DiskLibCreateParams *params,
                                  DiskLibError error);
/* Kind 39 (logged) for the first path that exists, else success. */
DiskLibError DiskLibFilesExist(const char *const *paths, uint32_t count);
/*
 * Deletes what a creation of the disk at path left when its process died
 * (its journal, the staged files, and the files already moved unless the
 * disk was put in place); a journal a live creation holds stays.
 */
void DiskLibClearInterruptedCreate(const std::string &path);
/* One log line with the record's values. */
void DiskLibLogCreateParams(const DiskLibCreateParams *params, bool forChild);
/* The keys that open the disk params describe: its operation's key cache, or NULL. */
const KeySafeUserRing *DiskLibCreateKeys(const DiskLibCreateParams *params);
/* A new content identifier: random, never 0xFFFFFFFF (no parent) or 0xFFFFFFFE (not written). */
uint32_t DiskLibNewContentId(void);
/* A size in bytes as a short text for log lines ("1.5 GB"); freed by the caller. */
char *DiskLib_SizeText(uint64_t bytes);
