/*
 * diskLib.h --
 *
 *    The virtual disk library's public frame: its 32-bit result
 *    DiskLibError (kind in the low byte, a lower layer's code above it),
 *    the reference-counted start and stop, the option record that tunes
 *    every layer, the table of disk kinds with their capabilities, the
 *    list of open disks that lets every public operation refuse a stale
 *    handle, the name of the last file that failed to open and the
 *    directory where redo logs are looked for.
 *
 *    States of the library:
 *
 *       stopped --DiskLib_Init--> started (count 1)
 *       started --DiskLib_Init / DiskLib_Exit--> started (count moves)
 *       started --last DiskLib_Exit--> stopped (every open disk closed)
 *
 *    DiskLib_Init and DiskLib_Exit come from one thread at start-up and
 *    shutdown; everything else may be called from any thread.
 */
#pragma once

#include <cstdint>

typedef uint32_t DiskLibError;

/* Kinds (the low byte of a DiskLibError). */
enum : uint32_t {
   DISKLIBERR_SUCCESS = 0,
   DISKLIBERR_FAILED = 1,            /* bad argument, handle not open, internal fault */
   DISKLIBERR_NOINIT = 2,
   DISKLIBERR_PENDING = 3,           /* the completion function will report */
   DISKLIBERR_INFO_ONLY = 4,
   DISKLIBERR_CHAIN_INCOMPLETE = 5,
   DISKLIBERR_READ_ONLY = 6,
   DISKLIBERR_AIOMGR = 7,            /* I/O manager error in bits 8..31 */
   DISKLIBERR_FILEIO = 8,            /* file-I/O result in bits 12..15 */
   DISKLIBERR_SYSTEM = 9,            /* system error number in bits 16..31 */
   DISKLIBERR_CRYPTO = 10,
   DISKLIBERR_KEYLOCATOR = 11,
   DISKLIBERR_CREATE_LIST = 12,
   DISKLIBERR_NO_SPACE = 13,
   DISKLIBERR_UNSUPPORTED_FORM = 14,
   DISKLIBERR_INVALID_VALUE = 15,
   DISKLIBERR_ACCESS_FORBIDDEN = 16,
   DISKLIBERR_OUT_OF_RANGE = 17,
   DISKLIBERR_NOT_PARENT = 18,
   DISKLIBERR_SHRINK_LEGACY = 19,
   DISKLIBERR_PARTITION_TABLE = 20,
   DISKLIBERR_PARTITION_MISMATCH = 21,
   DISKLIBERR_UNSUPPORTED_VERSION = 22,
   DISKLIBERR_PARENT_OPEN = 23,
   DISKLIBERR_NOT_SUPPORTED = 24,
   DISKLIBERR_NOT_FOUND = 25,
   DISKLIBERR_NEED_KEY = 26,
   DISKLIBERR_NOT_ENCRYPTED = 28,
   DISKLIBERR_NO_KEY_CACHE = 29,
   DISKLIBERR_PARTITION_PAST_END = 30,
   DISKLIBERR_REENCRYPT_FORM = 31,
   DISKLIBERR_KEY_SIZE = 32,
   DISKLIBERR_CANCELLED = 33,
   DISKLIBERR_KEYSTORE = 34,
   DISKLIBERR_CAPACITY_TOO_LARGE = 37,
   DISKLIBERR_NO_PERMISSION = 38,
   DISKLIBERR_EXISTS = 39,
   DISKLIBERR_TOO_MANY_FILES = 40,
   DISKLIBERR_DEST_TOO_SMALL = 42,
   DISKLIBERR_READER_EXTENT = 44,
   DISKLIBERR_NAME_TOO_LONG = 45,
   DISKLIBERR_DESCRIPTOR = 50,
   DISKLIBERR_USAGE_DIFFERS = 51,
   DISKLIBERR_USAGE_THIRD = 52,
   DISKLIBERR_USAGE_NOT_ONE = 53,
   DISKLIBERR_USAGE_INCOMPLETE = 54,
   DISKLIBERR_ZLIB = 56,
   DISKLIBERR_UNSUPPORTED_OP = 57,
   DISKLIBERR_NOT_DELETABLE = 59,
   DISKLIBERR_TRACKER = 60,
   DISKLIBERR_ENCODING = 61,
   DISKLIBERR_RUX = 62,
   DISKLIBERR_KIND_LAST = 64,
};

/*
 * Kind 14 as a disk's own open gives it when the consistency check found
 * damage that a repair mends (a writer killed mid-write leaves such a
 * disk): callers that branch on the kind see 14, the text says that the
 * disk needs repair.
 */
constexpr DiskLibError DISKLIBERR_NEEDS_REPAIR = 1u << 8 | DISKLIBERR_UNSUPPORTED_FORM;

static inline uint32_t DiskLib_ErrorKind(DiskLibError err) { return err & 0xFF; }
static inline bool DiskLib_IsSuccess(DiskLibError err) { return (err & 0xFF) == 0; }

/* ---- Constructing errors ---- */

/* Kinds 7, 8 and 9 go through their converters; any other is kind | code << 8. */
DiskLibError DiskLib_MakeError(uint32_t kind, uint32_t code);
/* 0 success, 2 -> 25, 4 -> 40, 12 -> 38, 80 -> 39, 206 -> 45, n -> n << 16 | 9. */
DiskLibError DiskLib_MakeErrorFromSystem(uint32_t systemError);
/* 0 success, 2 the thread's last system error, 3 -> 39, 6 -> 25, 7 -> 38, 8 -> 45, r -> r << 12 | 8. */
DiskLibError DiskLib_MakeErrorFromFileIO(uint32_t fileIOResult);
/* By the value's class; see the implementation for the table. */
DiskLibError DiskLib_MakeErrorFromAioMgr(uint32_t aioMgrError);
DiskLibError DiskLib_MakeErrorFromTracker(uint32_t trackerCode);
DiskLibError DiskLib_MakeErrorFromRux(uint32_t low, uint32_t high);

/* ---- Texts ---- */

/* The text with its message id; static or kept by its owner (not freed). */
const char *DiskLib_ErrorMsg(DiskLibError err);
/* The same text without the message id. */
const char *DiskLib_ErrorText(DiskLibError err);

/* ---- Start and stop ---- */

bool DiskLib_Init(void);
void DiskLib_Exit(void);

/* ---- Options ---- */

/* The block cache's parameters (the first ten fields form its block). */
struct DiskCacheParams {
   uint32_t pageSize;
   uint32_t minReadAheadSize;
   uint32_t maxReadAheadSize;
   uint32_t maxSeqReadAhead;
   uint32_t maxReadAheadBusyCount;
   uint32_t useExtraReadAhead;
   uint32_t sequentialThreshold;
   uint64_t maxSize;            /* 0: no cache */
   uint32_t updateFrequency;
   uint32_t bufferedMigrate;    /* buffered I/O: bit 0 clone destinations, bit 1 migration sources */
   uint32_t gtWritePolicy;
   uint32_t rgtWritePolicy;
   uint32_t maxChangesBeforeFlush;
};

/* Write policies, as the host's loader parses them from text. */
enum : uint32_t {
   DISKLIB_POLICY_NO_DELAY = 0,
   DISKLIB_POLICY_DELAY_TO_FLUSH = 1,
   DISKLIB_POLICY_DELAY_TO_GT = 2,
   DISKLIB_POLICY_DELAY_TO_N_CHANGES = 3,
   DISKLIB_POLICY_PERIODIC = 4,
};

/* How new files get their permissions (createFileFunc). */
enum : uintptr_t {
   DISKLIB_CREATE_LEGACY = 0,        /* mode 0600 */
   DISKLIB_CREATE_POSIX_UMASK = 1,   /* mode 0666 */
   DISKLIB_CREATE_POSIX_CLONE = 2,   /* the template's mode & 0666, else 0600 */
};

/* A function that creates a new, empty file itself; returns a DiskLibError. */
typedef DiskLibError (*DiskLibCreateFileFn)(const char *path, const char *templatePath,
                                            bool exclusive);

/*
 * The option record. The host services fill it from the preferences
 * after the first DiskLib_Init (which resets it to the defaults); text
 * fields point at texts the host keeps alive.
 */
struct DiskLibOptions {
   int64_t flatAllocWriteSize;        /* sectors per zero-fill write of flat extents */
   int64_t createSpaceSafetyMargin;   /* sectors */
   int64_t defaultEmbeddedDescSize;   /* sectors */
   int64_t twoGBSparseExtentSize;     /* sectors */
   int64_t twoGBFlatExtentSize;       /* sectors */
   uint32_t defaultGTEsPerGT;
   uint32_t gtCacheMode;
   uint32_t gtCacheSize;
   const char *bufferedAioMgrName;
   const char *unbufferedAioMgrName;
   const char *remoteAioMgrName;
   const char *tmpShrinkDefragExtension;
   const char *tmpDirectory;
   bool diskLocking;
   bool redundantGrainMetadata;
   bool disableSparseChecker;
   bool ignorePermissions;
   uint32_t traceLevel;
   DiskCacheParams dataCache;
   uint32_t bigJobGTWritePolicy;
   uint32_t bigJobRGTWritePolicy;
   uint32_t bigJobMaxChangesBeforeFlush;
   uint32_t bigJobMaxDirtyGTEs;
   bool grainCoalescing;
   uint32_t maxNumGrainsCoalesced;
   uint32_t sparseRFPWriteSizeThreshold;
   uint32_t cloneChunkSectors;
   const char *cipherName;
   uint32_t sparseSplitStress;
   bool legacyCheckerTolerateHoles;
   uint32_t redoGrainSize;            /* sectors */
   bool sparseOpenForceCheck;
   bool sparseMaxFileSizeCheck;
   uint32_t combineSize;
   int64_t sparsePreallocSectors;
   uintptr_t createFileFunc;          /* DISKLIB_CREATE_* or a DiskLibCreateFileFn */
   /* Files on a network volume, when set (NULL: the buffered or unbuffered name). */
   const char *reconnectAioMgrName;
};

/* The library's option record (one per process). */
DiskLibOptions *DiskLib_Options(void);

/* ---- Disk kinds ---- */

enum : uint32_t {
   DISKLIB_KIND_CUSTOM = 1,
   DISKLIB_KIND_MONOLITHIC_SPARSE = 2,
   DISKLIB_KIND_MONOLITHIC_FLAT = 3,
   DISKLIB_KIND_LEGACY_SPLIT_SPARSE = 4,
   DISKLIB_KIND_SPLIT_SPARSE = 7,
   DISKLIB_KIND_SPLIT_FLAT = 8,
   DISKLIB_KIND_FULL_DEVICE = 9,
   DISKLIB_KIND_PARTITIONED_DEVICE = 10,
   DISKLIB_KIND_STREAM_OPTIMIZED = 22,
   DISKLIB_KIND_COUNT = 25,           /* one past the last kind: "no kind" */
};

/* The capabilities of one disk kind. */
struct DiskLibKindInfo {
   const char *typeName;   /* create-type text of the descriptor, or NULL */
   bool legacy;
   bool childCapable;
   bool sparse;
   bool growable;
   bool ownsFiles;
   bool monolithic;
   bool preallocated;
   bool clusterFs;
   bool noContentId;
   bool parentCapable;
   bool tracking;
};

/* The entry of a kind (1..24); NULL for any other number. */
const DiskLibKindInfo *DiskLib_KindInfo(uint32_t kind);
/* The first kind whose text equals name without case; DISKLIB_KIND_COUNT (logged) when none. */
uint32_t DiskLib_KindByName(const char *name);
/* A copy of the kind's create-type text (freed by the caller), or NULL. */
char *DiskLib_DupTypeName(uint32_t kind);
bool DiskLibKind_IsLegacy(uint32_t kind);
bool DiskLibKind_IsSparse(uint32_t kind);
bool DiskLibKind_IsMonolithic(uint32_t kind);
bool DiskLibKind_IsPreallocated(uint32_t kind);
bool DiskLibKind_IsClusterFs(uint32_t kind);
bool DiskLibKind_HasNoContentId(uint32_t kind);
bool DiskLibKind_CanBeParent(uint32_t kind);

/* ---- Open disks ---- */

struct DiskLibHandle;
/* Whether the handle is one of the open disks. */
bool DiskLib_IsOpenHandle(const DiskLibHandle *handle);

/* ---- The last file that failed to open ---- */

/* Stores a copy (NULL clears). */
void DiskLib_SetLastFailedFile(const char *path);
/* A copy for the caller to free, or NULL. */
char *DiskLib_GetLastFailedFile(void);

/* ---- The redo-log directory ---- */

/*
 * The process-wide directory where redo logs are looked for: Set stores a
 * copy of dir (NULL: none) and answers the previous one (the caller frees
 * it); Get answers a copy (freed by the caller), or NULL.
 */
char *DiskLib_SetRedoLogDir(const char *dir);
char *DiskLib_GetRedoLogDir(void);
