/*
 * diskLink.h --
 *
 *    A link: one level of a disk chain, that is one descriptor and the
 *    extents it lists, each with its first sector in the link. The chain
 *    drives a link only through DiskLink_Ops; the link drives its extents
 *    only through their DiskExtentOps. A link cuts requests at extent
 *    boundaries, refreshes the content identifier on the first write,
 *    keeps the descriptor's metadata and writes the descriptor back when
 *    an operation changes it.
 *
 *    States of a link:
 *
 *       (none) --LinkOpen (DiskLink_Ops)--> open (descriptor parsed, extents open)
 *       open --first write with flag 4--> open, contentIdRefreshed
 *       open --metadata / information / tracking-file change--> open
 *                                       (descriptor written at once)
 *       open --LinkClose--> (none) (descriptor written unless the
 *                                       link is read only)
 *
 *    Pieces: a piece handed to an extent, to the chain's RoutePiece or to
 *    an override is borrowed for the call; its owner frees it when the
 *    call returns, so whoever keeps a piece past the call copies it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskObject.h"

/* Request flags of the chain and link layers. */
enum : uint32_t {
   DISKLINK_IO_NO_COPY_ON_READ = 0x1,   /* a read that must not be pulled up */
   DISKLINK_IO_USAGE = 0x2,             /* record written blocks in the usage file */
   DISKLINK_IO_REFRESH_ID = 0x4,        /* the first write refreshes the content id */
   DISKLINK_IO_INTERNAL_WRITE = 0x8,    /* a copy-on-read or combine write */
};

/* The metadata key of the long content identifier. */
#define DISKLIB_LONG_CONTENT_ID_KEY "longContentID"
/* The metadata key that marks a disk its owner may delete. */
#define DISKLIB_DELETABLE_KEY "deletable"

struct DiskLink {
   DiskObject header;
   DiskExtentNode *extents;     /* the first extent's node */
   uint64_t capacity;           /* sectors: the sum of the extent lengths */
   DiskDescriptor *descriptor;
   char *changeTrackingFile;    /* copy, or NULL */
   uint32_t openFlags;
   bool contentIdRefreshed;
   DiskLibKey *keys;            /* the disk's data key (a reference), or NULL */
   struct UsageFile *usage;     /* the usage file the descriptor names, or NULL */
   ObjPool scatterPool;         /* working requests with 128 inline entries */
   std::mutex *poolLock;        /* pieces may be cut on completion threads */
};

/* The record GetLinkInfo returns (freed by FreeLinkInfo). */
struct DiskLinkInfo {
   char *descriptorPath;
   char *usageFileName;
   char *changeTrackingFile;
   uint32_t encodingFlag;
   uint32_t encoding;
   uint32_t usageIdA;
   uint32_t usageIdB;
   uint64_t capacity;           /* sectors */
   uint64_t totalBytes;         /* the sum of the extents' byte counts */
   uint32_t kind;               /* the disk kind */
   char *parentHint;            /* NULL when none */
   uint32_t contentId;
   uint32_t parentContentId;    /* 0xFFFFFFFF: no parent */
   uint32_t word60;
   uint32_t word64;
   uint32_t extentCount;
   DiskExtentInfo **extents;    /* owned, in extent order */
   DiskLibKey *keys;            /* a reference, or NULL */
   bool descriptorEncrypted;
   bool dataEncrypted;
};

extern const DiskLinkOps DiskLink_Ops;

/* The link's table (every link uses DiskLink_Ops). */
static inline const DiskLinkOps *
DiskLink_OpsOf(const DiskLink *link)
{
   return static_cast<const DiskLinkOps *>(link->header.ops);
}

/*
 * Three random words (the crypto source; the cycle counter when it
 * fails) and the content identifier as one text (malloc'd).
 */
char *DiskLib_ContentIdText(uint32_t contentId);
/* The low half of the cycle counter exclusive-or its high half. */
uint32_t DiskLib_CycleWord(void);

/* Whether a request is a null request (no buffers: one placeholder entry). */
bool DiskLib_IsNullRequest(const AioMgrRequest *request);
/* A null request over sectors (freed with AioMgr_FreeRequest). */
AioMgrRequest *DiskLib_NewNullRequest(bool isWrite, uint64_t start, uint64_t sectors);
