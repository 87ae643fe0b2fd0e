/*
 * diskLibInfo.h --
 *
 *    The views of an open disk that move no data: its information record
 *    (capacity, kind, files of the chain, content identifiers,
 *    encryption, statistics) and writing parts of it back, the metadata
 *    keys of its descriptor, the two geometries kept in metadata, the
 *    adapter type, and the rules that derive file names, parent hints,
 *    display paths and new identifiers.
 */
#pragma once

#include <cstdint>
#include <string>

#include "disklib/diskLib.h"

struct DiskLibOpParams;

struct CryptoCipher;
struct DiskLibCreateParams;
struct PartitionList;

struct DiskLibInfo {
   uint64_t capacity;          /* sectors: link 0's */
   uint32_t kind;              /* the base link's disk kind */
   bool hasEncoding;
   uint32_t encoding;
   char *parentHint;           /* the base link's, or NULL */
   char **fileNames;           /* linkCount full descriptor paths, child first */
   uint32_t contentId;         /* link 0's; 0xFFFFFFFE not set yet */
   uint32_t parentContentId;   /* the base link's; 0xFFFFFFFF none */
   uint8_t baseFlag;
   uint32_t linkWord;
   uint32_t linkCount;
   uint64_t allocatedBytes;    /* link 0's extents */
   bool unwritten;
   PartitionList *partitions;  /* kind 10 when asked for, else NULL */
   char *deviceName;
   uint32_t openFlags;
   const CryptoCipher *cipher;
   uint32_t extentInfoA;
   uint32_t extentInfoB;
   uint32_t requestsCompleted;
   uint32_t spanningRequests;
   uint32_t fragmentedRequests;
   bool descriptorEncrypted;
   bool dataEncrypted;
   uint32_t compression;
};

struct DiskLibGeometryRecord {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/* Adapter types. */
enum : uint32_t {
   DISKLIB_ADAPTER_IDE = 1,
   DISKLIB_ADAPTER_BUSLOGIC = 2,
   DISKLIB_ADAPTER_LSILOGIC = 3,
   DISKLIB_ADAPTER_SAS = 4,
};

#define DISKLIB_THIN_FLAT_KEY "thinProvisioned"

DiskLibError DiskLib_GetInfo(DiskLibHandle *handle, DiskLibInfo **info);
/* Writes back the base's kind, hint and parent id, link 0's id and linkWord. */
DiskLibError DiskLib_SetInfo(DiskLibHandle *handle, const DiskLibInfo *info);
void DiskLib_FreeInfo(DiskLibInfo *info);
DiskLibError DiskLib_GetCipher(DiskLibHandle *handle, const CryptoCipher **cipher);
DiskLibError DiskLib_GetCompression(DiskLibHandle *handle, uint32_t *compression);

/* Strict about incomplete chains but for "deletable" and the long content id. */
DiskLibError DiskLib_GetMetadata(DiskLibHandle *handle, const char *key, char **value);
DiskLibError DiskLib_SetMetadata(DiskLibHandle *handle, const char *key, const char *value);
DiskLibError DiskLib_GetMetadataInt(const char *key, DiskLibHandle *handle, int32_t *value,
                                    int32_t defaultValue);
bool DiskLib_IsThinFlat(DiskLibHandle *handle);
/* Every key but the thin-flat marker and "uuid". */
DiskLibError DiskLib_CopyMetadata(DiskLibHandle *source, DiskLibHandle *destination);

DiskLibError DiskLib_GetGeometry(DiskLibHandle *handle, DiskLibGeometryRecord *geometry,
                                 bool bios);
DiskLibError DiskLib_SetGeometry(bool bios, const DiskLibGeometryRecord *geometry,
                                 DiskLibHandle *handle);
DiskLibError DiskLib_SetGeometryForCapacity(DiskLibHandle *handle, uint64_t capacity,
                                            uint32_t adapter, bool keepComputed);
/*
 * The geometry of the older disk form: 16 heads and 63 sectors for IDE;
 * every other adapter as SCSI. *size: the capacity rounded down to whole
 * cylinders. False when no cylinder fits.
 */
bool DiskLib_LegacyGeometry(uint32_t adapter, uint64_t capacity, uint64_t *size,
                            DiskLibGeometryRecord *geometry);

DiskLibError DiskLib_GetAdapterType(DiskLibHandle *handle, uint32_t *adapter);
uint32_t DiskLibAdapterByName(const char *text);
/* Owned; an id outside 1..4 stops the process. */
char *DiskLibAdapterName(uint32_t adapter);

/* The directory of a path ("." without one, "/" for the root) and its last component. */
std::string DiskLibDirectoryOf(const std::string &path);
std::string DiskLibBaseNameOf(const std::string &path);
/*
 * A file name derived from a descriptor's, as given: the base, "-", the
 * suffix, index + 1 in three digits (index >= 0) and the extension (from
 * the last "." of the file-name part).
 */
std::string DiskLibDerivedName(const std::string &path, int32_t index, const char *suffix);

/* How DiskLib_GetCreateParams describes a disk to create. */
enum : uint32_t {
   DISKLIB_CREATE_PARAMS_SAME = 1,     /* the disk's own kind and adapter */
   DISKLIB_CREATE_PARAMS_CHOSEN = 2,   /* the caller's kind, adapter and allocation type */
   DISKLIB_CREATE_PARAMS_CHILD = 3,    /* DiskLib_GetChildCreateParams */
};

/*
 * A creation record for a disk like the open one (its capacity) at path,
 * which the record points at (the caller keeps it alive), with the
 * caller's operation parameters (opParams, NULL for none; not copied).
 * Allocation types 0..5, 1 being thin. Kind 1 for a mode outside 1..3, a
 * value out of range, or a kind that cannot be made this way.
 */
DiskLibError DiskLib_GetCreateParams(DiskLibHandle *handle, uint32_t mode, const char *path,
                                     uint32_t adapter, uint32_t kind, uint32_t allocationType,
                                     DiskLibOpParams *opParams, DiskLibCreateParams *params);
/*
 * A creation record for a child of the open disk at path: a monolithic
 * sparse child when the disk is monolithic and path's volume takes the
 * largest such file, an older-form child of an older-form disk, else a
 * split sparse child; grain size redoGrainSize.
 */
DiskLibError DiskLib_GetChildCreateParams(DiskLibHandle *handle, const char *path,
                                          DiskLibCreateParams *params);

/* File names (all owned). */
char *DiskLib_MakeNumberedFileName(const char *path, uint32_t index);
/* DiskLibDerivedName of the full path (index -1: no number). */
char *DiskLib_MakeDerivedFileName(const char *path, int32_t index, const char *suffix);
char *DiskLib_MakeExtentFileName(uint32_t kind, const char *path, uint32_t index);
/* A path for log lines: no password, remote queries cut. */
char *DiskLib_GetDisplayPath(const char *path);
/* The hint a child's descriptor keeps of its parent. */
DiskLibError DiskLibMakeParentHint(const char *childPath, const char *parentPath, char **hint);
/* A new identifier text of 47 characters with the library's prefix. */
char *DiskLib_NewUuidText(void);
