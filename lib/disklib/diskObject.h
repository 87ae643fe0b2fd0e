/*
 * diskObject.h --
 *
 *    The objects below an open disk: one chain (the links of the disk from
 *    child to base), per link one descriptor with its extents, per extent
 *    one back end of its extent type. The three share one header and are
 *    driven only through their operation tables, in fixed slot order, so
 *    that a chain treats every link, and a link every extent, alike.
 *
 *    Every piece of a request completes exactly once into the request's
 *    DiskLibCompletion (DiskLibIO_CompletePart); the request's function
 *    runs when the last byte is accounted for. Pieces of one request may
 *    complete on several threads at once: the record's count and result
 *    are atomic.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct AioMgrRequest;
struct DiskChain;
struct DiskLink;
struct DiskExtent;
struct DiskLibKey;
struct DiskKeyList;
struct DiskLibProgress;
struct DiskLibCreateParams;
struct DiskExtentCreateRecord;
struct DiskChainInfo;
struct DiskLinkInfo;
struct DiskExtentInfo;
struct DiskExtentParams;
struct DiskLibCheckRecord;
struct DiskLibCheckResult;
struct DiskLibUsageList;
struct KeySafeUserRing;

/* The header every chain, link and extent starts with. */
enum : uint32_t {
   DISKOBJECT_CHAIN = 0,
   DISKOBJECT_LINK = 1,
   DISKOBJECT_EXTENT = 2,
};

struct DiskObject {
   uint32_t kind;
   uint32_t size;       /* bytes allocated: the record and its owner's node */
   const void *ops;     /* DiskChainOps, DiskLinkOps or DiskExtentOps */
   void *node;          /* the object's own node, in the same allocation */
};

/*
 * Allocates an object of recordSize bytes followed by nodeSize bytes of
 * its owner's node (zeroed; the node's first word points back to the
 * object). Allocation failure stops the process. Freed with free().
 */
DiskObject *DiskObject_Alloc(uint32_t kind, const void *ops, size_t recordSize,
                             size_t nodeSize);

/* The node a link keeps per extent, in extent order. */
struct DiskExtentNode {
   DiskExtent *extent;
   uint32_t access;
   DiskExtentNode *next;
   uint64_t start;      /* first sector of the extent in the link */
   uint64_t length;     /* sectors */
};

/* The node a chain keeps per link, child first. */
struct DiskChainNode {
   DiskLink *link;
   DiskChainNode *next;       /* the parent's node; NULL for the base */
   DiskChainNode *previous;   /* the child's node; NULL for the top */
};

/* ---- Completion of requests ---- */

typedef void (*DiskLibCompletionFn)(void *data, DiskLibError result);

/*
 * The completion record of one request. Set up with the bytes it
 * expects (DiskLibCompletion_Init); every piece accounts its own bytes
 * once.
 */
struct DiskLibCompletion {
   std::atomic<uint64_t> remaining;
   std::atomic<DiskLibError> result;   /* success until a piece fails */
   DiskLibCompletionFn function;       /* may be NULL */
   void *data;
   bool freeWhenDone;                  /* the record was malloc'd: free it when done */
   bool flag1;
   bool flag2;
};

void DiskLibCompletion_Init(DiskLibCompletion *completion, uint64_t bytes,
                            DiskLibCompletionFn function, void *data, bool freeWhenDone);
/* A new record (freed by its own completion when freeWhenDone). */
DiskLibCompletion *DiskLibCompletion_New(uint64_t bytes, DiskLibCompletionFn function,
                                         void *data, bool freeWhenDone);

/*
 * Accounts a finished piece: a failing piece's error becomes the result
 * (the failure that is accounted last wins; a success never replaces a
 * failure); when the last byte is accounted, the function runs once with
 * the result and, with freeWhenDone, the record is freed. The caller must
 * not touch the record afterwards.
 */
void DiskLibIO_CompletePart(DiskLibCompletion *completion, uint64_t bytes, DiskLibError error);

/* Joins one I/O-manager request to a completion record. */
struct DiskLibSubCompletion {
   uint64_t bytes;
   DiskLibCompletion *parent;
};

DiskLibSubCompletion *DiskLibIO_NewSubCompletion(DiskLibCompletion *completion, uint64_t bytes);
/*
 * The AioMgrCompletionFn that extent back ends hand to the I/O manager
 * with a sub-completion as client data: converts the result, accounts the
 * sub-completion's bytes to its parent, frees the sub-completion.
 */
void DiskLibIO_SubCompletionDone(void *subCompletion, void *passThrough, uint64_t bytes,
                                 AioMgrError result);

/*
 * Queues the transfer of a piece of a request at byte offset of file
 * (through DiskLibCrypt_Queue with key, sector i numbered firstSector +
 * i; plain without one); its bytes complete into completion, also with
 * the error of a transfer the manager refuses. The I/O manager carries
 * the completion and the piece's byte count itself: nothing is allocated
 * for it.
 */
void DiskLibIO_QueuePiece(DiskLibKey *key, AioMgrFile *file, const AioMgrRequest *piece,
                          uint64_t offset, DiskLibCompletion *completion, uint64_t firstSector);

/* ---- Operation tables ---- */

/* How an extent classifies a piece it maps. */
enum : uint32_t {
   DISKLIB_PIECE_ALLOCATED = 0,
   DISKLIB_PIECE_UNALLOCATED = 1,
   DISKLIB_PIECE_ZERO = 2,
};

typedef bool (*DiskLibProgressFunc)(void *data, uint64_t done, uint64_t total);
typedef void (*DiskLibDoneFunc)(void *data, DiskLibError result);
/*
 * A piece override: a record, passed with a request down the chain, whose
 * function takes every piece the chain's RoutePiece is handed instead of
 * the normal routing. Walks embed it first in their own records. The
 * function completes the piece (now or later) and returns pending.
 */
struct DiskLibOverride {
   DiskLibError (*function)(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                            AioMgrRequest *piece, DiskLibCompletion *completion, uint32_t state,
                            DiskLibOverride *self);
};
typedef DiskLibOverride *DiskLibPieceOverride;

/*
 * A chain's operations. Filled once, by the chain (DiskChain_Ops,
 * diskChain.cpp), which every opened chain carries; the library reaches a
 * disk's chain only through it.
 */
struct DiskChainOps {
   void *slot0;
   DiskLibError (*Open)(const char *path, uint32_t flags, size_t nodeBytes,
                        const KeySafeUserRing *keys, DiskChain **chain);
   DiskLibError (*Close)(DiskChain *chain);
   DiskLibError (*QueueIO)(DiskChain *chain, AioMgrRequest *request,
                           DiskLibCompletion *completion, uint32_t flags);
   DiskLibError (*RoutePiece)(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                              AioMgrRequest *piece, DiskLibCompletion *completion,
                              uint32_t state, DiskLibPieceOverride override, uint32_t flags);
   DiskLibError (*CheckCreateParams)(const DiskLibCreateParams *params);
   DiskLibError (*ListCreateFiles)(const DiskLibCreateParams *params, void *fileList,
                                   bool *created);
   DiskLibError (*Create)(const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                          void *progressData);
   DiskLibError (*Grow)(DiskChain *chain, const KeySafeUserRing *keys, const void *extents,
                        uint32_t extentCount, uint32_t adapter, bool replaceLast,
                        DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*Attach)(DiskChain *chain, DiskChain *base);
   DiskLibError (*Combine)(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskLibDoneFunc done, void *doneData, uint32_t options);
   DiskLibError (*CancelCombine)(DiskChain *chain);
   void *slot12;
   DiskLibError (*CopyTo)(DiskChain *chain, DiskChain *destination,
                          DiskLibProgressFunc progress, void *progressData,
                          DiskLibDoneFunc done, void *doneData, uint32_t option);
   void *slot14;
   DiskLibError (*GetInfo)(DiskChain *chain, DiskChainInfo **info);
   DiskLibError (*SetInfo)(DiskChain *chain, const DiskChainInfo *info);
   void (*FreeInfo)(DiskChainInfo *info);
   DiskLibError (*GetMetadata)(DiskChain *chain, const char *key, char **value, bool strict);
   DiskLibError (*SetMetadata)(DiskChain *chain, const char *key, const char *value,
                               bool strict);
   DiskLibError (*GetFragmentation)(DiskChain *chain, uint32_t *percentage);
   DiskLibError (*Defragment)(DiskChain *chain, DiskLibProgressFunc progress,
                              void *progressData, DiskLibDoneFunc done, void *doneData);
   DiskLibError (*Shrink)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                          DiskLibDoneFunc done, void *doneData, uint32_t option);
   DiskLibError (*Rekey)(DiskChain *chain, DiskKeyList *keys, const KeySafeUserRing *ring);
   DiskLibError (*ReencryptDescriptor)(DiskChain *chain, const KeySafeUserRing *ring);
   char **(*ListMetadataKeys)(DiskChain *chain);
   DiskLibError (*Check)(DiskChain *chain, DiskLibCheckRecord *check,
                         DiskLibCheckResult **results);
   DiskLibError (*Repair)(DiskChain *chain, DiskLibCheckResult *results);
   void (*FreeCheckResult)(DiskLibCheckResult *results);
   DiskLibError (*Sync)(DiskChain *chain);
   DiskLibError (*Ioctl)(DiskChain *chain, uint32_t mode);
   bool (*Poll)(DiskChain *chain);
   DiskLibError (*RefreshContentId)(DiskChain *chain);
   DiskLibError (*MarkBlocks)(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                              uint64_t grainSize, DiskLibProgressFunc progress,
                              void *progressData, uint8_t *bitmap);
   DiskLibError (*GetAllocationMap)(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                                    uint64_t grainSize, uint8_t *bitmap, uint64_t *count);
   DiskLibError (*CompareUsage)(DiskChain *chain, DiskChain *other, uint32_t ignored,
                                uint32_t option);
   DiskLibError (*ApplyUsage)(DiskChain *chain, DiskLibUsageList *usage);
   DiskLibError (*FlushUsage)(DiskChain *chain);
   DiskLibError (*ReadUsage)(DiskChain *chain, DiskLibUsageList **usage);
   DiskLibError (*Reserved)(DiskChain *chain, uintptr_t a, uintptr_t b, uintptr_t c);
   DiskLibError (*SetUsageIds)(DiskChain *chain, uint32_t linkIndex, uint32_t first,
                               uint32_t second);
   DiskLibError (*SetChangeTrackingFile)(DiskChain *chain, uint32_t linkIndex,
                                         const char *fileName);
   DiskLibError (*Quiesce)(DiskChain *chain);
};

/*
 * A link's operations. Filled once, by the link (DiskLink_Ops,
 * diskLink.cpp), which every opened link carries; the chain calls its
 * links only through it.
 */
struct DiskLinkOps {
   void *slot0;
   DiskLibError (*Open)(const char *path, uint32_t flags, size_t nodeBytes,
                        const KeySafeUserRing *keys, DiskKeyList *keyList, DiskLink **link,
                        bool *hasUsageFile);
   DiskLibError (*Close)(DiskLink *link);
   DiskLibError (*PieceReady)(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                              AioMgrRequest *piece, DiskLibCompletion *completion,
                              uint32_t state, DiskLibPieceOverride override, uint32_t flags);
   DiskLibError (*QueueIO)(DiskLink *link, DiskChain *chain, AioMgrRequest *request,
                           DiskLibCompletion *completion, DiskLibPieceOverride override,
                           uint32_t flags);
   DiskLibError (*DoExtentIO)(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                              AioMgrRequest *piece, DiskLibCompletion *completion,
                              uint32_t flags);
   DiskLibError (*CheckCreateParams)(const DiskLibCreateParams *params);
   DiskLibError (*ListCreateFiles)(const DiskLibCreateParams *params, void *fileList,
                                   bool *created);
   DiskLibError (*Create)(const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                          void *progressData);
   DiskLibError (*Grow)(DiskLink *link, const KeySafeUserRing *keys, const void *extents,
                        uint32_t extentCount, uint32_t adapter, bool replaceLast,
                        DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*Dump)(DiskLink *link);
   bool (*IsParentOf)(DiskLink *link, DiskLink *child);
   DiskLibError (*GetLinkInfo)(DiskLink *link, DiskLinkInfo **info);
   DiskLibError (*SetLinkInfo)(DiskLink *link, const DiskLinkInfo *info);
   void (*FreeLinkInfo)(DiskLinkInfo *info);
   DiskLibError (*GetMetadata)(DiskLink *link, const char *key, char **value);
   DiskLibError (*SetMetadata)(DiskLink *link, const char *key, const char *value);
   DiskLibError (*GetFragmentation)(DiskLink *link, uint64_t *fragments, uint64_t *grains);
   DiskLibError (*Defragment)(DiskLink *link, DiskLibProgress *progress, DiskLibDoneFunc done,
                              void *doneData);
   DiskLibError (*Shrink)(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
                          DiskLibDoneFunc done, void *doneData, uint32_t option);
   DiskLibError (*Rekey)(DiskLink *link, DiskChain *chain, DiskKeyList *keys,
                         const KeySafeUserRing *ring);
   DiskLibError (*ReencryptDescriptor)(DiskLink *link, const KeySafeUserRing *ring);
   DiskLibError (*GetUsedSpace)(bool flag, DiskLink *link, uint64_t *sectors);
   char **(*ListMetadataKeys)(DiskLink *link);
   DiskLibError (*Check)(DiskLink *link, DiskLibCheckRecord *check,
                         DiskLibCheckResult **result);
   DiskLibError (*Repair)(DiskLink *link, DiskLibCheckResult *result);
   void (*FreeCheckResult)(DiskLibCheckResult *results);
   bool (*Poll)(DiskLink *link);
   DiskLibError (*Ioctl)(DiskLink *link, uint32_t mode);
   DiskLibError (*Sync)(DiskLink *link);
   DiskLibError (*MarkBlocks)(DiskLink *link, uint64_t grainSize, DiskLibProgress *progress,
                              uint8_t *bitmap);
   DiskLibError (*GetAllocationMap)(DiskLink *link, uint64_t grainSize, uint8_t *bitmap,
                                    uint64_t *count);
   DiskLibError (*CompareUsage)(DiskLink *link, DiskLink *other, ...);
   DiskLibError (*ApplyUsage)(DiskLink *link, bool flag, DiskLibUsageList *usage);
   DiskLibError (*FlushUsage)(DiskLink *link);
   DiskLibError (*ReadUsage)(DiskLink *link, DiskLibUsageList **usage);
   DiskLibError (*SetUsageIds)(DiskLink *link, uint32_t first, uint32_t second);
   DiskLibError (*CreateUsageFile)(const char *descriptorPath, uint32_t flags,
                                   const KeySafeUserRing *keys);
   DiskLibError (*Unsupported)(void);
   DiskLibError (*SetChangeTrackingFile)(DiskLink *link, const char *fileName);
   DiskLibError (*Quiesce)(DiskLink *link);
};

/*
 * An extent's operations. Filled by each kind of extent (FlatExtent_Ops,
 * ZeroExtent_Ops, SparseExtent_Ops, VhdExtent_Ops, the image and plug-in
 * extents), listed by extent type in diskObject.cpp
 * (DiskLib_GetDiskTypeDesc; a reader module sets its own,
 * DiskLib_SetDiskTypeDesc); a link takes its extent's when it opens it.
 */
struct DiskExtentOps {
   void *slot0;
   DiskLibError (*Open)(uint32_t flags, uint32_t access, const char *spec,
                        const char *descriptorDir, size_t nodeBytes, uint64_t start,
                        uint64_t size, DiskLibKey *key, DiskExtent **extent);
   DiskLibError (*Close)(DiskExtent *extent);
   DiskLibError (*MapRequest)(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                              AioMgrRequest *piece, DiskLibCompletion *completion,
                              DiskLibPieceOverride override, uint32_t flags);
   DiskLibError (*DoIO)(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                        DiskLibCompletion *completion);
   DiskLibError (*CheckCreateRecord)(const DiskExtentCreateRecord *record);
   DiskLibError (*ListCreateFiles)(const DiskExtentCreateRecord *record, void *fileList,
                                   bool *created);
   DiskLibError (*Create)(const DiskExtentCreateRecord *record, DiskLibKey *key,
                          uint64_t startSector, DiskLibProgress *progress);
   void *slot8;
   char *(*GetDescriptorLine)(DiskExtent *extent);
   uint64_t (*GetCreateSize)(const DiskExtentCreateRecord *record);
   DiskLibError (*GetInfo)(DiskExtent *extent, DiskExtentInfo **info);
   DiskLibError (*SetInfo)(DiskExtent *extent, const DiskExtentInfo *info);
   DiskLibError (*GetFragmentation)(DiskExtent *extent, uint64_t *fragments, uint64_t *grains);
   DiskLibError (*Defragment)(DiskExtent *extent, DiskLibCompletion *completion,
                              DiskLibProgress *progress);
   DiskLibError (*Shrink)(DiskExtent *extent, DiskLibCompletion *completion,
                          DiskLibProgress *progress, bool flag, uint32_t option);
   DiskLibError (*GetUsedSpace)(bool flag, DiskExtent *extent, uint64_t *sectors);
   DiskLibError (*Check)(DiskExtent *extent, DiskLibCheckRecord *check,
                         DiskLibCheckResult **result);
   DiskLibError (*Repair)(DiskExtent *extent, DiskLibCheckResult *result);
   void (*FreeCheckResult)(DiskLibCheckResult *result);
   DiskLibError (*GetParams)(DiskExtent *extent, DiskExtentParams *params);
   DiskLibError (*SetParams)(DiskExtent *extent, const DiskExtentParams *params);
   bool (*Poll)(DiskExtent *extent);
   DiskLibError (*Ioctl)(DiskExtent *extent, uint32_t mode);
   DiskLibError (*Sync)(DiskExtent *extent);
   DiskLibError (*MarkBlocks)(DiskExtent *extent, uint64_t grainSize, DiskLibProgress *progress,
                              uint8_t *bitmap);
   DiskLibError (*GetAllocationMap)(DiskExtent *extent, uint64_t grainSize, uint8_t *bitmap,
                                    uint64_t *count);
   DiskLibError (*Quiesce)(DiskExtent *extent);
   /* The file the extent's I/O goes to, or NULL (none, or a type that does not say). */
   AioMgrFile *(*GetFile)(DiskExtent *extent);
};

/*
 * What an extent tells about itself (GetInfo; the caller frees it with
 * DiskExtentInfo_Free).
 */
struct DiskExtentInfo {
   char *fileName;            /* owned */
   uint64_t sectors;
   uint64_t bytes;            /* the file's size for file-backed types, else the capacity */
   uint32_t extentType;
   uint64_t grainSize;        /* sectors; only sparse-like types fill it */
   uint32_t compression;
};

DiskExtentInfo *DiskExtentInfo_New(const char *fileName, uint64_t sectors, uint64_t bytes,
                                   uint32_t extentType);
void DiskExtentInfo_Free(DiskExtentInfo *info);

/*
 * The header values an extent carries for its disk (GetParams/SetParams).
 * A root has geometry, a child a parent; parentFileName is owned by the
 * record (DiskExtentParams_Clear frees it).
 */
struct DiskExtentParams {
   uint32_t extentCount;
   uint32_t extentIndex;
   uint64_t capacity;           /* sectors */
   uint64_t maxExtentSectors;
   uint32_t contentId;
   uint32_t toolsVersion;
   uint32_t hwVersion;
   uint32_t adapterType;        /* 1 ide, 2 buslogic, 3 lsilogic */
   uint8_t hasParent;
   uint32_t parentContentId;
   char *parentFileName;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectorsPerTrack;
};

/*
 * One extent of a disk being created, as the create slots of an extent
 * type read it. The texts are the caller's. fileName is resolved against
 * baseDirectory unless it is a full path.
 */
struct DiskExtentCreateRecord {
   const char *fileName;
   uint32_t access;
   const char *baseDirectory;   /* NULL or "": fileName as it stands */
   uint64_t sectors;
   bool createFile;
   uint32_t extentType;
   uint64_t grainSize;          /* sparse: sectors per grain; flat: the offset in the file */
   uint64_t descriptorSize;     /* sparse: sectors of the embedded descriptor area */
   uint32_t form;               /* sparse: 1 current, 2 legacy */
   bool markers;                /* sparse: the stream layout */
   uint16_t compression;        /* sparse: the compression algorithm */
   const char *templatePath;    /* permissions of the new file, or NULL */
};

/* Foreign formats that keep no header values answer these. */
enum : uint32_t {
   DISKEXTENT_FOREIGN_CONTENT_ID = 1,
   DISKEXTENT_FOREIGN_TOOLS_VERSION = 1,
   DISKEXTENT_FOREIGN_HW_VERSION = 7,
   DISKEXTENT_FOREIGN_ADAPTER = 2,
};
/* A record of those constants, one extent, the capacity; no parent, no geometry. */
void DiskExtentParams_InitForeign(DiskExtentParams *params, uint64_t capacity);
void DiskExtentParams_Clear(DiskExtentParams *params);

/*
 * Hands a run of an extent's piece to its link (PieceReady); a run the
 * link did not take (any answer but pending) is completed here with the
 * error, so that every byte is accounted once. Extents that cut a piece
 * into runs call this for each.
 */
void DiskLibExtent_PieceReady(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                              AioMgrRequest *part, DiskLibCompletion *completion, uint32_t state,
                              DiskLibPieceOverride override, uint32_t flags);

/* Extent types with a table (9 has none; numbers above 16 none). */
enum : uint32_t {
   DISKEXTENT_SPARSE = 0,
   DISKEXTENT_FLAT = 1,
   DISKEXTENT_ZERO = 2,
   DISKEXTENT_VHD = 4,
   DISKEXTENT_STORE = 5,
   DISKEXTENT_FIXED_IMAGE = 6,
   DISKEXTENT_BLOCK_TABLE = 15,
   DISKEXTENT_READER = 16,
   DISKEXTENT_TYPE_COUNT = 17,
   DISKEXTENT_PLUGIN = 17,      /* information type only: no table */
};

/*
 * The table of an extent type; NULL (logged) for 9, numbers above 16 and
 * types whose back end is not installed. Callers refuse such an extent
 * with kind 24.
 */
const DiskExtentOps *DiskLib_GetDiskTypeDesc(uint32_t extentType);
/* Whether an extent type has a back end installed (nothing is logged). */
bool DiskLib_HasDiskTypeDesc(uint32_t extentType);
/* Installs a back end's table for an extent type (at start-up). */
void DiskLib_SetDiskTypeDesc(uint32_t extentType, const DiskExtentOps *ops);

/* ---- Not-supported entries ---- */

DiskLibError DiskLibNotSupportedLogged(void);
DiskLibError DiskLibNotSupported(void);
DiskLibError DiskLibLinkUnsupported(void);
/* 0 success; any other status s is kind 34 with code s. */
DiskLibError DiskLibStoreStatus(uint32_t status);
