/*
 * diskLibInfo.cpp --
 *
 *    Disk information, metadata, geometry and file names
 *    (disklib/diskLibInfo.h), over the chain's information and metadata
 *    operations.
 */
#include "disklib/diskLibInfo.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibPartition.h"
#include "disklib/diskPlugin.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/diskGeometry.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "uuid/uuid.h"

namespace {

const char *const adapterNames[4] = {"ide", "buslogic", "lsilogic", "lsisas"};
const char *const geometryKeys[2][3] = {
   {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
   {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
};
const char UUID_PREFIX[] = "60 00 c2 9a ";

bool
Started(void)
{
   return DiskLibZeroBuffer() != nullptr;
}

const DiskChainOps *
ChainOps(DiskChain *chain)
{
   return static_cast<const DiskChainOps *>(chain->header.ops);
}

/* The chain of an open handle; kind 2 or 1 (logged by the caller) otherwise. */
DiskLibError
ChainOfHandle(DiskLibHandle *handle, DiskChain **chain)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   *chain = DiskLib_ChainOf(handle);
   return *chain != nullptr ? DISKLIBERR_SUCCESS : DISKLIBERR_FAILED;
}

/* The full path of a local file; a URL (a streamed disk's) is kept as it stands. */
char *
FullPathOr(const char *path)
{
   if (path != nullptr && (strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0)) {
      return MEM_STRDUP_OR_DIE(path);
   }
   char *full = File_FullPath(path);
   return full != nullptr ? full : MEM_STRDUP_OR_DIE(path);
}

}  // namespace

namespace {

/*
 * The information record; withPartitions reads a partitioned-device
 * disk's drive partitions into it (the device name is then the list's).
 */
DiskLibError
GetInfo(DiskLibHandle *handle, bool withPartitions, DiskLibInfo **out)
{
   *out = nullptr;
   DiskChain *chain = nullptr;
   DiskLibError err = ChainOfHandle(handle, &chain);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskChainInfo *ci = nullptr;
   err = ChainOps(chain)->GetInfo(chain, &ci);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: no disk information: %s\n", DiskLib_ErrorText(err));
      return err;
   }
   const DiskLinkInfo *top = ci->links[0];
   const DiskLinkInfo *base = ci->links[ci->linkCount - 1];
   DiskLibInfo *info = static_cast<DiskLibInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *info));
   info->capacity = top->capacity;
   info->kind = base->kind;
   info->hasEncoding = top->encodingFlag != 0;
   info->encoding = top->encoding;
   info->parentHint = base->parentHint != nullptr ? MEM_STRDUP_OR_DIE(base->parentHint) : nullptr;
   info->linkCount = ci->linkCount;
   info->fileNames = static_cast<char **>(MEM_CALLOC_OR_DIE(ci->linkCount + 1, sizeof(char *)));
   for (uint32_t i = 0; i < ci->linkCount; i++) {
      info->fileNames[i] = FullPathOr(ci->links[i]->descriptorPath);
   }
   info->contentId = top->contentId;
   info->parentContentId = base->parentContentId;
   info->baseFlag = (uint8_t)base->word60;
   info->linkWord = top->word64;
   for (uint32_t i = 0; i < top->extentCount; i++) {
      info->allocatedBytes += top->extents[i]->bytes;
   }
   info->unwritten = top->contentId == top->parentContentId || top->contentId == 0xFFFFFFFEu;
   uint32_t kind = info->kind;
   if ((kind == 6 || kind == 9 || kind == 19 || kind == DISKLIB_KIND_PARTITIONED_DEVICE) &&
       base->extentCount > 0 && base->extents[0]->fileName != nullptr) {
      info->deviceName = MEM_STRDUP_OR_DIE(base->extents[0]->fileName);
   }
   info->openFlags = DiskLib_ChainOf(handle)->openFlags;
   info->cipher = top->keys != nullptr ? DiskLibKey_GetCipher(top->keys) : nullptr;
   info->extentInfoA = 0;
   info->extentInfoB = 0xFFFFFFFFu;
   DiskLib_GetCounters(handle, &info->requestsCompleted, &info->fragmentedRequests,
                       &info->spanningRequests);
   info->descriptorEncrypted = top->descriptorEncrypted;
   info->dataEncrypted = top->dataEncrypted;
   info->compression = top->extentCount > 0 ? top->extents[0]->compression : 0;
   ChainOps(chain)->FreeInfo(ci);
   if (withPartitions && kind == DISKLIB_KIND_PARTITIONED_DEVICE) {
      DiskLink *baseLink = DiskChain_NodeAt(chain, info->linkCount - 1)->link;
      err = PartitionedDisk_ReadPartitions(baseLink, &info->partitions);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB: the partitions of the disk: %s\n", DiskLib_ErrorText(err));
         DiskLib_FreeInfo(info);
         return err;
      }
      free(info->deviceName);
      info->deviceName = MEM_STRDUP_OR_DIE(info->partitions->devicePath);
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
DiskLib_GetInfo(DiskLibHandle *handle, DiskLibInfo **out)
{
   return GetInfo(handle, true, out);
}

DiskLibError
DiskLib_SetInfo(DiskLibHandle *handle, const DiskLibInfo *info)
{
   DiskChain *chain = nullptr;
   DiskLibError err = ChainOfHandle(handle, &chain);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskChainInfo *ci = nullptr;
   err = ChainOps(chain)->GetInfo(chain, &ci);
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *top = ci->links[0];
      DiskLinkInfo *base = ci->links[ci->linkCount - 1];
      base->kind = info->kind;
      free(base->parentHint);
      base->parentHint = info->parentHint != nullptr ? MEM_STRDUP_OR_DIE(info->parentHint) : nullptr;
      base->parentContentId = info->parentContentId;
      top->contentId = info->contentId;
      top->word64 = info->linkWord;
      err = ChainOps(chain)->SetInfo(chain, ci);
      ChainOps(chain)->FreeInfo(ci);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: disk information not written: %s\n", DiskLib_ErrorText(err));
   }
   return err;
}

void
DiskLib_FreeInfo(DiskLibInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->linkCount; i++) {
      free(info->fileNames[i]);
   }
   free(info->fileNames);
   free(info->parentHint);
   free(info->deviceName);
   PartitionList_Free(info->partitions);
   free(info);
}

DiskLibError
DiskLib_GetCipher(DiskLibHandle *handle, const CryptoCipher **cipher)
{
   DiskLibInfo *info = nullptr;
   DiskLibError err = GetInfo(handle, false, &info);
   *cipher = info != nullptr ? info->cipher : nullptr;
   DiskLib_FreeInfo(info);
   return err;
}

DiskLibError
DiskLib_GetCompression(DiskLibHandle *handle, uint32_t *compression)
{
   DiskLibInfo *info = nullptr;
   DiskLibError err = GetInfo(handle, false, &info);
   *compression = info != nullptr ? info->compression : 0;
   DiskLib_FreeInfo(info);
   return err;
}

DiskLibError
DiskLib_GetMetadata(DiskLibHandle *handle, const char *key, char **value)
{
   *value = nullptr;
   DiskChain *chain = nullptr;
   DiskLibError err = ChainOfHandle(handle, &chain);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (key == nullptr) {
      Log_Message("DISKLIB: a metadata read without a key\n");
      return DISKLIBERR_FAILED;
   }
   return ChainOps(chain)->GetMetadata(chain, key, value, true);
}

DiskLibError
DiskLib_SetMetadata(DiskLibHandle *handle, const char *key, const char *value)
{
   DiskChain *chain = nullptr;
   DiskLibError err = ChainOfHandle(handle, &chain);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (key == nullptr || value == nullptr) {
      Log_Message("DISKLIB: a metadata write without a key or value\n");
      return DISKLIBERR_FAILED;
   }
   return ChainOps(chain)->SetMetadata(chain, key, value, true);
}

DiskLibError
DiskLib_GetMetadataInt(const char *key, DiskLibHandle *handle, int32_t *value,
                       int32_t defaultValue)
{
   char *text = nullptr;
   DiskLibError err = DiskLib_GetMetadata(handle, key, &text);
   *value = defaultValue;
   if (DiskLib_IsSuccess(err) && text != nullptr) {
      char *end = nullptr;
      long v = strtol(text, &end, 10);
      if (end != text && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX) {
         *value = (int32_t)v;
      } else {
         Log_Message("DISKLIB: metadata \"%s\" is not a number\n", key);
         err = DISKLIBERR_INVALID_VALUE;
      }
   }
   free(text);
   return err;
}

bool
DiskLib_IsThinFlat(DiskLibHandle *handle)
{
   int32_t v = 0;
   return DiskLib_IsSuccess(DiskLib_GetMetadataInt(DISKLIB_THIN_FLAT_KEY, handle, &v, 0)) &&
          v == 1;
}

DiskLibError
DiskLib_CopyMetadata(DiskLibHandle *source, DiskLibHandle *destination)
{
   char **keys = DiskLib_GetMetadataKeys(source);
   if (keys == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (char **k = keys; *k != nullptr; k++) {
      if (DiskLib_IsSuccess(err) && strcmp(*k, DISKLIB_THIN_FLAT_KEY) != 0 &&
          strcmp(*k, "uuid") != 0) {
         char *value = nullptr;
         err = DiskLib_GetMetadata(source, *k, &value);
         if (DiskLib_IsSuccess(err) && value != nullptr) {
            err = DiskLib_SetMetadata(destination, *k, value);
         }
         free(value);
      }
      free(*k);
   }
   free(keys);
   return err;
}

DiskLibError
DiskLib_GetGeometry(DiskLibHandle *handle, DiskLibGeometryRecord *g, bool bios)
{
   int32_t v[3] = {0, 0, 0};
   for (int i = 0; i < 3; i++) {
      DiskLibError err = DiskLib_GetMetadataInt(geometryKeys[bios][i], handle, &v[i], 0);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   g->cylinders = (uint32_t)v[0];
   g->heads = (uint32_t)v[1];
   g->sectors = (uint32_t)v[2];
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_SetGeometry(bool bios, const DiskLibGeometryRecord *g, DiskLibHandle *handle)
{
   const uint32_t v[3] = {g->cylinders, g->heads, g->sectors};
   for (int i = 0; i < 3; i++) {
      char text[16];
      snprintf(text, sizeof text, "%u", v[i]);
      DiskLibError err = DiskLib_SetMetadata(handle, geometryKeys[bios][i], text);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_SetGeometryForCapacity(DiskLibHandle *handle, uint64_t capacity, uint32_t adapter,
                               bool keepComputed)
{
   DiskLibGeometryRecord g = {};
   if (!keepComputed && DiskLib_IsSuccess(DiskLib_GetGeometry(handle, &g, false)) &&
       g.heads != 0 && g.sectors != 0) {
      uint64_t cylinders = capacity / g.heads / g.sectors;
      g.cylinders = cylinders > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)cylinders;
      return DiskLib_SetGeometry(false, &g, handle);
   }
   DiskGeometry computed;
   if (!DiskGeometry_Compute((int)adapter, capacity, false, &computed)) {
      Log_Message("DISKLIB: no geometry for %" PRIu64 " sectors\n", capacity);
      return DISKLIBERR_FAILED;
   }
   g = {computed.cylinders, computed.heads, computed.sectors};
   return DiskLib_SetGeometry(false, &g, handle);
}

bool
DiskLib_LegacyGeometry(uint32_t adapter, uint64_t capacity, uint64_t *size,
                       DiskLibGeometryRecord *g)
{
   uint64_t cylinders;
   if (adapter == DISKLIB_ADAPTER_IDE) {
      g->heads = 16;
      g->sectors = 63;
      cylinders = capacity > 16383ull * 16 * 63 ? 16383 : capacity / 1008;
   } else {
      /* Every other adapter (buslogic, lsilogic, the fourth) is a SCSI one. */
      g->heads = 64;
      g->sectors = 32;
      cylinders = capacity / 2048;
      if (cylinders > 1023) {
         g->heads = 128;
         cylinders = capacity / 4096;
      }
      if (cylinders > 1023) {
         g->heads = 255;
         g->sectors = 63;
         cylinders = capacity / 255 / 63;
      }
   }
   g->cylinders = cylinders > 0xFFFFFFFF ? 0xFFFFFFFF : (uint32_t)cylinders;
   *size = adapter == DISKLIB_ADAPTER_IDE && cylinders == 16383
              ? capacity
              : (uint64_t)g->cylinders * g->heads * g->sectors;
   return g->cylinders != 0;
}

DiskLibError
DiskLib_GetAdapterType(DiskLibHandle *handle, uint32_t *adapter)
{
   *adapter = 0;
   char *text = nullptr;
   DiskLibError err = DiskLib_GetMetadata(handle, "adapterType", &text);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *adapter = text != nullptr ? DiskLibAdapterByName(text) : 0;
   free(text);
   return *adapter == 0 ? DISKLIBERR_FAILED : DISKLIBERR_SUCCESS;
}

uint32_t
DiskLibAdapterByName(const char *text)
{
   for (uint32_t i = 0; i < 4; i++) {
      if (text != nullptr && strcasecmp(text, adapterNames[i]) == 0) {
         return i + 1;
      }
   }
   return 0;
}

char *
DiskLibAdapterName(uint32_t adapter)
{
   if (adapter < 1 || adapter > 4) {
      Panic("DISKLIB: adapter type %u\n", adapter);
   }
   return MEM_STRDUP_OR_DIE(adapterNames[adapter - 1]);
}

DiskLibError
DiskLib_GetChildCreateParams(DiskLibHandle *handle, const char *path,
                             DiskLibCreateParams *params)
{
   DiskLibInfo *info = nullptr;
   DiskLibError err = GetInfo(handle, false, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *params = {};
   params->path = path;
   params->capacity = info->capacity;
   if (DiskLibKind_IsLegacy(info->kind)) {
      params->kind = DISKLIB_KIND_LEGACY_SPLIT_SPARSE;
   } else {
      uint64_t grain = DiskLib_Options()->redoGrainSize;
      bool fits = false;
      if (DiskLibKind_IsMonolithic(info->kind) && grain != 0) {
         /* The largest monolithic sparse child: all data plus 8 sectors per grain table. */
         uint64_t tables = (info->capacity + 512 * grain - 1) / (512 * grain);
         fits = File_SupportsFileSize(path, (info->capacity + 8 * tables) * 512);
      }
      params->kind = fits ? DISKLIB_KIND_MONOLITHIC_SPARSE : DISKLIB_KIND_SPLIT_SPARSE;
      params->grainSize = grain;
   }
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_GetCreateParams(DiskLibHandle *handle, uint32_t mode, const char *path, uint32_t adapter,
                        uint32_t kind, uint32_t allocationType, DiskLibOpParams *opParams,
                        DiskLibCreateParams *params)
{
   if (mode == DISKLIB_CREATE_PARAMS_CHILD) {
      return DiskLib_GetChildCreateParams(handle, path, params);
   }
   if (mode != DISKLIB_CREATE_PARAMS_SAME && mode != DISKLIB_CREATE_PARAMS_CHOSEN) {
      Log_Message("DISKLIB: creation parameters of mode %u\n", mode);
      return DISKLIBERR_FAILED;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = GetInfo(handle, false, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *params = {};
   uint32_t allocation = 0;
   if (mode == DISKLIB_CREATE_PARAMS_SAME) {
      params->kind = info->kind;
      if (!DiskLib_IsSuccess(DiskLib_GetAdapterType(handle, &params->adapter))) {
         Log_Message("DISKLIB: the disk has no adapter type\n");
         params->adapter = 0;
      }
      /* The extents' allocation (their third word; none is 0xFFFFFFFF). */
      static const uint32_t fromExtent[4] = {2, 3, 1, 1};
      allocation = params->kind == DISKLIB_KIND_MONOLITHIC_FLAT ? 1
                   : info->extentInfoB < 4                      ? fromExtent[info->extentInfoB]
                                                                : 0;
   } else if (kind < 1 || kind > 24 || adapter < 1 || adapter > 4 || allocationType > 5) {
      Log_Message("DISKLIB: creation parameters of kind %u, adapter %u, allocation %u refused\n",
                  kind, adapter, allocationType);
      err = DISKLIBERR_FAILED;
   } else {
      params->kind = kind;
      params->adapter = adapter;
      allocation = allocationType;
   }
   if (DiskLib_IsSuccess(err)) {
      params->path = path;
      params->capacity = info->capacity;
      params->opParams = opParams;
      switch (params->kind) {
      case 2: case 7: case 22:
         params->grainSize = 128;
         break;
      case 3: case 11: case 12: case 16: case 17: case 18: case 19:
         params->thin = allocation == 1;
         break;
      case 4: case 8:
         break;
      default:
         /* Kinds made from other records (custom, devices, ...): a caller's value, not a fault. */
         Log_Message("DISKLIB: no creation parameters for kind %u\n", params->kind);
         err = DISKLIBERR_FAILED;
         break;
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      *params = {};
   }
   DiskLib_FreeInfo(info);
   return err;
}

/* Splits the file-name part of path at its last "." (keepRedo: ".REDO" stays in the extension). */
static void
SplitExtension(const std::string &path, bool keepRedo, std::string *base, std::string *ext)
{
   size_t slash = path.rfind('/');
   size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
   size_t dot = path.rfind('.');
   if (dot == std::string::npos || dot < nameAt) {
      *base = path;
      ext->clear();
      return;
   }
   if (keepRedo && path.compare(dot, std::string::npos, ".REDO") == 0 && dot > nameAt) {
      size_t earlier = path.rfind('.', dot - 1);
      if (earlier != std::string::npos && earlier >= nameAt) {
         dot = earlier;
      }
   }
   *base = path.substr(0, dot);
   *ext = path.substr(dot);
}

char *
DiskLib_MakeNumberedFileName(const char *path, uint32_t index)
{
   if (index == 0) {
      return MEM_STRDUP_OR_DIE(path);
   }
   std::string base, ext;
   SplitExtension(path, true, &base, &ext);
   std::string out = base + "-" + std::to_string(index + 1) + ext;
   return MEM_STRDUP_OR_DIE(out.c_str());
}

std::string
DiskLibDirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string
DiskLibBaseNameOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string
DiskLibDerivedName(const std::string &path, int32_t index, const char *suffix)
{
   std::string base, ext;
   SplitExtension(path, false, &base, &ext);
   char number[16] = "";
   if (index >= 0) {
      snprintf(number, sizeof number, "%03d", index + 1);
   }
   return base + "-" + suffix + number + ext;
}

char *
DiskLib_MakeDerivedFileName(const char *path, int32_t index, const char *suffix)
{
   char *full = FullPathOr(path);
   std::string out = DiskLibDerivedName(full, index, suffix);
   free(full);
   return MEM_STRDUP_OR_DIE(out.c_str());
}

char *
DiskLib_MakeExtentFileName(uint32_t kind, const char *path, uint32_t index)
{
   switch (kind) {
   case 11: return DiskLib_MakeDerivedFileName(path, (int32_t)index, "flat");
   case 12: return DiskLib_MakeDerivedFileName(path, (int32_t)index, "sparse");
   case 16: return DiskLib_MakeDerivedFileName(path, -1, "device");
   case 17: return DiskLib_MakeDerivedFileName(path, -1, "rawdevice");
   case 18: return DiskLib_MakeDerivedFileName(path, -1, "suffixed");
   default: Panic("DISKLIB: no extent file names for kind %u\n", kind);
   }
}

namespace {

/* The plug-in's form of the rest of its path, or "???" when it gives none. */
std::string
PluginDisplayForm(const DiskPluginBinding *binding)
{
   const DiskPlugin *plugin = binding->plugin;
   size_t needed = 0;
   if (plugin->displayPath(binding->rest, nullptr, 0, &needed) != DISKPLUGIN_BUFFER_TOO_SMALL ||
       needed == 0) {
      return "???";
   }
   std::vector<char> text(needed + 1, '\0');
   if (plugin->displayPath(binding->rest, text.data(), needed, &needed) != DISKPLUGIN_OK) {
      return "???";
   }
   return text.data();
}

/* Cuts a remote path with user information at its query and its inner path. */
void
CutRemotePath(std::string *p)
{
   bool remote = p->compare(0, 7, "http://") == 0 || p->compare(0, 8, "https://") == 0;
   size_t at = p->find('@');
   size_t hostColon = at == std::string::npos ? std::string::npos : p->find(':', at);
   if (!remote || hostColon == std::string::npos) {
      return;
   }
   size_t q = p->find('?');
   if (q != std::string::npos) {
      p->erase(q);
   }
   size_t bang = p->find('!', hostColon);
   if (bang != std::string::npos) {
      p->erase(bang);
   }
}

/* Leaves out the password of a "scheme://user:password@host" path. */
void
DropPassword(std::string *p)
{
   size_t scheme = p->find("://");
   if (scheme == std::string::npos) {
      return;
   }
   size_t authority = scheme + 3;
   size_t at = p->find('@', authority);
   size_t slash = p->find('/', authority);
   if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
      return;
   }
   size_t colon = p->find(':', authority);
   if (colon != std::string::npos && colon < at) {
      p->erase(colon, at - colon);
   }
}

}  // namespace

char *
DiskLib_GetDisplayPath(const char *path)
{
   std::string p = path != nullptr ? path : "";
   /* The registry exists only while the library is started. */
   DiskPluginBinding *binding = path != nullptr && Started() ? DiskPlugin_Lookup(path) : nullptr;
   if (binding != nullptr) {
      if (binding->plugin->displayPath != nullptr) {
         p = p.substr(0, p.find("://") + 3) + PluginDisplayForm(binding);
      }
      DiskPlugin_Release(binding);
   } else {
      CutRemotePath(&p);
   }
   DropPassword(&p);
   return MEM_STRDUP_OR_DIE(p.c_str());
}

DiskLibError
DiskLibMakeParentHint(const char *childPath, const char *parentPath, char **hint)
{
   *hint = nullptr;
   if (strncmp(parentPath, "http://", 7) == 0) {
      *hint = MEM_STRDUP_OR_DIE(parentPath);
      return DISKLIBERR_SUCCESS;
   }
   char *child = File_FullPath(childPath);
   char *parent = File_FullPath(parentPath);
   if (child == nullptr || parent == nullptr) {
      free(child);
      free(parent);
      return DISKLIBERR_FAILED;
   }
   bool beside = DiskLibDirectoryOf(child) == DiskLibDirectoryOf(parent);
   *hint = MEM_STRDUP_OR_DIE(beside ? DiskLibBaseNameOf(parent).c_str() : parent);
   free(child);
   free(parent);
   return DISKLIBERR_SUCCESS;
}

char *
DiskLib_NewUuidText(void)
{
   char *text = UUID_CreateRandom();
   if (text == nullptr || strlen(text) != 47) {
      Panic("DISKLIB: a new identifier of the wrong form\n");
   }
   memcpy(text, UUID_PREFIX, sizeof UUID_PREFIX - 1);
   return text;
}
