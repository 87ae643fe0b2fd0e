/*
 * diskPlugin.h --
 *
 *    Disks served by plug-ins: a path "scheme://rest" names a disk of the
 *    plug-in registered under the scheme (compared without case). A found
 *    plug-in opens the disk, answers its metadata and geometry, and serves
 *    its data through the plug-in extent below. The registry starts empty;
 *    while it is, every lookup finds nothing and callers treat the path as
 *    a file path.
 *
 *    The plug-in lock of the library frame guards the registry list and
 *    every use count.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskObject.h"

struct DiskDB;
struct DiskDescriptor;

/* Results of plug-in operations (the automation API's codes). */
enum : uint64_t {
   DISKPLUGIN_OK = 0,
   DISKPLUGIN_BUFFER_TOO_SMALL = 24,
   DISKPLUGIN_KEY_NOT_FOUND = 16052,
};

/* Flags a plug-in's open receives. */
enum : uint32_t {
   DISKPLUGIN_OPEN_UNBUFFERED = 0x1,
   DISKPLUGIN_OPEN_BIT1 = 0x2,
   DISKPLUGIN_OPEN_READ_ONLY = 0x4,
};

/* What a plug-in's open tells about the disk. */
struct DiskPluginDisk {
   uint64_t capacity;            /* sectors */
   uint32_t adapterType;         /* 1 ide, 2 buslogic, 3 lsilogic */
   uint32_t cylinders, heads, sectors;
   uint32_t biosCylinders, biosHeads, biosSectors;
   uint32_t contentId;
   uint16_t hwVersion;           /* 0: none */
};

/* A shared library reference: the library is freed when the count reaches 0. */
struct DiskPluginLibrary {
   int count;
   void *handle;
};

struct DiskPlugin {
   char *name;                   /* the scheme; owned by the registry */
   void (*cleanup)(void);
   uint64_t (*open)(const char *rest, uint32_t flags, void **disk, DiskPluginDisk *record);
   uint64_t (*close)(void *disk);
   uint64_t (*readWrite)(void *disk, bool isWrite, uint64_t startSector, uint64_t sectors,
                         uint32_t reserved, void *buffer);
   bool (*poll)(void *disk);     /* optional */
   uint64_t (*listKeys)(void *disk, char *buffer, size_t size, size_t *needed);
   uint64_t (*getMetadata)(void *disk, const char *key, char *buffer, size_t size,
                           size_t *needed);
   uint64_t (*setMetadata)(void *disk, const char *key, const char *value);
   uint64_t (*setGeometry)(void *disk, uint32_t adapter, uint32_t cylinders, uint32_t heads,
                           uint32_t sectors, uint32_t biosCylinders, uint32_t biosHeads,
                           uint32_t biosSectors);
   int useCount;
   DiskPluginLibrary *library;
   DiskPlugin *next;
   /*
    * Optional: the form of the path's rest to show in log lines. Asked
    * first without a buffer (answering 24 with *needed set, the
    * terminator included), then with one.
    */
   uint64_t (*displayPath)(const char *rest, char *buffer, size_t size, size_t *needed);
};

/* The result of a lookup. */
struct DiskPluginBinding {
   DiskPlugin *plugin;           /* its use count raised */
   char *rest;                   /* after "://" */
   DiskPluginDisk disk;          /* once opened */
   void *diskHandle;
};

/* The plug-in extent: the data path of a plug-in disk. */
struct PluginExtent {
   DiskObject header;
   DiskPluginBinding *binding;   /* owned: released at close */
   uint32_t openFlags;
   uint64_t capacity;
};

void DiskPlugin_InitRegistry(void);
/* Unloads every plug-in not in use (those in use are logged and left). */
void DiskPlugin_ExitRegistry(void);
/*
 * Adds a plug-in (the registry takes the record and copies name); false
 * when one of that name is registered.
 */
bool DiskPlugin_Register(DiskPlugin *plugin);

/* NULL when the path has no "://" or no plug-in has its scheme. */
DiskPluginBinding *DiskPlugin_Lookup(const char *path);
void DiskPlugin_Release(DiskPluginBinding *binding);

/*
 * Opens the binding's disk and fills desc as a descriptor would (create
 * type 24, no parent, one extent of type 24, the version, adapter and
 * geometry metadata); *extent is the plug-in extent, which takes the
 * binding. A plug-in error is kind 62.
 */
DiskLibError DiskPlugin_OpenDisk(DiskPluginBinding *binding, DiskDescriptor *desc,
                                 uint32_t openFlags, DiskExtent **extent);
/* *value: a new text or NULL (no operation, or the key is not there). */
DiskLibError DiskPlugin_GetMetadata(DiskExtent *extent, const char *key, char **value);
DiskLibError DiskPlugin_SetMetadata(DiskExtent *extent, const char *key, const char *value);
/* A new NULL-terminated array of new texts, or NULL. */
char **DiskPlugin_ListKeys(DiskExtent *extent);
DiskLibError DiskPlugin_SetGeometry(DiskExtent *extent, DiskDB *db);
/* "adapterType" and the six geometry keys from the record (geometry completed when absent). */
void DiskLibWriteGeometryMetadata(const DiskPluginDisk *disk, DiskDB *db);

DiskLibError PluginExtent_Close(DiskExtent *extent);
DiskLibError PluginExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                               DiskLibCompletion *completion);
DiskLibError PluginExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
bool PluginExtent_Poll(DiskExtent *extent);
extern const DiskExtentOps PluginExtent_Ops;

/* Metadata keys of the disk database. */
#define DISKDB_KEY_ADAPTER "adapterType"
#define DISKDB_KEY_HW_VERSION "virtualHWVersion"
#define DISKDB_KEY_TOOLS_VERSION "toolsVersion"
#define DISKDB_KEY_CYLINDERS "geometry.cylinders"
#define DISKDB_KEY_HEADS "geometry.heads"
#define DISKDB_KEY_SECTORS "geometry.sectors"
#define DISKDB_KEY_BIOS_CYLINDERS "geometry.biosCylinders"
#define DISKDB_KEY_BIOS_HEADS "geometry.biosHeads"
#define DISKDB_KEY_BIOS_SECTORS "geometry.biosSectors"
/* "ide" for 1, "lsilogic" for 3, "buslogic" for anything else. */
const char *DiskLib_AdapterName(uint32_t code);
/* 1 "ide", 3 "lsilogic", 2 "buslogic" and anything else or NULL. */
uint32_t DiskLib_AdapterCode(const char *name);
