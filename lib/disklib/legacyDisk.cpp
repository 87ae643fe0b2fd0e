/*
 * legacyDisk.cpp --
 *
 *    Descriptor-less disks (disklib/legacyDisk.h).
 */
#include "disklib/legacyDisk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskBundle.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"
#include "disklib/diskPlugin.h"
#include "disklib/imageExtent.h"
#include "disklib/vhdExtent.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

/* How each kind is opened and described. */
struct ForeignKind {
   uint32_t kind;
   // Picks the operations that read the header and is also the kind of the extent added to the
   // descriptor.
   uint32_t extentKind;
   // Recorded on the added extent; the header itself is read with read access whatever stands
   // here.
   uint32_t access;
   uint32_t createType;
   bool useHeader;        /* take the size, versions, adapter and parent from the image */
   const char *tail;      /* appended to the quoted file name */
};

// One row for each kind LegacyDisk_OpenForeign accepts. LegacyDisk_ProbeForeign can also return
// DISKDESC_BUNDLE, which has no row and would be answered with DISKLIBERR_NOT_SUPPORTED.
const ForeignKind foreignKinds[] = {
   {DISKDESC_VHD, DISKEXTENT_VHD, DISKDESC_ACCESS_READ_WRITE, 21, true, ""},
   {DISKDESC_FIXED_VHD, DISKEXTENT_FIXED_IMAGE, DISKDESC_ACCESS_READ_WRITE, 20, true, ""},
   {DISKDESC_BLOCK_TABLE, DISKEXTENT_BLOCK_TABLE, DISKDESC_ACCESS_READ, 23, true, ""},
   {DISKDESC_BLOCK_TABLE_RAW, DISKEXTENT_FLAT, DISKDESC_ACCESS_READ_WRITE, 23, false, " 0"},
};

// Returns a pointer into the static table, which the caller must not free, or nullptr for a kind
// without a row.
const ForeignKind *
KindOf(uint32_t kind)
{
   for (const ForeignKind &k : foreignKinds) {
      if (k.kind == kind) {
         return &k;
      }
   }
   return nullptr;
}

// The part after the last slash: "/vm/a.vhd" gives "a.vhd", and a path without a slash is returned
// whole.
std::string
BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

// The counterpart of BaseName, for opening the bare name relative to it: "/vm/a.vhd" gives "/vm",
// "a.vhd" gives "." and "/a.vhd" gives "/", where cutting at the slash would leave an empty
// string.
std::string
Directory(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      return ".";
   }
   return slash == path ? "/" : std::string(path, slash - path);
}

/* The image's header values, through its extent type's open and GetParams. */
DiskLibError
ReadHeader(DiskDescriptor *desc, uint32_t extentKind, uint32_t flags, DiskExtentParams *params)
{
   const DiskExtentOps *ops = DiskLib_GetDiskTypeDesc(extentKind);
   if (ops == nullptr || ops->Open == nullptr || ops->GetParams == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   std::string spec = "\"" + BaseName(desc->path) + "\"";
   std::string dir = Directory(desc->path);
   DiskExtent *extent = nullptr;
   // The lock flag is masked out last, so it is gone even when the caller asked for it. This open
   // serves only to read the header; the caller opens the extents for use later.
   DiskLibError err = ops->Open((flags | DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY) &
                                   ~DISKLIB_OPEN_LOCK,
                                DISKDESC_ACCESS_READ, spec.c_str(), dir.c_str(), 0, 0, 0,
                                nullptr, &extent);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   err = ops->GetParams(extent, params);
   // The extent is closed whether or not GetParams succeeded, and the result of GetParams is what
   // the caller gets. Callers use params after this and release it with DiskExtentParams_Clear on
   // failure too.
   ops->Close(extent);
   return err;
}

/*
 * The descriptor values an image's header gives: versions (when not 0),
 * the adapter, and the parent or (withGeometry) the geometry entries.
 */
void
FillFromHeader(DiskDescriptor *desc, const DiskExtentParams &params, bool withGeometry)
{
   if (params.toolsVersion != 0) {
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_TOOLS_VERSION, "%u", params.toolsVersion);
   }
   if (params.hwVersion != 0) {
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HW_VERSION, "%u", params.hwVersion);
   }
   DiskDB_Set(desc->diskDb, DISKDB_KEY_ADAPTER, DiskLib_AdapterName(params.adapterType));
   // A parent counts only together with its file name; with the flag alone the disk is described
   // as a base.
   if (params.hasParent != 0 && params.parentFileName != nullptr) {
      desc->parentContentId = params.parentContentId;
      free(desc->parentFileName);
      // A copy is needed because the callers clear params right after this call. The old name is
      // freed first, as desc owns it.
      desc->parentFileName = MEM_STRDUP_OR_DIE(params.parentFileName);
   } else if (withGeometry) {
      // A disk without a parent gets this value as its parent's identifier, here and in
      // LegacySparse_WriteInfo.
      desc->parentContentId = 0xFFFFFFFF;
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_CYLINDERS, "%u", params.cylinders);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HEADS, "%u", params.heads);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_SECTORS, "%u", params.sectorsPerTrack);
   } else {
      desc->parentContentId = 0xFFFFFFFF;
   }
}

/* A whole decimal database entry; false when missing or not a number. */
bool
DbNumber(const DiskDescriptor *desc, const char *key, uint32_t *value)
{
   int32_t v = 0;
   // Negative numbers are refused so that the cast keeps the value. On false *value is untouched,
   // which LegacySparse_WriteInfo relies on: its zeroed fields stay 0.
   if (!DiskDB_GetInt(desc->diskDb, key, &v) || v < 0) {
      return false;
   }
   *value = (uint32_t)v;
   return true;
}

/* The most files one split legacy disk is read from. */
constexpr uint32_t MAX_SPLIT_FILES = 10000;

}  // namespace

DiskLibError
LegacySparse_Open(DiskDescriptor *desc, uint32_t flags)
{
   DiskExtentParams params;
   // ReadHeader can fail before it has filled anything, and the error path still clears params, so
   // its pointers have to be null from the start.
   memset(&params, 0, sizeof params);
   DiskLibError err = ReadHeader(desc, DISKEXTENT_SPARSE, flags, &params);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-LEGACY: \"%s\": the sparse header: %s\n", desc->displayPath,
                  DiskLib_ErrorText(err));
      DiskExtentParams_Clear(&params);
      return err;
   }
   // The index counts from 0, hence the + 1 in the message. The loop below derives the names from
   // this file's name, which works only from the first file.
   if (params.extentIndex != 0) {
      Log_Message("DISKLIB-LEGACY: \"%s\" is file %u of a split disk, not its first\n",
                  desc->displayPath, params.extentIndex + 1);
      DiskExtentParams_Clear(&params);
      return DISKLIBERR_INVALID_VALUE;
   }
   // A header without a largest extent size describes a disk in one file, so the loop then runs
   // once.
   uint64_t largest = params.maxExtentSectors != 0 ? params.maxExtentSectors : params.capacity;
   uint64_t remaining = params.capacity;
   std::string base = BaseName(desc->path);
   for (uint32_t i = 0; remaining > 0; i++) {
      // Exactly 10000 files are accepted; the test fires when sectors remain after them. It bounds
      // the loop when a header pairs a huge capacity with a tiny extent size.
      if (i == MAX_SPLIT_FILES) {
         Log_Message("DISKLIB-LEGACY: \"%s\": more than %u files\n", desc->displayPath,
                     MAX_SPLIT_FILES);
         DiskExtentParams_Clear(&params);
         return DISKLIBERR_INVALID_VALUE;
      }
      char *name = DiskLib_MakeNumberedFileName(base.c_str(), i);
      // Every file but the last is full: a capacity of 10000000 sectors with a largest extent of
      // 4192256 gives 4192256, 4192256 and 1615488.
      uint64_t n = std::min(remaining, largest);
      DiskDescriptor_AddExtent(desc, DISKDESC_EXTENT_SPARSE, DISKDESC_ACCESS_READ_WRITE, n,
                               ("\"" + std::string(name) + "\"").c_str());
      free(name);
      remaining -= n;
   }
   desc->createType = DISKLIB_KIND_LEGACY_SPLIT_SPARSE;
   desc->contentId = params.contentId;
   FillFromHeader(desc, params, true);
   DiskExtentParams_Clear(&params);
   return DISKLIBERR_SUCCESS;
}

// Collects the values in p first and touches no header until they are complete. A failure in the
// middle of the chain returns at once, and the headers before it keep their new values.
DiskLibError
LegacySparse_WriteInfo(DiskDescriptor *desc, DiskExtent *firstExtent)
{
   DiskExtentParams p;
   memset(&p, 0, sizeof p);
   p.extentCount = desc->extentCount;
   p.contentId = desc->contentId;
   // The result is ignored on purpose: a missing tools version is written as 0, while a missing
   // hardware version stops the writing.
   DbNumber(desc, DISKDB_KEY_TOOLS_VERSION, &p.toolsVersion);
   char *adapter = DiskDB_Get(desc->diskDb, DISKDB_KEY_ADAPTER);
   p.adapterType = adapter != nullptr ? DiskLibAdapterByName(adapter) : 0;
   free(adapter);
   bool complete = DbNumber(desc, DISKDB_KEY_HW_VERSION, &p.hwVersion);
   if (desc->parentFileName != nullptr) {
      p.hasParent = 1;
      p.parentContentId = desc->parentContentId;
      p.parentFileName = desc->parentFileName;   /* borrowed: not cleared below */
   } else {
      p.parentContentId = 0xFFFFFFFF;
      // A base needs its geometry too. For a disk with a parent the geometry is not asked for,
      // just as FillFromHeader does not store it.
      complete = complete && DbNumber(desc, DISKDB_KEY_CYLINDERS, &p.cylinders) &&
                 DbNumber(desc, DISKDB_KEY_HEADS, &p.heads) &&
                 DbNumber(desc, DISKDB_KEY_SECTORS, &p.sectorsPerTrack);
   }
   // Incomplete values are not an error for the caller: it gets success and a log line tells what
   // happened.
   if (!complete) {
      Log_Message("DISKLIB-LEGACY: \"%s\": no hardware version or geometry to write: the "
                  "headers stay as they are\n", desc->displayPath);
      return DISKLIBERR_SUCCESS;
   }
   for (DiskExtent *x = firstExtent; x != nullptr;) {
      // Relies on a DiskExtent beginning with its DiskObject, which gives access to the extent's
      // operations and its place in the chain.
      DiskObject *obj = reinterpret_cast<DiskObject *>(x);
      const DiskExtentOps *ops = static_cast<const DiskExtentOps *>(obj->ops);
      DiskLibError err = ops->SetParams != nullptr ? ops->SetParams(x, &p)
                                                   : DISKLIBERR_NOT_SUPPORTED;
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-LEGACY: \"%s\": writing a header failed: %s\n",
                     desc->displayPath, DiskLib_ErrorText(err));
         return err;
      }
      // The next extent is reached through the list node; an extent without a node, or the last
      // node, ends the loop.
      DiskExtentNode *node = static_cast<DiskExtentNode *>(obj->node);
      x = node != nullptr && node->next != nullptr ? node->next->extent : nullptr;
   }
   return DISKLIBERR_SUCCESS;
}

// The order of the tests decides, since the first match wins. Tests by path need no file contents,
// and 0 leaves the file unrecognised.
uint32_t
LegacyDisk_ProbeForeign(const char *path, AioMgrFile *file)
{
   if (DiskLibHasBlockTableCompanion(path)) {
      return DISKDESC_BUNDLE;
   }
   if (VhdExtent_Probe(file)) {
      return DISKDESC_VHD;
   }
   if (DiskLibIsFixedImage(file)) {
      return DISKDESC_FIXED_VHD;
   }
   if (DiskLibIsBlockTableImage(file)) {
      return DISKDESC_BLOCK_TABLE;
   }
   // The extension is tried after the contents, so a block-table image that carries it is still
   // reported as DISKDESC_BLOCK_TABLE and not as raw.
   if (DiskLibHasBlockTableExtension(path)) {
      return DISKDESC_BLOCK_TABLE_RAW;
   }
   return 0;
}

DiskLibError
LegacyDisk_OpenForeign(DiskDescriptor *desc, uint32_t flags)
{
   const ForeignKind *k = KindOf(desc->kind);
   if (k == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   DiskExtentParams params;
   memset(&params, 0, sizeof params);
   uint64_t size = 0;
   if (k->useHeader) {
      DiskLibError err = ReadHeader(desc, k->extentKind, flags, &params);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-LEGACY: \"%s\": the image's header: %s\n", desc->displayPath,
                     DiskLib_ErrorText(err));
         DiskExtentParams_Clear(&params);
         return err;
      }
      // The image becomes one extent, so the smaller size counts: a capacity of 1000 with a
      // largest extent of 600 gives 600, and a largest extent of 0 means no limit and gives 1000.
      size = params.maxExtentSectors != 0 && params.maxExtentSectors < params.capacity
                ? params.maxExtentSectors
                : params.capacity;
   } else {
      /* Nothing to ask: versions 1, the default adapter, no parent. */
      DiskExtentParams_InitForeign(&params, 0);
      params.hwVersion = 1;
      params.toolsVersion = 1;
   }
   desc->createType = k->createType;
   desc->contentId = 0;
   // Passing useHeader as withGeometry keeps a raw image from getting geometry entries, since no
   // header supplied them.
   FillFromHeader(desc, params, k->useHeader);
   DiskExtentParams_Clear(&params);
   // The name goes in without its directory, as in ReadHeader. For a raw image the tail makes it
   // "name" 0, the same form the plain files of a legacy description get, and size is still 0 in
   // that case.
   std::string arg = "\"" + BaseName(desc->path) + "\"" + k->tail;
   DiskDescriptor_AddExtent(desc, k->extentKind, k->access, size, arg.c_str());
   return DISKLIBERR_SUCCESS;
}
