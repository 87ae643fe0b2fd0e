/*
 * diskPlugin.cpp --
 *
 *    The plug-in registry, plug-in disks and the plug-in extent
 *    (disklib/diskPlugin.h).
 */
#include "disklib/diskPlugin.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInt.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platDynLib.h"
#include "sync/syncMutex.h"

namespace {

// Head of a list linked through DiskPlugin::next, newest plug-in first. The list is read and
// changed, and use counts are changed, with a PluginLock in scope. A lookup yields a binding that
// holds a use count, DiskPlugin_OpenDisk passes that binding to an extent, and closing the extent
// gives the count back.
DiskPlugin *registry;

// Scope guard for the plug-in lock. The destructor fetches the lock again through
// DiskLibPluginLock, so the lock must stay in place until the scope ends. Going on without it
// could let one thread walk the list while another relinks it, hence the panic.
struct PluginLock {
   PluginLock()
   {
      SyncMutex *m = DiskLibPluginLock();
      if (m == nullptr || !SyncMutex_Lock(m)) {
         Panic("DISKLIB-PLUGIN: cannot take the plug-in lock\n");
      }
   }
   ~PluginLock() { SyncMutex_Unlock(DiskLibPluginLock()); }
};

// Code 0 becomes success; another code keeps its low 32 bits under the kind DISKLIBERR_RUX. An
// open that answers 4 comes out as DiskLib_MakeError(DISKLIBERR_RUX, 4).
DiskLibError
PluginError(uint64_t code)
{
   return code == DISKPLUGIN_OK ? DISKLIBERR_SUCCESS
                                : DiskLib_MakeError(DISKLIBERR_RUX, (uint32_t)code);
}

// An unchecked cast, valid only for extents that DiskPlugin_OpenDisk allocated.
PluginExtent *
AsPlugin(DiskExtent *e)
{
   return reinterpret_cast<PluginExtent *>(e);
}

// A key that cannot be read as a number gives 0, which DiskLibWriteGeometryMetadata takes as "not
// given".
uint32_t
GetNumber(const DiskDB *db, const char *key)
{
   int32_t v = 0;
   return DiskDB_GetInt(db, key, &v) ? (uint32_t)v : 0;
}

}  // namespace

const char *
DiskLib_AdapterName(uint32_t code)
{
   return code == 1 ? "ide" : code == 3 ? "lsilogic" : "buslogic";
}

uint32_t
DiskLib_AdapterCode(const char *name)
{
   if (name != nullptr && strcmp(name, "ide") == 0) {
      return 1;
   }
   if (name != nullptr && strcmp(name, "lsilogic") == 0) {
      return 3;
   }
   return 2;
}

void
DiskPlugin_InitRegistry(void)
{
   /* The lock is the frame's; the list starts empty. */
   PluginLock lock;
   // This only drops the list and frees no record, so it belongs before the first registration.
   registry = nullptr;
}

void
DiskPlugin_ExitRegistry(void)
{
   // Each round unlinks one record under the lock and lets the lock go before the rest, so cleanup
   // runs without it. Once unlinked, a record can no longer be found by a lookup.
   for (;;) {
      DiskPlugin *p;
      {
         PluginLock lock;
         p = registry;
         if (p == nullptr) {
            return;
         }
         registry = p->next;
      }
      // A record in use leaves the list but keeps its memory: bindings still point to it, and
      // PluginExtent_Close calls through it later.
      if (p->useCount > 0) {
         Log_Message("DISKLIB-PLUGIN: \"%s\" is still in use; left loaded\n", p->name);
         continue;
      }
      // Must come before the library is freed, as the cleanup code may lie in that library.
      if (p->cleanup != nullptr) {
         p->cleanup();
      }
      // Plug-ins may share one library record. With a count of 2, the first plug-in lowers it to 1
      // and the second to 0, which frees handle and record. Registering does not raise the count,
      // so it must include this plug-in beforehand.
      if (p->library != nullptr && --p->library->count <= 0) {
         if (p->library->handle != nullptr) {
            PlatDynLib_Free(p->library->handle);
         }
         free(p->library);
      }
      free(p->name);
      free(p);
   }
}

// On success the record belongs to the registry and must come from malloc or calloc, because exit
// passes it to free. On failure it stays with the caller, unchanged.
bool
DiskPlugin_Register(DiskPlugin *plugin)
{
   PluginLock lock;
   for (DiskPlugin *p = registry; p != nullptr; p = p->next) {
      if (strcasecmp(p->name, plugin->name) == 0) {
         return false;
      }
   }
   // The copy replaces the caller's pointer, so a string literal will do as the name; exit frees
   // the copy.
   plugin->name = MEM_STRDUP_OR_DIE(plugin->name);
   plugin->useCount = 0;
   plugin->next = registry;
   registry = plugin;
   return true;
}

DiskPluginBinding *
DiskPlugin_Lookup(const char *path)
{
   const char *sep = path != nullptr ? strstr(path, "://") : nullptr;
   if (sep == nullptr) {
      return nullptr;
   }
   std::string scheme(path, sep - path);
   PluginLock lock;
   for (DiskPlugin *p = registry; p != nullptr; p = p->next) {
      if (strcasecmp(p->name, scheme.c_str()) == 0) {
         // Raised under the same lock that found the record, so an exit that unlinks it afterwards
         // sees the use.
         p->useCount++;
         DiskPluginBinding *b =
            static_cast<DiskPluginBinding *>(MEM_CALLOC_OR_DIE(1, sizeof *b));
         b->plugin = p;
         b->rest = MEM_STRDUP_OR_DIE(sep + 3);
         return b;
      }
   }
   return nullptr;
}

// Gives back the use count and the memory but does not close the disk; PluginExtent_Close does
// that first. NULL is accepted.
void
DiskPlugin_Release(DiskPluginBinding *binding)
{
   if (binding == nullptr) {
      return;
   }
   {
      PluginLock lock;
      binding->plugin->useCount--;
   }
   free(binding->rest);
   free(binding);
}

void
DiskLibWriteGeometryMetadata(const DiskPluginDisk *disk, DiskDB *db)
{
   uint32_t c = disk->cylinders, h = disk->heads, s = disk->sectors;
   // One zero among the three replaces all three. The capacity is in sectors, and the divisor 512
   // is 8 heads times 64 sectors: 1048576 sectors give 2048 cylinders.
   if (c == 0 || h == 0 || s == 0) {
      c = (uint32_t)(disk->capacity / 512);
      h = 8;
      s = 64;
   }
   uint32_t bc = disk->biosCylinders, bh = disk->biosHeads, bs = disk->biosSectors;
   // The BIOS values fall back, again as a set, to the geometry settled above.
   if (bc == 0 || bh == 0 || bs == 0) {
      bc = c;
      bh = h;
      bs = s;
   }
   DiskDB_SetFormatted(db, DISKDB_KEY_ADAPTER, "%s", DiskLib_AdapterName(disk->adapterType));
   DiskDB_SetFormatted(db, DISKDB_KEY_CYLINDERS, "%d", (int)c);
   DiskDB_SetFormatted(db, DISKDB_KEY_HEADS, "%d", (int)h);
   DiskDB_SetFormatted(db, DISKDB_KEY_SECTORS, "%d", (int)s);
   DiskDB_SetFormatted(db, DISKDB_KEY_BIOS_CYLINDERS, "%d", (int)bc);
   DiskDB_SetFormatted(db, DISKDB_KEY_BIOS_HEADS, "%d", (int)bh);
   DiskDB_SetFormatted(db, DISKDB_KEY_BIOS_SECTORS, "%d", (int)bs);
}

// The binding passes to the extent only on success. After a failed open it is still the caller's
// to release, and desc has not been touched.
DiskLibError
DiskPlugin_OpenDisk(DiskPluginBinding *binding, DiskDescriptor *desc, uint32_t openFlags,
                    DiskExtent **extent)
{
   *extent = nullptr;
   uint32_t flags = 0;
   // This test and the next are inverted: a missing bit in openFlags sets the plug-in's flag.
   // Opening with DISKLIB_OPEN_READ_ONLY alone therefore sends all three flags.
   if ((openFlags & DISKLIB_OPEN_BUFFERED) == 0) {
      flags |= DISKPLUGIN_OPEN_UNBUFFERED;
   }
   if ((openFlags & 0x2) == 0) {
      flags |= DISKPLUGIN_OPEN_BIT1;
   }
   if ((openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      flags |= DISKPLUGIN_OPEN_READ_ONLY;
   }
   DiskPlugin *p = binding->plugin;
   DiskLibError err = PluginError(p->open(binding->rest, flags, &binding->diskHandle,
                                          &binding->disk));
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-PLUGIN: \"%s\" cannot open \"%s\": %s\n", p->name, binding->rest,
                  DiskLib_ErrorText(err));
      return err;
   }
   const DiskPluginDisk &d = binding->disk;
   desc->createType = 24;
   desc->parentContentId = 0xFFFFFFFF;
   desc->contentId = d.contentId;
   DiskDescriptor_AddExtent(desc, 24,
                            (openFlags & DISKLIB_OPEN_READ_ONLY) != 0 ? DISKDESC_ACCESS_READ
                                                                       : DISKDESC_ACCESS_READ_WRITE,
                            d.capacity, binding->rest);
   // Version 0 means none, so the key is left out rather than written as 0.
   if (d.hwVersion != 0) {
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HW_VERSION, "%d", (int)d.hwVersion);
   }
   DiskLibWriteGeometryMetadata(&d, desc->diskDb);
   PluginExtent *e = reinterpret_cast<PluginExtent *>(DiskObject_Alloc(
      DISKOBJECT_EXTENT, &PluginExtent_Ops, sizeof(PluginExtent), sizeof(DiskExtentNode)));
   e->binding = binding;
   e->openFlags = openFlags;
   e->capacity = d.capacity;
   *extent = reinterpret_cast<DiskExtent *>(e);
   return DISKLIBERR_SUCCESS;
}

// Asks twice: first without a buffer to learn the size, then with one. A missing operation or key
// counts as success with a NULL value. The caller frees the text.
DiskLibError
DiskPlugin_GetMetadata(DiskExtent *extent, const char *key, char **value)
{
   *value = nullptr;
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   if (b->plugin->getMetadata == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   size_t needed = 0;
   uint64_t code = b->plugin->getMetadata(b->diskHandle, key, nullptr, 0, &needed);
   if (code == DISKPLUGIN_KEY_NOT_FOUND) {
      return DISKLIBERR_SUCCESS;
   }
   if (code != DISKPLUGIN_BUFFER_TOO_SMALL) {
      return DiskLib_MakeError(DISKLIBERR_RUX, (uint32_t)code);
   }
   // The extra zero byte ends the text even if the plug-in leaves the terminator out of its size.
   char *buffer = static_cast<char *>(MEM_CALLOC_OR_DIE(1, needed + 1));
   code = b->plugin->getMetadata(b->diskHandle, key, buffer, needed, &needed);
   if (code != DISKPLUGIN_OK) {
      free(buffer);
      return DiskLib_MakeError(DISKLIBERR_RUX, (uint32_t)code);
   }
   *value = buffer;
   return DISKLIBERR_SUCCESS;
}

// Unlike reading, writing without the operation is an error, with code 6.
DiskLibError
DiskPlugin_SetMetadata(DiskExtent *extent, const char *key, const char *value)
{
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   if (b->plugin->setMetadata == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_RUX, 6);
   }
   return PluginError(b->plugin->setMetadata(b->diskHandle, key, value));
}

// Sizes first and fetches second, as for metadata, but each failure gives NULL without a reason.
// The caller frees each text and the array.
char **
DiskPlugin_ListKeys(DiskExtent *extent)
{
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   if (b->plugin->listKeys == nullptr) {
      return nullptr;
   }
   size_t needed = 0;
   if (b->plugin->listKeys(b->diskHandle, nullptr, 0, &needed) != DISKPLUGIN_BUFFER_TOO_SMALL) {
      return nullptr;
   }
   // Two spare zero bytes end the last key and the sequence even if the plug-in omits both
   // terminators.
   std::vector<char> buffer(needed + 2, '\0');
   if (b->plugin->listKeys(b->diskHandle, buffer.data(), needed, &needed) != DISKPLUGIN_OK) {
      return nullptr;
   }
   std::vector<char *> keys;
   /* Texts each ended by a zero byte, the sequence by an empty text (and never past the buffer). */
   for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
      size_t n = strnlen(&buffer[at], buffer.size() - at);
      keys.push_back(MEM_STRNDUP_OR_DIE(&buffer[at], n));
      at += n + 1;
   }
   // The extra slot stays NULL from the zeroed allocation and marks the end.
   char **out = static_cast<char **>(MEM_CALLOC_OR_DIE(keys.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < keys.size(); i++) {
      out[i] = keys[i];
   }
   return out;
}

DiskLibError
DiskPlugin_SetGeometry(DiskExtent *extent, DiskDB *db)
{
   // db is both input and output. Whatever the plug-in answers, db is rewritten from the binding's
   // record at the end, so a refused geometry is replaced by the one still in force.
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (b->plugin->setGeometry != nullptr) {
      char *adapterName = DiskDB_Get(db, DISKDB_KEY_ADAPTER);
      uint32_t adapter = DiskLib_AdapterCode(adapterName);
      free(adapterName);
      uint32_t g[6] = {GetNumber(db, DISKDB_KEY_CYLINDERS),      GetNumber(db, DISKDB_KEY_HEADS),
                       GetNumber(db, DISKDB_KEY_SECTORS),        GetNumber(db, DISKDB_KEY_BIOS_CYLINDERS),
                       GetNumber(db, DISKDB_KEY_BIOS_HEADS),     GetNumber(db, DISKDB_KEY_BIOS_SECTORS)};
      err = PluginError(
         b->plugin->setGeometry(b->diskHandle, adapter, g[0], g[1], g[2], g[3], g[4], g[5]));
      // The record changes only once the plug-in has accepted. Zeros from missing keys are stored
      // as they are and completed when written back to db.
      if (DiskLib_IsSuccess(err)) {
         DiskPluginDisk &d = b->disk;
         d.adapterType = adapter;
         d.cylinders = g[0];
         d.heads = g[1];
         d.sectors = g[2];
         d.biosCylinders = g[3];
         d.biosHeads = g[4];
         d.biosSectors = g[5];
      }
   }
   DiskLibWriteGeometryMetadata(&b->disk, db);
   return err;
}

/* ---- The plug-in extent ---- */

DiskLibError
PluginExtent_Close(DiskExtent *extent)
{
   // The disk is closed while the binding still holds the plug-in, then the binding and the extent
   // go. Both are freed even when the close fails, so the extent must not be used again.
   PluginExtent *e = AsPlugin(extent);
   DiskPluginBinding *b = e->binding;
   DiskLibError err = PluginError(b->plugin->close(b->diskHandle));
   b->diskHandle = nullptr;
   DiskPlugin_Release(b);
   free(e);
   return err;
}

// Runs the whole transfer within the call, yet returns PENDING: the result travels through the
// completion.
DiskLibError
PluginExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                  DiskLibCompletion *completion)
{
   (void)chain;
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   uint64_t sector = piece->startSector;
   uint64_t code = DISKPLUGIN_OK;
   // Stops at the first failing entry, whose code then stands for the whole piece.
   for (uint32_t i = 0; i < piece->entryCount && code == DISKPLUGIN_OK; i++) {
      const AioMgrIovec &v = piece->entries[i];
      // Entry lengths must be multiples of 512. From sector 10, entries of 1024 and 512 bytes
      // become calls for (10, 2 sectors) and (12, 1 sector).
      code = b->plugin->readWrite(b->diskHandle, piece->isWrite != 0, sector, v.length / 512, 0,
                                  v.base);
      sector += v.length / 512;
   }
   // Reports the full byte count once, on failure too, so that the piece is accounted for.
   DiskLibIO_CompletePart(completion, piece->byteCount, PluginError(code));
   return DISKLIBERR_PENDING;
}

DiskLibError
PluginExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   PluginExtent *e = AsPlugin(extent);
   *info = DiskExtentInfo_New(e->binding->rest, e->capacity, e->capacity * 512, DISKEXTENT_PLUGIN);
   return DISKLIBERR_SUCCESS;
}

bool
PluginExtent_Poll(DiskExtent *extent)
{
   DiskPluginBinding *b = AsPlugin(extent)->binding;
   return b->plugin->poll != nullptr && b->plugin->poll(b->diskHandle);
}

// Operations not set here stay null from the empty initializer.
const DiskExtentOps PluginExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Close = PluginExtent_Close;
   ops.DoIO = PluginExtent_DoIO;
   ops.GetInfo = PluginExtent_GetInfo;
   ops.Poll = PluginExtent_Poll;
   return ops;
}();
