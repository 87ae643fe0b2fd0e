/*
 * diskLibCreate.cpp --
 *
 *    Creating disks and child disks: the record is checked, turned into
 *    the list of extent files by kind (split sizes included), the target
 *    directories and volumes are checked for room before anything is
 *    written, the extent files and the descriptor are written (a failure
 *    deletes every file this creation wrote), and the new disk receives
 *    its identifiers, "uuid", geometry and adapter type in its descriptor.
 *
 *    A new disk appears whole or not at all, even when its creator dies:
 *    every file is written under a staged name beside its own (the final
 *    name plus STAGED_SUFFIX), flushed, then renamed into place; the file
 *    a user opens (the descriptor, or the first extent that carries it)
 *    is renamed last. A journal beside the disk (CreateJournalPath) lists
 *    the files before the first is written and goes when the last is in
 *    place; the next creation of the same name finds a journal that no
 *    live creation holds and deletes what it lists, unless the disk had
 *    been put in place.
 *
 *    Per creation:  none --Begin journal--> staging --rename opened file-->
 *                   whole --End journal--> none;
 *                   staging --(process dies)--> stale --next create, or
                   the next writable open of the disk--> none
 */
#include "disklib/diskLibCreate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskDB.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibDrive.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibPartition.h"
#include "disklib/diskLink.h"
#include "disklib/diskPlugin.h"
#include "disklib/flatExtent.h"
#include "disklib/sparseExtent.h"
#include "disklib/usageFile.h"
#include "crypto/crypto.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "file/fileCopy.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/diskGeometry.h"
#include "misc/mem.h"
#include "misc/random.h"
#include "platform/platClusterFs.h"
#include "platform/platError.h"
#include "unicode/unicode.h"

namespace {

constexpr uint64_t SECTOR = 512;
/* A partition-table area of a partitioned-device disk: at most this many sectors. */
constexpr uint64_t DISKLIB_TABLE_AREA_SECTORS = PARTITION_TABLE_BLOCK_SECTORS;
constexpr uint64_t DEFAULT_GRAIN = 128;
constexpr uint32_t NO_PARENT = 0xFFFFFFFF;
constexpr uint32_t NOT_WRITTEN = 0xFFFFFFFE;
constexpr uint64_t BIG_SPLIT_LIMIT = 0x76C00000;
constexpr uint64_t FIRST_PROBE = 0xFF000000;
constexpr uint64_t SECOND_PROBE = 0x1FC00000;
/* The largest extent of a disk on the cluster file system. */
constexpr uint64_t CLUSTER_SPLIT = 0x1FC00000;
/* A physical-mode mapping of a device without a size covers this many sectors. */
constexpr uint64_t EMPTY_RAW_MAPPING_SECTORS = 8192;
/* The first characters of every "uuid" this library makes. */
constexpr char UUID_PREFIX[] = "60 00 c2 9a ";
#define THIN_FLAT_KEY "thinProvisioned"
/* A file of a disk being created is written under its name plus this until the disk is whole. */
constexpr char STAGED_SUFFIX[] = ".creating";
/* The descriptor layer writes a whole descriptor through a scratch file of its name plus this. */
constexpr char DESCRIPTOR_SCRATCH_SUFFIX[] = ".pqtmp";

/* One extent file of a new disk. */
struct CreateExtent {
   std::string path;
   uint64_t sectors;
   bool sparse;
   uint64_t grainSize;
   uint32_t compression;
   bool markers;
   uint32_t allocMode;   /* flat: FLATEXTENT_ALLOC_* */
   uint64_t extendFrom = 0;   /* flat: an existing file grown from this many sectors; 0 a new one */
   bool legacy = false;       /* an older-format sparse file (kind 4) */
   bool device = false;       /* flat: a drive, never created nor deleted here */
   bool zero = false;         /* a zero extent: no file */
   bool existing = false;     /* flat over a file not made per extent (a drive, the table file) */
   uint64_t fileOffset = 0;   /* flat: where the extent starts in its file (sectors) */
   SparseLegacyParams legacyParams = {};
   /* The descriptor's extent kind, when not the one sparse/zero/device/flat give. */
   uint32_t lineKind = DISKDESC_EXTENT_KINDS;
   bool mapping = false;      /* a raw device mapping of target, made on the volume */
   std::string target = {};
   uint32_t mappingMode = PLAT_CLUSTERFS_MAP_VIRTUAL;
};

/* What a creation writes. */
struct CreateState {
   const DiskLibCreateParams *params;
   uint32_t kind;
   uint64_t capacity;
   bool embedded;                 /* the descriptor lives in the first extent */
   bool headersOnly;              /* kind 4: the files' headers are the descriptor */
   uint32_t firstIndex;           /* split kinds: the number of the first new file */
   std::string directory;
   std::vector<CreateExtent> extents;
   uint32_t contentId;
   uint32_t parentContentId;
   std::string parentHint;        /* empty: none */
   DiskDB *db;                    /* entries of the new descriptor */
   DiskGeometry geometry;         /* kind 4: written into the headers */
   bool hasEncoding;
   uint32_t encoding;
   DiskLibKey *dataKey;           /* encrypted disks: the new data key */
   const KeySafeUserRing *ring;   /* and the keys that lock it */
   std::string tableFile;         /* kind 10: the partition-table file ("pt"); empty: none */
   std::string tableData;         /* and what it holds */
   uint32_t usageIdA = 0;         /* the usage file's identifiers, when params->usageFile */
   uint32_t usageIdB = 0xFFFFFFFF;
};

const char *
KindText(uint32_t kind)
{
   const DiskLibKindInfo *info = DiskLib_KindInfo(kind);
   return info != nullptr && info->typeName != nullptr ? info->typeName : "?";
}

/* The extent size of a split kind: the caller's, or the library's choice. */
uint64_t
SplitSize(const DiskLibCreateParams *params, uint64_t capacity, const std::string &directory)
{
   if (params->extentSize != 0) {
      return std::min(params->extentSize, capacity);
   }
   DiskLibOptions *opt = DiskLib_Options();
   uint64_t option = (uint64_t)(params->kind == DISKLIB_KIND_SPLIT_SPARSE
                                   ? opt->twoGBSparseExtentSize
                                   : opt->twoGBFlatExtentSize);
   if (capacity > BIG_SPLIT_LIMIT) {
      if (File_SupportsFileSize(directory.c_str(), FIRST_PROBE * SECTOR)) {
         return std::min(FIRST_PROBE, capacity);
      }
      if (File_SupportsFileSize(directory.c_str(), SECOND_PROBE * SECTOR)) {
         return std::min(SECOND_PROBE, capacity);
      }
   }
   return std::min(option, capacity);
}

SparseCreateParams
SparseRecord(const CreateExtent &e, uint64_t descriptorSectors)
{
   SparseCreateParams p = {};
   p.path = e.path.c_str();
   p.capacity = e.sectors;
   p.grainSize = e.grainSize;
   p.descriptorSize = descriptorSectors;
   p.form = e.legacy ? SPARSE_CREATE_LEGACY : SPARSE_CREATE_CURRENT;
   p.legacy = e.legacy ? &e.legacyParams : nullptr;
   p.markers = e.markers;
   p.compressionAlgorithm = (uint16_t)e.compression;
   return p;
}

FlatExtentCreateRecord
FlatRecord(const CreateExtent &e)
{
   FlatExtentCreateRecord r = {};
   r.path = e.path.c_str();
   r.createFile = e.extendFrom == 0 && !e.device && !e.existing;
   r.sectors = e.sectors;
   r.allocMode = e.allocMode;
   r.preallocated = e.existing;
   r.extentType = e.device ? (uint32_t)FLATEXTENT_TYPE_DEVICE : (uint32_t)DISKEXTENT_FLAT;
   r.fileOffset = e.fileOffset;
   return r;
}

uint64_t
EmbeddedSectors(const CreateState &s)
{
   return s.embedded ? (uint64_t)DiskLib_Options()->defaultEmbeddedDescSize : 0;
}

/*
 * Whether new flat files stay unwritten. An encrypted disk's never are:
 * its unwritten sectors would read as the decryption of zeros.
 */
bool
Thin(const DiskLibCreateParams *p)
{
   return p->thin && (p->opParams == nullptr || !p->opParams->encrypt);
}

/* The name of extent file index of a cluster-file-system disk of the kind. */
std::string
ClusterExtentName(uint32_t kind, const std::string &path, uint32_t index)
{
   char *name = DiskLib_MakeExtentFileName(kind, path.c_str(), index);
   std::string out = name;
   free(name);
   return out;
}

/*
 * Kinds 11, 12, 16, 17, 18, 19: the disk lives on the cluster file
 * system (its descriptor on a volume); flat and sparse kinds are split
 * into extents of at most CLUSTER_SPLIT sectors, the device-backed ones
 * are one extent: a mapping of the device (16, 17) or the device itself
 * (19).
 */
DiskLibError
BuildClusterExtents(CreateState *s, uint64_t grain)
{
   const DiskLibCreateParams *p = s->params;
   if (!PlatClusterFs_IsOnVolume(p->path)) {
      Log_Message("DISKLIB-CREATE: \"%s\" is not on a cluster file system; kind %u disks live"
                  " only there\n", p->path, s->kind);
      return DISKLIBERR_FAILED;
   }
   switch (s->kind) {
   case 16: case 17: case 19: {
      CreateExtent e = {};
      e.sectors = s->capacity;
      e.allocMode = FLATEXTENT_ALLOC_SPARSE;
      if (s->kind == 19) {
         e.path = p->device;
         e.device = true;   /* the descriptor names the device: nothing of it is written */
      } else {
         e.path = ClusterExtentName(s->kind, p->path, 0);
         e.mapping = true;
         e.target = p->device;
         e.mappingMode = s->kind == 17 ? PLAT_CLUSTERFS_MAP_PHYSICAL : PLAT_CLUSTERFS_MAP_VIRTUAL;
         e.lineKind = DISKDESC_EXTENT_CLUSTER_DEVICE;
      }
      s->extents.push_back(e);
      return DISKLIBERR_SUCCESS;
   }
   default:
      break;
   }
   uint64_t split = p->extentSize != 0 ? std::min(p->extentSize, s->capacity)
                                       : std::min(s->capacity, CLUSTER_SPLIT);
   uint64_t count = (s->capacity + split - 1) / split;
   if (s->kind == 18 && count > 1) {
      /* Its one data file carries the kind's suffix and no number. */
      Log_Message("DISKLIB-CREATE: a kind-18 disk is one extent of at most %" PRIu64
                  " sectors, not %" PRIu64 "\n", split, s->capacity);
      return DISKLIBERR_FAILED;
   }
   for (uint64_t i = 0; i < count; i++) {
      CreateExtent e = {};
      e.path = ClusterExtentName(s->kind, p->path, (uint32_t)(s->firstIndex + i));
      e.sectors = std::min(split, s->capacity - i * split);
      e.sparse = s->kind == 12;
      e.grainSize = grain;
      e.allocMode = Thin(p) ? FLATEXTENT_ALLOC_SPARSE : FLATEXTENT_ALLOC_ZERO;
      e.lineKind = s->kind == 12   ? (uint32_t)DISKDESC_EXTENT_CLUSTER_SPARSE
                   : s->kind == 11 ? (uint32_t)DISKDESC_EXTENT_CLUSTER_FLAT
                                   : (uint32_t)DISKDESC_EXTENT_CLUSTER_RAW;
      s->extents.push_back(e);
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Kind 4: older-format sparse files of at most 2047 MB each, numbered
 * after the path; every header carries the disk's values (a base's
 * adapter hint and geometry, a child's parent name and generation).
 */
DiskLibError
BuildLegacyExtents(CreateState *s, uint64_t grain)
{
   const DiskLibCreateParams *p = s->params;
   uint64_t limit = p->adapter == DISKLIB_ADAPTER_IDE ? 0x10000000 : 0x20000000;
   if (s->capacity > limit) {
      Log_Message("DISKLIB-CREATE: %" PRIu64 " sectors exceed the %" PRIu64
                  " an older-format disk on this adapter holds\n", s->capacity, limit);
      return DISKLIBERR_FAILED;
   }
   bool child = !s->parentHint.empty();
   if (!child && p->roundGeometry) {
      uint64_t rounded = 0;
      DiskLibGeometryRecord g = {};
      if (!DiskLib_LegacyGeometry(p->adapter, s->capacity, &rounded, &g) || rounded == 0) {
         Log_Message("DISKLIB-CREATE: no older-format geometry for %" PRIu64 " sectors\n",
                     s->capacity);
         return DISKLIBERR_FAILED;
      }
      s->capacity = rounded;
      s->geometry = {g.cylinders, g.heads, g.sectors};
   }
   uint64_t split = SPARSE_LEGACY_MAX_EXTENT_SECTORS;
   uint32_t count = (uint32_t)((s->capacity + split - 1) / split);
   s->headersOnly = true;
   for (uint32_t i = 0; i < count; i++) {
      CreateExtent e = {};
      char *name = DiskLib_MakeNumberedFileName(p->path, i);
      e.path = name;
      free(name);
      e.sectors = std::min(split, s->capacity - (uint64_t)i * split);
      e.sparse = true;
      e.grainSize = grain;
      e.legacy = true;
      SparseLegacyParams &lp = e.legacyParams;
      lp.isRoot = !child;
      lp.adapterHint = p->adapter == DISKLIB_ADAPTER_IDE ? "ide" : "scsi";
      lp.generation = s->contentId;
      lp.cylinders = s->geometry.cylinders;
      lp.heads = s->geometry.heads;
      lp.sectorsPerTrack = s->geometry.sectors;
      lp.parentGeneration = s->parentContentId;
      lp.parentFileName = child ? s->parentHint.c_str() : nullptr;
      lp.extentIndex = i;
      lp.extentCount = count;
      lp.capacity = s->capacity;
      lp.maxExtentSectors = (uint32_t)split;
      s->extents.push_back(e);
   }
   return DISKLIBERR_SUCCESS;
}

/* One run of a partitioned-device disk: a table area, a partition, or a gap. */
struct DriveRun {
   uint64_t start;
   uint64_t length;
   int area;            /* the table area's number, or -1 */
   bool included;       /* a partition the disk exposes */
};

/*
 * Kind 10: the drive in disk order. Each partition-table area (at most 63
 * sectors from a table's start) is a flat extent in the table file, the
 * n-th at 63 x n sectors, filled with the drive's sectors there; each
 * included partition a flat extent on the drive at its start; excluded
 * partitions and gaps zero extents. The caller's list must be the
 * drive's as it stands.
 */
DiskLibError
BuildPartitionedExtents(CreateState *s)
{
   const DiskLibCreateParams *p = s->params;
   const PartitionList *wanted = p->partitions;
   PartitionList *drive = nullptr;
   DiskLibError err = PartitionList_FromDrive(wanted->devicePath, &drive);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   std::vector<DriveRun> runs;
   bool confirmed = wanted->count == drive->count;
   for (uint32_t i = 0; confirmed && i < drive->count; i++) {
      const PartitionEntry &d = drive->entries[i];
      const PartitionEntry &w = wanted->entries[i];
      confirmed = d.start == w.start && d.length == w.length;
      if (confirmed) {
         runs.push_back({d.start, d.length, -1, w.exposed});
      }
   }
   if (!confirmed) {
      Log_Message("DISKLIB-CREATE: the partitions given are not those of \"%s\"\n",
                  wanted->devicePath);
      PartitionList_Free(drive);
      return DISKLIBERR_FAILED;
   }
   std::sort(runs.begin(), runs.end(),
             [](const DriveRun &a, const DriveRun &b) { return a.start < b.start; });
   /* Each table the drive's reader kept is an area: up to 63 sectors, or to what follows it. */
   const PartitionTable *table = drive->table;
   std::vector<DriveRun> areas;
   for (uint32_t n = 0; n < table->blockCount; n++) {
      uint64_t start = table->blockSectors[n];
      uint64_t end = std::min<uint64_t>(start + DISKLIB_TABLE_AREA_SECTORS, s->capacity);
      for (const DriveRun &r : runs) {
         if (r.start > start && r.start < end) {
            end = r.start;
         }
      }
      for (uint32_t m = 0; m < table->blockCount; m++) {
         if (table->blockSectors[m] > start && table->blockSectors[m] < end) {
            end = table->blockSectors[m];
         }
      }
      areas.push_back({start, end - start, (int)n, false});
   }
   s->tableFile = DiskLibDerivedName(p->path, -1, "pt");
   s->tableData.assign(reinterpret_cast<const char *>(table->blocks),
                       (size_t)table->blockCount * PARTITION_TABLE_BLOCK_BYTES);
   PartitionList_Free(drive);
   runs.insert(runs.end(), areas.begin(), areas.end());
   std::sort(runs.begin(), runs.end(), [](const DriveRun &a, const DriveRun &b) {
      return a.start < b.start || (a.start == b.start && a.area > b.area);
   });

   uint64_t at = 0;
   for (const DriveRun &r : runs) {
      if (r.start < at) {
         Log_Message("DISKLIB-CREATE: \"%s\": a partition overlaps what precedes it at %" PRIu64
                     "\n", wanted->devicePath, r.start);
         return DISKLIBERR_FAILED;
      }
      if (r.start > at) {
         CreateExtent gap = {};
         gap.sectors = r.start - at;
         gap.zero = true;
         s->extents.push_back(gap);
      }
      CreateExtent e = {};
      e.sectors = r.length;
      if (r.area >= 0) {
         uint64_t offset = (uint64_t)r.area * DISKLIB_TABLE_AREA_SECTORS;
         e.path = s->tableFile;
         e.existing = true;
         e.fileOffset = offset;
         e.allocMode = FLATEXTENT_ALLOC_SPARSE;
      } else if (r.included) {
         e.path = wanted->devicePath;
         e.existing = true;
         e.fileOffset = r.start;
         e.allocMode = FLATEXTENT_ALLOC_SPARSE;   /* nothing of a drive is written */
      } else {
         e.zero = true;
      }
      s->extents.push_back(e);
      at = r.start + r.length;
   }
   if (at < s->capacity) {
      CreateExtent tail = {};
      tail.sectors = s->capacity - at;
      tail.zero = true;
      s->extents.push_back(tail);
   }
   return DISKLIBERR_SUCCESS;
}

/* The extent list of a kind; kind 1 for kinds this library cannot create. */
DiskLibError
BuildExtents(CreateState *s)
{
   const DiskLibCreateParams *p = s->params;
   std::string path = p->path;
   uint64_t grain = p->grainSize != 0 ? p->grainSize : DEFAULT_GRAIN;
   switch (s->kind) {
   case DISKLIB_KIND_MONOLITHIC_SPARSE:
   case DISKLIB_KIND_STREAM_OPTIMIZED: {
      bool stream = s->kind == DISKLIB_KIND_STREAM_OPTIMIZED;
      s->embedded = true;
      s->extents.push_back({path, s->capacity, true, grain, stream ? 1u : p->compression, stream,
                            0});
      return DISKLIBERR_SUCCESS;
   }
   case DISKLIB_KIND_MONOLITHIC_FLAT:
      s->extents.push_back({DiskLibDerivedName(path, -1, "flat"), s->capacity, false, 0, 0, false,
                            Thin(p) ? FLATEXTENT_ALLOC_SPARSE : FLATEXTENT_ALLOC_ZERO});
      return DISKLIBERR_SUCCESS;
   case DISKLIB_KIND_SPLIT_SPARSE:
   case DISKLIB_KIND_SPLIT_FLAT: {
      bool sparse = s->kind == DISKLIB_KIND_SPLIT_SPARSE;
      uint64_t split = sparse && p->oneExtent ? s->capacity
                                              : SplitSize(p, s->capacity, s->directory);
      if (split == 0) {
         return DISKLIBERR_FAILED;
      }
      uint64_t count = (s->capacity + split - 1) / split;
      for (uint64_t i = 0; i < count; i++) {
         uint64_t sectors = std::min(split, s->capacity - i * split);
         s->extents.push_back({DiskLibDerivedName(path, (int32_t)(s->firstIndex + i),
                                                  sparse ? "s" : "f"),
                               sectors, sparse,
                               grain, p->compression, false,
                               Thin(p) ? FLATEXTENT_ALLOC_SPARSE : FLATEXTENT_ALLOC_ZERO});
      }
      return DISKLIBERR_SUCCESS;
   }
   case DISKLIB_KIND_LEGACY_SPLIT_SPARSE:
      return BuildLegacyExtents(s, grain);
   case DISKLIB_KIND_FULL_DEVICE: {
      CreateExtent e = {};
      e.path = p->device;
      e.sectors = s->capacity;
      e.device = true;
      e.allocMode = FLATEXTENT_ALLOC_SPARSE;   /* nothing of a drive is written */
      s->extents.push_back(e);
      return DISKLIBERR_SUCCESS;
   }
   case DISKLIB_KIND_PARTITIONED_DEVICE:
      return BuildPartitionedExtents(s);
   case 11: case 12: case 16: case 17: case 18: case 19:
      return BuildClusterExtents(s, grain);
   case DISKLIB_KIND_CUSTOM:
      for (uint32_t i = 0; i < p->extentCount; i++) {
         const DiskLibCustomExtent &x = p->extents[i];
         if (x.path == nullptr || x.path[0] == '\0' || x.sectors == 0 ||
             (x.type != DISKEXTENT_SPARSE && x.type != DISKEXTENT_FLAT)) {
            Log_Message("DISKLIB-CREATE: custom extent %u: no file, no size or type %u\n", i,
                        x.type);
            return DISKLIBERR_FAILED;
         }
         CreateExtent e = {};
         e.path = x.path[0] == '/' ? x.path : s->directory + "/" + x.path;
         e.sectors = x.sectors;
         e.sparse = x.type == DISKEXTENT_SPARSE;
         e.grainSize = x.grainSize != 0 ? x.grainSize : DEFAULT_GRAIN;
         bool thin = x.thin && (p->opParams == nullptr || !p->opParams->encrypt);
         e.allocMode = thin ? FLATEXTENT_ALLOC_SPARSE : FLATEXTENT_ALLOC_ZERO;
         s->extents.push_back(e);
      }
      return p->extentCount != 0 ? DISKLIBERR_SUCCESS : DISKLIBERR_FAILED;
   default:
      Log_Message("DISKLIB-CREATE: disks of kind %u (%s) cannot be created here\n", s->kind,
                  KindText(s->kind));
      return DISKLIBERR_FAILED;
   }
}

DiskLibError
CheckExtentRecords(const CreateState &s)
{
   for (size_t i = 0; i < s.extents.size(); i++) {
      const CreateExtent &e = s.extents[i];
      DiskLibError err;
      if (e.zero || e.mapping) {
         continue;
      }
      if (e.sparse) {
         SparseCreateParams sp = SparseRecord(e, i == 0 ? EmbeddedSectors(s) : 0);
         err = SparseExtent_CheckCreateRecord(&sp);
         if (DiskLib_IsSuccess(err) && sp.compressionAlgorithm > 1) {
            err = DISKLIBERR_FAILED;
         }
      } else {
         FlatExtentCreateRecord fr = FlatRecord(e);
         err = FlatExtent_CheckCreateRecord(&fr);
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CREATE: the extent \"%s\" of %" PRIu64 " sectors cannot be created\n",
                     e.path.c_str(), e.sectors);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The directories exist and their volumes hold the files and the safety margin. */
DiskLibError
CheckCreateSpace(const CreateState &s)
{
   if (!s.extents.empty() && s.extents[0].lineKind == DISKDESC_EXTENT_CLUSTER_SPARSE) {
      return DISKLIBERR_SUCCESS;   /* the volume allocates such files as they grow */
   }
   for (const CreateExtent &e : s.extents) {
      if (e.device || e.zero || e.existing) {
         continue;
      }
      struct stat st;
      std::string dir = DiskLibDirectoryOf(e.path);
      int error = stat(dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
      if (error != 0) {
         Log_Message("DISKLIB-CREATE: the directory \"%s\" is not usable: %s\n", dir.c_str(),
                     strerror(error));
         return DiskLib_MakeErrorFromSystem((uint32_t)error);
      }
   }
   DiskLibSpaceList list;
   if (!s.tableFile.empty()) {
      DiskLibAddSpaceNeeded(&list, s.tableFile.c_str(), s.tableData.size() / SECTOR);
   }
   for (size_t i = 0; i < s.extents.size(); i++) {
      const CreateExtent &e = s.extents[i];
      bool ok = true;
      if (e.device || e.zero || e.existing || e.mapping) {
         continue;
      }
      if (e.sparse) {
         SparseCreateParams sp = SparseRecord(e, i == 0 ? EmbeddedSectors(s) : 0);
         SparseExtent_ListCreateFiles(&sp, &list, &ok);
      } else {
         FlatExtentCreateRecord fr = FlatRecord(e);
         FlatExtent_ListCreateFiles(&fr, &list, &ok);
      }
      if (!ok) {
         Log_Message("DISKLIB-CREATE: the volume of \"%s\" takes no file of %" PRIu64
                     " sectors\n", e.path.c_str(), e.sectors);
         return DISKLIBERR_CREATE_LIST;
      }
   }
   uint64_t margin = (uint64_t)std::max<int64_t>(0, DiskLib_Options()->createSpaceSafetyMargin);
   for (const DiskLibSpaceEntry &v : list) {
      const char *probe = v.volume.empty() ? s.directory.c_str() : v.volume.c_str();
      uint64_t free = File_GetFreeSpace(probe);
      if (free == UINT64_MAX) {
         Log_Message("DISKLIB-CREATE: the free space of \"%s\" is unknown\n", probe);
         return DISKLIBERR_FAILED;
      }
      if (free / SECTOR < v.sectors + margin) {
         Log_Message("DISKLIB-CREATE: \"%s\" holds %" PRIu64 " free sectors; %" PRIu64
                     " are needed\n", probe, free / SECTOR, v.sectors + margin);
         return DISKLIBERR_NO_SPACE;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
RemoveFiles(const std::vector<std::string> &paths)
{
   for (const std::string &f : paths) {
      if (File_Unlink(f.c_str()) != 0 && errno != ENOENT) {
         Log_Message("DISKLIB-CREATE: cannot delete \"%s\": %s\n", f.c_str(), strerror(errno));
      }
   }
}

struct CreateProgress {
   DiskLibProgressFunc fn;
   void *data;
};

bool
ProgressThunk(void *data, uint64_t done, uint64_t total)
{
   CreateProgress *p = static_cast<CreateProgress *>(data);
   return p->fn == nullptr || p->fn(p->data, done, total);
}

/* The name a file of a disk being created is written under until the disk is whole. */
std::string
StagedName(const std::string &path)
{
   return path + STAGED_SUFFIX;
}

/*
 * Writes the state's extent files in order, the first at disk sector
 * firstSector; the files it made go to *written (an extended file is not
 * one of them) and the descriptor line tail of each extent to *lines.
 * When staged, every file this creation makes (the table file included)
 * is written under its staged name; the lines name the final ones.
 */
DiskLibError
WriteExtents(CreateState *s, uint64_t firstSector, bool staged, DiskLibProgress *prog,
             std::vector<std::string> *written, std::vector<std::string> *lines)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t start = firstSector;
   for (size_t i = 0; i < s->extents.size() && DiskLib_IsSuccess(err);
        start += s->extents[i].sectors, i++) {
      const CreateExtent &e = s->extents[i];
      if (e.zero) {
         lines->push_back("");
         continue;
      }
      FlatExtentCreateRecord record = FlatRecord(e);
      if (e.device) {
         /* A drive or a device-backed kind's device: named, never written. */
         lines->push_back(FlatExtent_NewLineSpec(
               FlatExtent_GetCreateDescriptorLine(&record, s->directory.c_str())));
         continue;
      }
      /* The extent as this call writes it: at its staged name when the file is this creation's. */
      CreateExtent at = e;
      if (staged && (!e.existing || e.path == s->tableFile)) {
         at.path = StagedName(e.path);
      }
      if (e.mapping) {
         if (!PlatClusterFs_CreateMapping(at.path.c_str(), e.target.c_str(), e.mappingMode)) {
            uint32_t error = PlatError_GetLast();
            err = error == ERROR_ALREADY_EXISTS ? (DiskLibError)DISKLIBERR_EXISTS
                                                : DiskLib_MakeErrorFromSystem(EIO);
         } else {
            written->push_back(at.path);
            record.extentType = DISKEXTENT_FLAT;
            lines->push_back(FlatExtent_NewLineSpec(
               FlatExtent_GetCreateDescriptorLine(&record, s->directory.c_str())));
         }
      } else if (e.sparse) {
         SparseCreateParams sp = SparseRecord(at, i == 0 ? EmbeddedSectors(*s) : 0);
         err = SparseExtent_Create(&sp);
         if (DiskLib_IsSuccess(err)) {
            written->push_back(at.path);
            SparseCreateParams named = SparseRecord(e, sp.descriptorSize);
            char *name = SparseExtent_CreateDescriptorName(&named, s->directory.c_str());
            lines->push_back(name);
            free(name);
            DiskLibProgressAdd(prog, e.sectors * SECTOR);
            if (prog->cancelled) {
               err = DISKLIBERR_CANCELLED;
            }
         }
      } else {
         FlatExtentCreateRecord fr = FlatRecord(at);
         err = FlatExtent_Create(&fr, s->dataKey, e.extendFrom != 0 ? 0 : start, prog);
         if (DiskLib_IsSuccess(err)) {
            if (fr.createFile) {
               written->push_back(at.path);
            }
            fr.path = e.path.c_str();
            lines->push_back(
               FlatExtent_NewLineSpec(FlatExtent_GetCreateDescriptorLine(&fr, s->directory.c_str())));
         }
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CREATE: writing \"%s\" failed: %s\n", at.path.c_str(),
                     DiskLib_ErrorText(err));
      } else if (staged) {
         DiskLibStep("create-extent-written");
      }
   }
   return err;
}

/* The end of a write: a failure deletes the files written, a success reports the whole. */
DiskLibError
EndWrite(DiskLibError err, const std::vector<std::string> &written, const DiskLibProgress &prog,
         DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLib_IsSuccess(err)) {
      RemoveFiles(written);
      return err;
   }
   if (progress != nullptr && prog.done < prog.total) {
      progress(progressData, prog.total, prog.total);
   }
   return DISKLIBERR_SUCCESS;
}

/* A progress record over the state's extents that reports to progress. */
void
InitProgress(const CreateState &s, CreateProgress *thunk, DiskLibProgress *prog)
{
   prog->total = 0;
   prog->done = 0;
   prog->cancelled = false;
   for (const CreateExtent &e : s.extents) {
      prog->total += e.sectors;
   }
   prog->step = std::max<uint64_t>(1, prog->total / 100);
   prog->fn = ProgressThunk;
   prog->data = thunk;
}

/* The sectors of the drive or file that backs a device-backed disk. */
DiskLibError
BackingSectors(const char *device, uint64_t *sectors)
{
   *sectors = 0;
   if (DiskLib_IsPhysicalDrivePath(device)) {
      DiskLibGeometry physical = {}, bios = {};
      bool isAta = false;
      DiskLibError err = DiskLib_GetDriveInfo(device, sectors, &physical, &bios, &isAta);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CREATE: the drive \"%s\": %s\n", device, DiskLib_ErrorText(err));
      }
      return err;
   }
   struct stat st;
   if (stat(device, &st) != 0) {
      DiskLibError err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
      Log_Message("DISKLIB-CREATE: the backing \"%s\": %s\n", device, DiskLib_ErrorText(err));
      return err;
   }
   *sectors = (uint64_t)st.st_size / SECTOR;
   return DISKLIBERR_SUCCESS;
}

/* Kind 10's partition-table file at path: made with the permission rule, then its areas written. */
DiskLibError
WriteTableFile(const CreateState &s, const std::string &path)
{
   DiskLibError err = DiskLib_CreateFile(path.c_str(), nullptr, true);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   FILE *f = fopen(path.c_str(), "r+b");
   bool ok = f != nullptr && fwrite(s.tableData.data(), 1, s.tableData.size(), f) ==
                                s.tableData.size();
   ok = f != nullptr && fclose(f) == 0 && ok;
   if (!ok) {
      err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
      Log_Message("DISKLIB-CREATE: writing \"%s\" failed: %s\n", path.c_str(),
                  DiskLib_ErrorText(err));
      RemoveFiles({path});
   }
   return err;
}

/* The usage file of a new disk: beside its descriptor, named after it. */
std::string
UsagePath(const CreateState &s)
{
   return UsageFile_NameFor(s.params->path);
}

/* A new usage file with its identifiers. */
DiskLibError
WriteUsageFile(const std::string &path, uint32_t idA, uint32_t idB)
{
   DiskLibError err = UsageFile_Create(path.c_str(), nullptr);
   UsageFile *usage = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = UsageFile_Open(path.c_str(), false, &usage);
   }
   if (DiskLib_IsSuccess(err)) {
      err = UsageFile_SetIds(usage, idA, idB);
      UsageFile_Close(usage);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CREATE: the usage file \"%s\": %s\n", path.c_str(),
                  DiskLib_ErrorText(err));
      if (err != DISKLIBERR_EXISTS) {
         RemoveFiles({path});
      }
   }
   return err;
}

/* Every file of the new disk (descriptor first). */
std::vector<std::string>
DiskFiles(const CreateState &s)
{
   std::vector<std::string> files;
   if (!s.embedded && !s.headersOnly) {
      files.push_back(s.params->path);
   }
   if (!s.tableFile.empty()) {
      files.push_back(s.tableFile);
   }
   if (s.params->usageFile) {
      files.push_back(UsagePath(s));
   }
   for (const CreateExtent &e : s.extents) {
      if (!e.device && !e.zero && !e.existing) {
         files.push_back(e.path);
      }
   }
   return files;
}

/*
 * The files a creation makes, by their final names, in the order they are
 * put in place: the one a user opens (the descriptor, or the first extent
 * when that carries it) last.
 */
std::vector<std::string>
PlacedFiles(const CreateState &s)
{
   std::vector<std::string> files = DiskFiles(s);
   std::string opened = s.embedded || s.headersOnly ? s.extents[0].path : s.params->path;
   files.erase(std::remove(files.begin(), files.end(), opened), files.end());
   files.push_back(opened);
   return files;
}

/* Writes the journal of a creation that makes files (final names, the opened one last). */
DiskLibError
BeginCreate(const std::string &path, const std::vector<std::string> &files,
            DiskLibJournal *journal)
{
   std::string text = "create\n";
   for (const std::string &f : files) {
      if (!DiskLibJournal_Writable(f)) {
         Log_Message("DISKLIB-CREATE: the file name \"%s\" holds a tab or a line end\n",
                     f.c_str());
         return DISKLIBERR_FAILED;
      }
      text += "file\t" + f + "\n";
   }
   text += "end\n";
   return DiskLibJournal_Begin(DiskLibJournal_CreatePath(path), text, journal);
}

}  // namespace

/*
 * Deletes what a creation of the disk at path left when its process died:
 * the staged files its journal lists and, unless the disk had been put in
 * place (its opened file, moved last, is there), the files already moved.
 * A journal that a live creation holds is left alone.
 */
void
DiskLibClearInterruptedCreate(const std::string &path)
{
   std::string text;
   DiskLibJournal journal;
   if (!DiskLibJournalClaim(DiskLibJournal_CreatePath(path), &text, &journal)) {
      return;
   }
   std::string operation;
   std::vector<std::vector<std::string>> lines = DiskLibJournal_Lines(text, &operation);
   std::vector<std::string> files;
   for (const std::vector<std::string> &line : lines) {
      if (line.size() == 2 && line[0] == "file") {
         files.push_back(line[1]);
      }
   }
   /* A journal cut off while it was written: nothing was written after it. */
   bool complete = operation == "create" && !lines.empty() && lines.back().size() == 1 &&
                   lines.back()[0] == "end" && !files.empty();
   if (complete) {
      bool placed = File_PathExists(files.back().c_str());
      Log_Message("DISKLIB-CREATE: deleting what an interrupted creation of \"%s\" left%s\n",
                  path.c_str(), placed ? " (the disk itself is whole)" : "");
      for (const std::string &f : files) {
         std::string staged = StagedName(f);
         RemoveFiles({staged, staged + DESCRIPTOR_SCRATCH_SUFFIX});
         if (!placed) {
            RemoveFiles({f});
         }
         DiskLibSyncDirectoryOf(f);
      }
   }
   DiskLibJournal_End(&journal);
}

namespace {

/* Flushes the file at path to its volume. */
DiskLibError
SyncFile(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   int error = fd < 0 ? errno : fsync(fd) != 0 ? errno : 0;
   if (fd >= 0) {
      close(fd);
   }
   if (error != 0) {
      Log_Message("DISKLIB-CREATE: flushing \"%s\" failed: %s\n", path.c_str(), strerror(error));
      return DiskLib_MakeErrorFromSystem((uint32_t)error);
   }
   return DISKLIBERR_SUCCESS;
}

/* Moves the staged file of path to path; a file already there stays (kind 39). */
DiskLibError
PlaceFile(const std::string &path)
{
   std::string staged = StagedName(path);
   if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return DISKLIBERR_SUCCESS;
   }
   int error = errno;
   if (error == EINVAL || error == ENOSYS) {
      /* A volume without the exclusive rename: the name is checked just before. */
      if (File_PathExists(path.c_str())) {
         error = EEXIST;
      } else {
         error = rename(staged.c_str(), path.c_str()) == 0 ? 0 : errno;
      }
   }
   if (error == 0) {
      return DISKLIBERR_SUCCESS;
   }
   Log_Message("DISKLIB-CREATE: \"%s\" could not be put in place: %s\n", path.c_str(),
               strerror(error));
   return error == EEXIST ? (DiskLibError)DISKLIBERR_EXISTS
                          : DiskLib_MakeErrorFromSystem((uint32_t)error);
}

/*
 * Puts the staged files in place in order: each flushed first, the
 * directories flushed before the last (opened) file moves and after it.
 * The files moved go to *placed.
 */
DiskLibError
PlaceFiles(const std::vector<std::string> &files, std::vector<std::string> *placed)
{
   for (const std::string &f : files) {
      DiskLibError err = SyncFile(StagedName(f));
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   for (size_t i = 0; i < files.size(); i++) {
      if (i + 1 == files.size()) {
         for (const std::string &f : files) {
            DiskLibSyncDirectoryOf(f);
         }
      }
      DiskLibError err = PlaceFile(files[i]);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      placed->push_back(files[i]);
      DiskLibStep("create-file-placed");
   }
   DiskLibSyncDirectoryOf(files.back());
   return DISKLIBERR_SUCCESS;
}

/*
 * Writes the extents and the descriptor under staged names and puts them
 * in place (see the head of this file); on failure every file written is
 * deleted.
 */
DiskLibError
WriteDisk(CreateState *s, DiskLibProgressFunc progress, void *progressData)
{
   std::vector<std::string> written, placed;
   CreateProgress thunk = {progress, progressData};
   DiskLibProgress prog;
   InitProgress(*s, &thunk, &prog);

   std::vector<std::string> files = PlacedFiles(*s);
   DiskLibJournal journal;
   DiskLibError err = BeginCreate(s->params->path, files, &journal);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibStep("create-journal-written");
   std::vector<std::string> lines;
   std::vector<DiskDescriptorNewExtent> newExtents;
   if (!s->tableFile.empty()) {
      err = WriteTableFile(*s, StagedName(s->tableFile));
      if (DiskLib_IsSuccess(err)) {
         written.push_back(StagedName(s->tableFile));
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = WriteExtents(s, 0, true, &prog, &written, &lines);
   }
   std::string usageName;
   if (DiskLib_IsSuccess(err) && s->params->usageFile) {
      std::string usagePath = UsagePath(*s);
      err = WriteUsageFile(StagedName(usagePath), s->usageIdA, s->usageIdB);
      if (DiskLib_IsSuccess(err)) {
         written.push_back(StagedName(usagePath));
         usageName = DiskLibBaseNameOf(usagePath);
      }
   }
   if (DiskLib_IsSuccess(err) && !s->headersOnly) {
      for (size_t i = 0; i < s->extents.size(); i++) {
         const CreateExtent &e = s->extents[i];
         newExtents.push_back({DISKDESC_ACCESS_READ_WRITE, e.sectors,
                               e.lineKind != DISKDESC_EXTENT_KINDS ? e.lineKind
                               : e.zero   ? (uint32_t)DISKDESC_EXTENT_ZERO
                               : e.sparse ? (uint32_t)DISKDESC_EXTENT_SPARSE
                               : e.device ? (uint32_t)DISKDESC_EXTENT_DEVICE
                                          : (uint32_t)DISKDESC_EXTENT_FLAT,
                               e.zero ? nullptr : lines[i].c_str()});
      }
      std::string descriptorPath = StagedName(s->params->path);
      std::string firstExtentPath = s->embedded ? StagedName(s->extents[0].path)
                                                : s->extents[0].path;
      DiskDescriptorCreateParams dp = {};
      dp.descriptorPath = s->embedded ? nullptr : descriptorPath.c_str();
      dp.firstExtentPath = firstExtentPath.c_str();
      dp.embeddedOffset = s->embedded ? 1 : 0;
      dp.embeddedSectors = EmbeddedSectors(*s);
      dp.createType = s->kind;
      dp.contentId = s->contentId;
      dp.parentContentId = s->parentContentId;
      dp.parentFileName = s->parentHint.empty() ? nullptr : s->parentHint.c_str();
      dp.encodingName = s->hasEncoding ? Unicode_EncodingEnumToName((StringEncoding)s->encoding)
                                       : nullptr;
      dp.encodingInHeader = s->hasEncoding;
      dp.extentCount = (uint32_t)newExtents.size();
      dp.extents = newExtents.data();
      dp.diskDb = s->db;
      DiskDescriptorKeys keys = {nullptr, s->ring};
      err = DiskDescriptor_Create(&dp, s->dataKey, nullptr,
                                  usageName.empty() ? nullptr : usageName.c_str(), &keys, false);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CREATE: writing the descriptor of \"%s\" failed: %s\n",
                     s->params->path, DiskLib_ErrorText(err));
      } else {
         if (!s->embedded) {
            written.push_back(descriptorPath);
         }
         DiskLibStep("create-descriptor-written");
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = PlaceFiles(files, &placed);
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLibJournal_End(&journal);   /* the disk is whole before the last report */
   } else {
      RemoveFiles(placed);
   }
   err = EndWrite(err, written, prog, progress, progressData);
   DiskLibJournal_End(&journal);   /* a failure's files are gone: nothing is left to clear */
   return err;
}

/*
 * No file of the new disk exists (kind 39 for the first that does), once
 * what an interrupted creation of the same name left is deleted.
 */
DiskLibError
CheckNoFiles(const CreateState &s)
{
   DiskLibClearInterruptedCreate(s.params->path);
   std::vector<std::string> files = DiskFiles(s);
   std::vector<const char *> paths;
   for (const std::string &f : files) {
      paths.push_back(f.c_str());
   }
   return DiskLibFilesExist(paths.data(), (uint32_t)paths.size());
}

/* A new "uuid" text: 16 random bytes whose first four are the library's prefix. */
std::string
NewUuidText(void)
{
   uint8_t bytes[16];
   if (!Random_Crypto(sizeof bytes, bytes)) {
      for (size_t i = 0; i < sizeof bytes; i += 4) {
         uint32_t w = DiskLib_CycleWord();
         memcpy(bytes + i, &w, 4);
      }
   }
   char text[48];
   size_t at = 0;
   for (int i = 0; i < 16; i++) {
      at += (size_t)snprintf(text + at, sizeof text - at, "%02x%s", bytes[i],
                             i == 15 ? "" : (i == 7 ? "-" : " "));
   }
   memcpy(text, UUID_PREFIX, sizeof UUID_PREFIX - 1);
   return text;
}

/* Opens the new disk to start its tracker. */
DiskLibError
StartTracking(const char *path, const KeySafeUserRing *keys)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(path, 0, keys, &h);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   err = DiskLib_EnableTracking(h, 0, true);
   DiskLibError closeErr = DiskLib_Close(h);
   return DiskLib_IsSuccess(err) ? closeErr : err;
}

/* The links of a chain that keep a usage file. */
uint32_t
UsageLinks(const DiskChainInfo *info)
{
   uint32_t n = 0;
   for (uint32_t i = 0; i < info->linkCount; i++) {
      n += info->links[i]->usageFileName != nullptr ? 1 : 0;
   }
   return n;
}

/* Checks common to disks and children; kind 1 (logged) for a bad value. */
DiskLibError
CheckCommon(const DiskLibCreateParams *params)
{
   if (params->path == nullptr || params->path[0] == '\0') {
      Log_Message("DISKLIB-CREATE: no path\n");
      return DISKLIBERR_FAILED;
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Readies the encryption of a new disk: the cipher (the caller's, else
 * the parent's, else the key cache's) and an empty key list while the
 * creation runs (*madeList). Nothing to do without encryption.
 */
DiskLibError
PrepareEncryption(DiskLibOpParams *op, const CryptoCipher *parentCipher, bool *madeList)
{
   *madeList = false;
   if (op == nullptr || !op->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   if (op->keyCache == nullptr || KeySafeUserRing_IsEmpty(op->keyCache)) {
      Log_Message("DISKLIB-CREATE: an encrypted disk needs a key cache with keys\n");
      return DISKLIBERR_NO_KEY_CACHE;
   }
   if (op->cipher == nullptr) {
      op->cipher = parentCipher;
   }
   if (op->cipher == nullptr) {
      KeySafeError kerr = KeySafeUserRing_GetCipher(op->keyCache, &op->cipher);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log_Message("DISKLIB-CREATE: the key cache names no cipher: %s\n",
                     KeySafeError_ToString(kerr));
         op->cipher = nullptr;
         return DiskLib_MakeError(DISKLIBERR_KEYLOCATOR, (uint32_t)kerr);
      }
   }
   if (op->keyList == nullptr) {
      op->keyList = DiskKeyList_New();
      *madeList = true;
   }
   return DISKLIBERR_SUCCESS;
}

void
FreeMadeList(DiskLibOpParams *op, bool madeList)
{
   if (madeList) {
      DiskLib_FreeKeyList(op->keyList);
      op->keyList = nullptr;
   }
}

/* The data key of a new encrypted disk: a random key of the operation's cipher. */
DiskLibError
NewDataKey(const DiskLibOpParams *op, CreateState *s)
{
   if (op == nullptr || !op->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   CryptoKey *key = nullptr;
   CryptoError cerr = CryptoKey_Generate(op->cipher, &key);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = DiskLibKey_CreateRandom(key, &s->dataKey);
   }
   CryptoKey_Release(key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log_Message("DISKLIB-CREATE: no data key: %s\n", CryptoError_ToString(cerr));
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32_t)cerr);
   }
   s->ring = op->keyCache;
   return DISKLIBERR_SUCCESS;
}

/*
 * Lays out a new disk's files and checks that they can be made: the extent
 * records, no file already there, the space for them, and the data key when
 * the disk is encrypted.  On failure nothing is on disk yet.
 */
DiskLibError
PlanNewDisk(const DiskLibOpParams *op, CreateState *s)
{
   DiskLibError err = BuildExtents(s);
   if (DiskLib_IsSuccess(err)) {
      err = CheckExtentRecords(*s);
   }
   if (DiskLib_IsSuccess(err)) {
      err = CheckNoFiles(*s);
   }
   if (DiskLib_IsSuccess(err)) {
      err = CheckCreateSpace(*s);
   }
   if (DiskLib_IsSuccess(err)) {
      err = NewDataKey(op, s);
   }
   return err;
}

/* A new content identifier: random, never one of the two reserved values. */
uint32_t
NewContentId(void)
{
   for (;;) {
      uint32_t id;
      if (!Random_Crypto(sizeof id, &id)) {
         id = DiskLib_CycleWord();
      }
      if (id != NO_PARENT && id != NOT_WRITTEN) {
         return id;
      }
   }
}

}  // namespace

char *
DiskLib_SizeText(uint64_t bytes)
{
   static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
   char text[64];
   if (bytes < 1024) {
      snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
   } else {
      double v = (double)bytes;
      int unit = 0;
      while (v >= 1024.0 && unit < 6) {
         v /= 1024.0;
         unit++;
      }
      snprintf(text, sizeof text, "%.1f %s", v, units[unit]);
   }
   return MEM_STRDUP_OR_DIE(text);
}

void
DiskLibLogCreateParams(const DiskLibCreateParams *params, bool forChild)
{
   if (params == nullptr) {
      Log_Message("DISKLIB-CREATE: no creation parameters\n");
      return;
   }
   char *size = DiskLib_SizeText(params->capacity * SECTOR);
   Log_Message("DISKLIB-CREATE: %s \"%s\" kind %u (%s) capacity %" PRIu64 " sectors (%s) adapter"
               " %s grain %" PRIu64 " compression %u extent size %" PRIu64 "%s%s tracking %u\n",
               forChild ? "child" : "disk", params->path != nullptr ? params->path : "",
               params->kind, KindText(params->kind), params->capacity, size,
               DiskLib_AdapterName(params->adapter), params->grainSize, params->compression,
               params->extentSize, params->thin ? " thin" : "",
               params->oneExtent ? " one extent" : "", params->trackingMode);
   for (uint32_t n = 0; params->kind == DISKLIB_KIND_CUSTOM && params->extents != nullptr &&
                        n < params->extentCount;
        n++) {
      const DiskLibCustomExtent &x = params->extents[n];
      Log_Message("DISKLIB-CREATE:    extent %u: \"%s\" %" PRIu64 " sectors type %u\n", n,
                  x.path != nullptr ? x.path : "", x.sectors, x.type);
   }
   free(size);
}

DiskLibError
DiskLibFilesExist(const char *const *paths, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      if (File_PathExists(paths[i])) {
         Log_Message("DISKLIB-CREATE: \"%s\" exists\n", paths[i]);
         return DISKLIBERR_EXISTS;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Create(const DiskLibCreateParams *params, DiskLibProgressFunc progress,
               void *progressData)
{
   int encoding = SparseExtent_DefaultEncoding();
   if (Unicode_EncodingEnumToName((StringEncoding)encoding) == nullptr) {
      Log_Message("DISKLIB-CREATE: the host's text encoding %d is not supported\n", encoding);
      return DISKLIBERR_ENCODING;
   }
   return DiskLibCreateInt(params, false, true, (uint32_t)encoding, progress, progressData);
}

DiskLibError
DiskLibCreateInt(const DiskLibCreateParams *params, bool cloneTarget, bool hasEncoding,
                 uint32_t encoding, DiskLibProgressFunc progress, void *progressData)
{
   (void)cloneTarget;   /* new flat files are always written whole */
   DiskLibLogCreateParams(params, false);
   if (params == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = CheckCommon(params);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const DiskLibKindInfo *info = DiskLib_KindInfo(params->kind);
   if (info == nullptr || params->kind == 5 || params->kind == 6) {
      Log_Message("DISKLIB-CREATE: kind %u cannot be created\n", params->kind);
      return DISKLIBERR_FAILED;
   }
   if (params->adapter < 1 || params->adapter > 4) {
      Log_Message("DISKLIB-CREATE: adapter %u is not one of 1..4\n", params->adapter);
      return DISKLIBERR_FAILED;
   }
   if (params->trackingMode > DISKLIB_TRACKING_CREATE ||
       (params->trackingMode == DISKLIB_TRACKING_CREATE && !info->tracking)) {
      Log_Message("DISKLIB-CREATE: tracking mode %u is not possible for kind %u\n",
                  params->trackingMode, params->kind);
      return DISKLIBERR_FAILED;
   }
   uint64_t capacity = params->capacity;
   if (params->kind == DISKLIB_KIND_CUSTOM) {
      /* A custom disk is as large as its extents. */
      capacity = 0;
      for (uint32_t i = 0; params->extents != nullptr && i < params->extentCount; i++) {
         capacity += params->extents[i].sectors;
      }
   }
   DiskLibGeometry drivePhysical = {}, driveBios = {};
   bool onDrive = params->kind == DISKLIB_KIND_FULL_DEVICE ||
                  params->kind == DISKLIB_KIND_PARTITIONED_DEVICE;
   if (onDrive) {
      /* The disk is the drive, or partitions of it: capacity and geometries are the drive's. */
      const char *device = params->kind == DISKLIB_KIND_FULL_DEVICE ? params->device
                           : params->partitions != nullptr ? params->partitions->devicePath
                                                           : nullptr;
      if (params->kind == DISKLIB_KIND_PARTITIONED_DEVICE && params->opParams != nullptr &&
          params->opParams->encrypt) {
         /* The drive's partitions are read as they stand: nothing could decrypt them. */
         Log_Message("DISKLIB-CREATE: a disk of a drive's partitions cannot be encrypted\n");
         return DISKLIBERR_FAILED;
      }
      bool isAta = false;
      DiskLibError driveErr = device == nullptr
                                 ? DISKLIBERR_FAILED
                                 : DiskLib_GetDriveInfo(device, &capacity, &drivePhysical,
                                                        &driveBios, &isAta);
      if (!DiskLib_IsSuccess(driveErr)) {
         Log_Message("DISKLIB-CREATE: the drive \"%s\": %s\n", device != nullptr ? device : "",
                     DiskLib_ErrorText(driveErr));
         return driveErr;
      }
      if (capacity > 0xFFFFFFFFull) {
         Log_Message("DISKLIB-CREATE: the drive's %" PRIu64 " sectors need more than 32 bits\n",
                     capacity);
         return DISKLIBERR_CAPACITY_TOO_LARGE;
      }
      if (isAta != (params->adapter == DISKLIB_ADAPTER_IDE)) {
         Log_Message("DISKLIB-CREATE: the drive is %san IDE drive, the adapter %s\n",
                     isAta ? "" : "not ", DiskLib_AdapterName(params->adapter));
      }
   }
   if (params->kind == 16 || params->kind == 17 || params->kind == 19) {
      if (params->device == nullptr || params->device[0] == '\0') {
         Log_Message("DISKLIB-CREATE: a kind-%u disk needs the device that backs it\n",
                     params->kind);
         return DISKLIBERR_FAILED;
      }
      if (capacity == 0) {
         err = BackingSectors(params->device, &capacity);
         if (!DiskLib_IsSuccess(err)) {
            return err;
         }
         if (capacity == 0 && params->kind == 17) {
            capacity = EMPTY_RAW_MAPPING_SECTORS;
         }
      }
   }
   if (capacity == 0) {
      Log_Message("DISKLIB-CREATE: a capacity of 0 sectors\n");
      return DISKLIBERR_FAILED;
   }
   DiskGeometry geometry;
   if (!DiskGeometry_Compute((int)params->adapter, capacity, false, &geometry)) {
      Log_Message("DISKLIB-CREATE: no geometry for %" PRIu64 " sectors\n", capacity);
      return DISKLIBERR_FAILED;
   }
   if (onDrive) {
      geometry = {drivePhysical.cylinders, drivePhysical.heads, drivePhysical.sectors};
   } else if (params->geometry.sectors != 0) {
      geometry = {params->geometry.cylinders, params->geometry.heads, params->geometry.sectors};
   }

   if (params->usageFile && params->kind == DISKLIB_KIND_LEGACY_SPLIT_SPARSE) {
      Log_Message("DISKLIB-CREATE: an older-format disk has no descriptor to name a usage"
                  " file\n");
      return DISKLIBERR_FAILED;
   }
   bool madeList = false;
   err = PrepareEncryption(params->opParams, nullptr, &madeList);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   CreateState s = {};
   s.params = params;
   s.kind = params->kind;
   s.capacity = capacity;
   s.directory = DiskLibDirectoryOf(params->path);
   s.contentId = NewContentId();
   s.parentContentId = NO_PARENT;
   s.hasEncoding = hasEncoding;
   s.encoding = encoding;
   s.geometry = geometry;
   s.usageIdA = DiskLibNewContentId();
   err = PlanNewDisk(params->opParams, &s);
   if (!DiskLib_IsSuccess(err)) {
      FreeMadeList(params->opParams, madeList);
      return err;
   }

   s.db = DiskDB_New();
   char *longId = DiskLib_ContentIdText(s.contentId);
   DiskDB_Set(s.db, DISKLIB_LONG_CONTENT_ID_KEY, longId);
   free(longId);
   DiskDB_Set(s.db, "uuid", NewUuidText().c_str());
   DiskDB_SetFormatted(s.db, DISKDB_KEY_CYLINDERS, "%u", geometry.cylinders);
   DiskDB_SetFormatted(s.db, DISKDB_KEY_HEADS, "%u", geometry.heads);
   DiskDB_SetFormatted(s.db, DISKDB_KEY_SECTORS, "%u", geometry.sectors);
   if (driveBios.cylinders != 0) {
      DiskDB_SetFormatted(s.db, "geometry.biosCylinders", "%u", driveBios.cylinders);
      DiskDB_SetFormatted(s.db, "geometry.biosHeads", "%u", driveBios.heads);
      DiskDB_SetFormatted(s.db, "geometry.biosSectors", "%u", driveBios.sectors);
   }
   DiskDB_Set(s.db, DISKDB_KEY_ADAPTER, DiskLib_AdapterName(params->adapter));
   if (Thin(params) && (s.kind == DISKLIB_KIND_MONOLITHIC_FLAT ||
                        s.kind == DISKLIB_KIND_SPLIT_FLAT || s.kind == 11)) {
      DiskDB_Set(s.db, THIN_FLAT_KEY, "1");
   }
   err = WriteDisk(&s, progress, progressData);
   DiskDB_Free(s.db);
   DiskLibKey_Release(s.dataKey);
   FreeMadeList(params->opParams, madeList);
   if (DiskLib_IsSuccess(err) && params->trackingMode == DISKLIB_TRACKING_CREATE) {
      err = StartTracking(params->path, DiskLibCreateKeys(params));
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CREATE: \"%s\": tracking did not start: %s\n", params->path,
                     DiskLib_ErrorText(err));
      }
   }
   return err;
}

DiskLibError
DiskLib_CreateChild(DiskLibHandle *parent, const DiskLibCreateParams *params)
{
   DiskLibLogCreateParams(params, true);
   if (params == nullptr || parent == nullptr || !DiskLib_IsOpenHandle(parent)) {
      Log_Message("DISKLIB-CREATE: a child needs an open parent and parameters\n");
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = CheckCommon(params);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const DiskLibKindInfo *childKind = DiskLib_KindInfo(params->kind);
   if (childKind == nullptr || !childKind->childCapable) {
      Log_Message("DISKLIB-CREATE: kind %u cannot be a child\n", params->kind);
      return DISKLIBERR_FAILED;
   }
   if (params->trackingMode > DISKLIB_TRACKING_INHERIT) {
      Log_Message("DISKLIB-CREATE: tracking mode %u\n", params->trackingMode);
      return DISKLIBERR_FAILED;
   }
   const CryptoCipher *parentCipher = nullptr;
   if (params->opParams != nullptr && params->opParams->encrypt && params->opParams->cipher == nullptr) {
      DiskLib_GetCipher(parent, &parentCipher);
   }
   bool madeList = false;
   err = PrepareEncryption(params->opParams, parentCipher, &madeList);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskChain *chain = DiskLib_ChainOf(parent);
   DiskChainInfo *info = nullptr;
   err = chain != nullptr ? DiskChain_Ops.GetInfo(chain, &info) : DISKLIBERR_FAILED;
   if (!DiskLib_IsSuccess(err)) {
      FreeMadeList(params->opParams, madeList);
      return err;
   }
   if (params->opParams != nullptr && params->opParams->encrypt) {
      /* The parent's keys, one per link that has one. */
      for (uint32_t i = 0; i < info->linkCount; i++) {
         if (info->links[i]->keys != nullptr) {
            DiskKeyList_Add(params->opParams->keyList, i, info->links[i]->keys);
         }
      }
   }
   const DiskLinkInfo *top = info->links[0];
   const DiskLibKindInfo *parentKind = DiskLib_KindInfo(top->kind);
   uint32_t mode = params->trackingMode;
   if (parentKind == nullptr || !parentKind->parentCapable) {
      Log_Message("DISKLIB-CREATE: a disk of kind %u cannot be a parent\n", top->kind);
      err = DISKLIBERR_FAILED;
   } else if (childKind->legacy && !parentKind->legacy) {
      Log_Message("DISKLIB-CREATE: a legacy child needs a legacy parent\n");
      err = DISKLIBERR_FAILED;
   } else if (params->kind != DISKLIB_KIND_MONOLITHIC_SPARSE &&
              params->kind != DISKLIB_KIND_STREAM_OPTIMIZED &&
              params->kind != DISKLIB_KIND_SPLIT_SPARSE &&
              params->kind != DISKLIB_KIND_LEGACY_SPLIT_SPARSE && params->kind != 12 &&
              params->kind != 18) {
      Log_Message("DISKLIB-CREATE: children of kind %u cannot be created here\n", params->kind);
      err = DISKLIBERR_FAILED;
   } else if (params->usageFile && !info->complete) {
      Log_Message("DISKLIB-CREATE: a child with a usage file needs the parent's whole chain\n");
      err = DISKLIBERR_USAGE_INCOMPLETE;
   } else if (params->usageFile && UsageLinks(info) != 1) {
      Log_Message("DISKLIB-CREATE: %u links of the parent keep a usage file, not one\n",
                  UsageLinks(info));
      err = DISKLIBERR_USAGE_NOT_ONE;
   } else if (params->usageFile && params->kind == DISKLIB_KIND_LEGACY_SPLIT_SPARSE) {
      Log_Message("DISKLIB-CREATE: an older-format child has no descriptor to name a usage"
                  " file\n");
      err = DISKLIBERR_FAILED;
   } else {
      if ((mode == DISKLIB_TRACKING_NONE || mode == DISKLIB_TRACKING_INHERIT) &&
          DiskLib_TrackerOf(parent) == nullptr) {
         mode = DISKLIB_TRACKING_UNCHANGED;
      }
      if (mode != DISKLIB_TRACKING_UNCHANGED && !childKind->tracking) {
         Log_Message("DISKLIB-CREATE: kind %u keeps no tracking file\n", params->kind);
         err = DISKLIBERR_FAILED;
      }
   }

   CreateState s = {};
   DiskLibCreateParams childParams = *params;
   s.usageIdA = DiskLibNewContentId();
   for (uint32_t i = 0; i < info->linkCount; i++) {
      if (info->links[i]->usageFileName != nullptr) {
         s.usageIdB = info->links[i]->usageIdA;   /* the parent usage link's first identifier */
         break;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      childParams.capacity = chain->capacity;
      if (childParams.grainSize == 0) {
         childParams.grainSize = DEFAULT_GRAIN;
      }
      /* An older-format child names the parent's adapter in its headers. */
      childParams.adapter = DISKLIB_ADAPTER_IDE;
      if (params->kind == DISKLIB_KIND_LEGACY_SPLIT_SPARSE) {
         char *adapter = nullptr;
         DiskChain_Ops.GetMetadata(chain, DISKDB_KEY_ADAPTER, &adapter, false);
         uint32_t code = adapter != nullptr ? DiskLib_AdapterCode(adapter) : 0;
         free(adapter);
         childParams.adapter = code != 0 ? code : (uint32_t)DISKLIB_ADAPTER_IDE;
         childParams.roundGeometry = false;
      }
      s.params = &childParams;
      s.kind = params->kind;
      s.capacity = chain->capacity;
      s.directory = DiskLibDirectoryOf(params->path);
      s.contentId = top->contentId;
      s.parentContentId = top->contentId;
      s.hasEncoding = top->encodingFlag != 0;
      s.encoding = top->encoding;
      std::string parentPath = top->descriptorPath != nullptr ? top->descriptorPath : "";
      if (DiskLibIsRemotePath(parentPath.c_str()) ||
          DiskLibDirectoryOf(parentPath) != s.directory) {
         char *full = DiskLibIsRemotePath(parentPath.c_str()) ? nullptr
                                                               : realpath(parentPath.c_str(), nullptr);
         if (!DiskLibIsRemotePath(parentPath.c_str()) && full == nullptr) {
            Log_Message("DISKLIB-CREATE: no full path for the parent \"%s\"\n",
                        parentPath.c_str());
            err = DISKLIBERR_FAILED;
         } else {
            s.parentHint = full != nullptr ? full : parentPath;
         }
         free(full);
      } else {
         s.parentHint = DiskLibBaseNameOf(parentPath);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = PlanNewDisk(params->opParams, &s);
   }
   if (DiskLib_IsSuccess(err)) {
      s.db = DiskDB_New();
      char *longId = DiskLib_ContentIdText(s.contentId);
      DiskDB_Set(s.db, DISKLIB_LONG_CONTENT_ID_KEY, longId);
      free(longId);
      if (DiskLibIsRemotePath(s.parentHint.c_str())) {
         /* A remote parent is not opened with the child: keep its values here. */
         static const char *const copied[] = {DISKDB_KEY_ADAPTER, DISKDB_KEY_HW_VERSION,
                                              DISKDB_KEY_TOOLS_VERSION,
                                              DISKLIB_LONG_CONTENT_ID_KEY};
         for (const char *key : copied) {
            char *value = nullptr;
            if (DiskLib_IsSuccess(DiskChain_Ops.GetMetadata(chain, key, &value, false)) &&
                value != nullptr) {
               DiskDB_Set(s.db, key, value);
            } else {
               Log_Message("DISKLIB-CREATE: the parent's \"%s\" was not copied\n", key);
            }
            free(value);
         }
      }
      DiskDB_Set(s.db, "uuid", NewUuidText().c_str());
      err = WriteDisk(&s, nullptr, nullptr);
      DiskDB_Free(s.db);
      if (DiskLib_IsSuccess(err) && mode != DISKLIB_TRACKING_UNCHANGED) {
         if (mode == DISKLIB_TRACKING_CREATE) {
            err = StartTracking(params->path, DiskLibCreateKeys(params));
         } else {
            /* The child carries on with a copy of the parent's tracking file. */
            DiskLibHandle *h = nullptr;
            err = DiskLib_Open(params->path, DISKLIB_FLAG_INFO_ONLY, DiskLibCreateKeys(params),
                               &h);
            if (DiskLib_IsSuccess(err)) {
               err = DiskLibCopyTracker(DiskLib_TrackerOf(parent), h, params->path, 0);
               DiskLibError closeErr = DiskLib_Close(h);
               err = DiskLib_IsSuccess(err) ? closeErr : err;
            }
         }
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-CREATE: child \"%s\": tracking did not start: %s\n",
                        params->path, DiskLib_ErrorText(err));
            err = DiskLib_MakeError(DISKLIBERR_TRACKER, 0);
            DiskLibError removeErr = DiskLibRemoveCreated(params->path, params, err);
            if (!DiskLib_IsSuccess(removeErr)) {
               Log_Message("DISKLIB-CREATE: child \"%s\" was not removed: %s\n", params->path,
                           DiskLib_ErrorText(removeErr));
            }
            char *tracking = ChangeTracker_FileName(params->path);
            RemoveFiles({tracking});   /* a half-made tracking file too */
            free(tracking);
         }
      }
   }
   DiskLibKey_Release(s.dataKey);
   FreeMadeList(params->opParams, madeList);
   DiskChain_Ops.FreeInfo(info);
   return err;
}

DiskLibError
DiskLibCopyTracker(ChangeTracker *from, DiskLibHandle *dest, const char *destPath,
                   uint64_t capacity)
{
   ChangeTracker *copy = nullptr;
   uint32_t code = ChangeTracker_CloneTo(from, destPath, &copy);
   if (code == 0 && capacity != 0) {
      code = ChangeTracker_Resize(copy, capacity);
   }
   DiskLibError err = code == 0 ? DiskChain_Ops.SetChangeTrackingFile(DiskLib_ChainOf(dest), 0,
                                                                      ChangeTracker_Path(copy))
                                : DiskLib_MakeErrorFromTracker(code);
   if (copy != nullptr) {
      if (DiskLib_IsSuccess(err)) {
         code = ChangeTracker_Close(copy);
         err = code == 0 ? err : DiskLib_MakeErrorFromTracker(code);
      } else {
         ChangeTracker_Delete(copy);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CREATE: \"%s\": the tracking file was not copied: %s\n", destPath,
                  DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
DiskLibRemoveCreated(const char *path, const DiskLibCreateParams *params, DiskLibError error)
{
   if (path == nullptr || params == nullptr) {
      return DISKLIBERR_FAILED;
   }
   if (DiskLib_ErrorKind(error) != DISKLIBERR_TOO_MANY_FILES) {
      return DiskLib_Unlink(path, DiskLibCreateKeys(params));
   }
   /*
    * The disk cannot be opened: its files are worked out again from the
    * record, for every kind whose files this library lays out.
    */
   if (params->kind != DISKLIB_KIND_MONOLITHIC_SPARSE &&
       params->kind != DISKLIB_KIND_STREAM_OPTIMIZED) {
      CreateState s = {};
      DiskLibCreateParams p = *params;
      p.path = path;
      s.params = &p;
      s.kind = p.kind;
      s.capacity = p.capacity;
      s.directory = DiskLibDirectoryOf(path);
      if (DiskLib_IsSuccess(BuildExtents(&s))) {
         for (const CreateExtent &e : s.extents) {
            if (File_Unlink(e.path.c_str()) != 0) {
               Log_Message("DISKLIB-CREATE: \"%s\" %s\n", e.path.c_str(),
                           errno == ENOENT ? "was not there" : strerror(errno));
            }
         }
      } else {
         Log_Message("DISKLIB-CREATE: \"%s\": only the descriptor is removed\n", path);
      }
   }
   if (File_Unlink(path) != 0 && errno != ENOENT) {
      int error2 = errno;
      Log_Message("DISKLIB-CREATE: cannot delete \"%s\": %s\n", path, strerror(error2));
      return DiskLib_MakeErrorFromSystem((uint32_t)error2);
   }
   return DISKLIBERR_SUCCESS;
}

const KeySafeUserRing *
DiskLibCreateKeys(const DiskLibCreateParams *params)
{
   return params != nullptr && params->opParams != nullptr ? params->opParams->keyCache
                                                           : nullptr;
}

uint32_t
DiskLibNewContentId(void)
{
   return NewContentId();
}

DiskLibError
DiskLibGrowExtents(DiskLibHandle *handle, const DiskLibCreateParams *params,
                   DiskLibProgressFunc progress, void *progressData)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskChainNode *node = chain != nullptr ? DiskChain_NodeAt(chain, 0) : nullptr;
   if (node == nullptr || params == nullptr || params->path == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLink *link = node->link;
   DiskDescriptor *desc = link->descriptor;
   uint64_t oldCapacity = chain->capacity;
   if (params->capacity <= oldCapacity || desc->extentCount == 0) {
      return DISKLIBERR_FAILED;
   }
   CreateState s = {};
   s.params = params;
   s.kind = params->kind;
   s.directory = DiskLibDirectoryOf(params->path);
   s.dataKey = link->keys;   /* the link's reference: not released here */
   if (params->kind == DISKLIB_KIND_MONOLITHIC_FLAT) {
      /* The one data file grows from its end; what it holds stays. */
      DiskLinkInfo *info = nullptr;
      DiskLibError err = DiskLink_OpsOf(link)->GetLinkInfo(link, &info);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      const DiskExtentInfo *x = info->extentCount > 0 ? info->extents[info->extentCount - 1]
                                                      : nullptr;
      std::string file = x != nullptr && x->fileName != nullptr ? x->fileName : "";
      DiskLink_OpsOf(link)->FreeLinkInfo(info);
      if (file.empty() || desc->extentCount != 1) {
         Log_Message("DISKLIB-GROW: \"%s\" has no single data file\n", params->path);
         return DISKLIBERR_FAILED;
      }
      s.capacity = params->capacity;
      s.extents.push_back({file, params->capacity, false, 0, 0, false,
                           Thin(params) ? FLATEXTENT_ALLOC_SPARSE : FLATEXTENT_ALLOC_ZERO,
                           oldCapacity});
   } else if (params->kind == DISKLIB_KIND_SPLIT_SPARSE ||
              params->kind == DISKLIB_KIND_SPLIT_FLAT || params->kind == 11 ||
              params->kind == 12) {
      s.capacity = params->capacity - oldCapacity;
      s.firstIndex = desc->extentCount;
      DiskLibError err = BuildExtents(&s);
      if (DiskLib_IsSuccess(err)) {
         err = CheckExtentRecords(s);
      }
      for (size_t i = 0; i < s.extents.size() && DiskLib_IsSuccess(err); i++) {
         const char *path = s.extents[i].path.c_str();
         err = DiskLibFilesExist(&path, 1);
      }
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   } else {
      Log_Message("DISKLIB-GROW: kind %u gets no new extents\n", params->kind);
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = CheckCreateSpace(s);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }

   std::vector<std::string> written, lines;
   CreateProgress thunk = {progress, progressData};
   DiskLibProgress prog;
   InitProgress(s, &thunk, &prog);
   err = WriteExtents(&s, oldCapacity, false, &prog, &written, &lines);
   uint32_t oldCount = desc->extentCount;
   uint64_t oldLast = desc->extents[oldCount - 1].sectors;
   if (DiskLib_IsSuccess(err)) {
      if (params->kind == DISKLIB_KIND_MONOLITHIC_FLAT) {
         desc->extents[0].sectors = params->capacity;
      } else {
         for (size_t i = 0; i < s.extents.size(); i++) {
            DiskDescriptor_AddExtent(desc,
                                     s.extents[i].lineKind != DISKDESC_EXTENT_KINDS
                                        ? s.extents[i].lineKind
                                     : s.extents[i].sparse ? (uint32_t)DISKDESC_EXTENT_SPARSE
                                                           : (uint32_t)DISKDESC_EXTENT_FLAT,
                                     DISKDESC_ACCESS_READ_WRITE, s.extents[i].sectors,
                                     lines[i].c_str());
         }
      }
      desc->dirty = true;
      err = DiskDescriptor_Write(desc);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-GROW: the descriptor of \"%s\" was not written: %s\n",
                     params->path, DiskLib_ErrorText(err));
         /* The descriptor in memory goes back to what the file still says. */
         for (uint32_t i = oldCount; i < desc->extentCount; i++) {
            free(desc->extents[i].fileName);
         }
         desc->extentCount = oldCount;
         desc->extents[oldCount - 1].sectors = oldLast;
         desc->dirty = false;
      }
   }
   return EndWrite(err, written, prog, progress, progressData);
}
