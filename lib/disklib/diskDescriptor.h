/*
 * diskDescriptor.h --
 *
 *    The descriptor of a virtual disk: a short text naming the disk's
 *    extents in order, a few header values (format version, content
 *    identifiers, create type, parent hint, data key) and the disk
 *    database of free-form metadata. It lives in a text file of its own,
 *    in a text area inside an extent, or in an encrypted container.
 *
 *    States of a descriptor:
 *
 *       (none) --DiskDescriptor_Open--> probed (kind set; probe-only opens
 *                                       stop here)
 *       probed --opener of the kind--> open (text parsed, extents open,
 *                                       descriptor file held)
 *       open --header or database change--> dirty
 *       dirty --DiskDescriptor_Write--> open
 *       any --DiskDescriptor_Free--> (none)
 *
 *    Text grammar (one entry per line; "#" starts a comment line):
 *
 *       version=1
 *       encoding="UTF-8"
 *       contentId=0a1b2c3d              parentContentId=ffffffff
 *       native="no"                     createType="splitSparse"
 *       dataKeyId=1234                  dataKeySafe="..."
 *       parentFileNameHint="base.pqdk"
 *       RW 4192256 SPARSE "disk-s001.pqdk"
 *       changeTrackPath="disk-ctk.pqdk"  usageFile="disk.usage"
 *       ddb.adapterType = "ide"
 *
 *    Header keys match without case; database keys (after the "ddb."
 *    prefix) keep their case.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct DiskDB;
struct DiskExtent;
struct DiskKeyList;
struct DiskLibKey;
struct FileIODescriptor;
struct KeyLocatorState;
struct KeySafe;
struct KeySafeUserRing;

/* Container kinds (what a descriptor path is). */
enum : uint32_t {
   DISKDESC_TEXT = 0,
   DISKDESC_LEGACY_TEXT = 1,
   DISKDESC_LEGACY_SPARSE = 2,
   DISKDESC_NO_DESCRIPTOR = 6,
   DISKDESC_ENCRYPTED = 7,
   DISKDESC_DEVICE = 10,
   DISKDESC_SPECIAL = 16,
};

/* Extent kinds 0..16 (there is no 9); each selects an extent-type table. */
enum : uint32_t {
   DISKDESC_EXTENT_SPARSE = 0,
   DISKDESC_EXTENT_FLAT = 1,
   DISKDESC_EXTENT_ZERO = 2,
   DISKDESC_EXTENT_DEVICE = 3,
   DISKDESC_EXTENT_CLUSTER_SPARSE = 8,
   DISKDESC_EXTENT_CLUSTER_FLAT = 10,
   DISKDESC_EXTENT_CLUSTER_DEVICE = 11,   /* a raw device mapping: a file naming a device */
   DISKDESC_EXTENT_CLUSTER_RAW = 12,
   DISKDESC_EXTENT_READER = 16,
   DISKDESC_EXTENT_KINDS = 17,
};

/* Access of an extent. */
enum : uint32_t {
   DISKDESC_ACCESS_UNSET = 0,
   DISKDESC_ACCESS_NONE = 1,
   DISKDESC_ACCESS_READ = 2,
   DISKDESC_ACCESS_READ_WRITE = 3,
};

struct DiskDescriptorExtent {
   uint32_t kind;
   uint32_t access;
   uint64_t sectors;
   char *fileName;        /* the file argument as written (may be NULL) */
   size_t publicLength;   /* of fileName: what may be logged (a secret may follow) */
};

struct DiskDescriptor {
   char *path;
   int32_t encoding;      /* a StringEncoding; -2 not decided yet */
   bool encodingGiven;    /* the text carried the encoding entry */
   uint8_t *descriptorBytes;
   size_t descriptorBytesLength;
   char *displayPath;
   uint64_t descriptorOffset;
   uint64_t descriptorSize;
   uint32_t kind;
   FileIODescriptor *descriptorFile;
   AioMgrFile *ioFile;
   bool ioFileOpen;
   bool dirty;
   uint32_t version;
   uint32_t contentId;
   uint32_t parentContentId;  /* 0xFFFFFFFF: no parent */
   bool yesNoFlag;
   uint32_t keyId;
   KeySafe *keySafe;
   KeySafe *containerKeySafe;
   char *parentFileName;
   uint32_t createType;       /* a disk kind; DISKLIB_KIND_COUNT unknown */
   char *changeTrackFile;
   char *extraFile;
   DiskDB *diskDb;
   uint32_t extentCount;
   DiskDescriptorExtent *extents;
   DiskExtent *firstExtent;   /* the open extents (not owned); headers of kinds 2-5 go there */
};

/* Open flags this layer reads (with those of disklib/diskLibInt.h). */
enum : uint32_t {
   DISKDESC_OPEN_KEYLESS = 0x1,        /* no key needed; also: extents not logged */
   DISKDESC_OPEN_REMOTE_OK = 0x4,
   DISKDESC_OPEN_SKIP_MISSING = 0x400,
   DISKDESC_OPEN_PROBE_ONLY = 0x1000000,
};

/* The key material an open may use: the state that follows locators, the ring of keys. */
struct DiskDescriptorKeys {
   KeyLocatorState *state;
   const KeySafeUserRing *ring;
};

/* A new, empty descriptor for path (encoding -2, an empty database, no parent). */
DiskDescriptor *DiskDescriptor_New(const char *path);
void DiskDescriptor_Free(DiskDescriptor *desc);

/*
 * Probes the path and opens it by its kind. On success the caller owns
 * *desc and the chain of opened extents (*firstExtent; NULL for a
 * probe-only open); keys found in the descriptor's key safe are added to
 * keyList (when given) and the disk's data key is returned in *dataKey
 * (NULL when the disk is not encrypted). On failure nothing is left.
 */
DiskLibError DiskDescriptor_Open(const char *path, DiskDescriptor **desc, uint32_t flags,
                                 const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                                 DiskExtent **firstExtent, DiskLibKey **dataKey);
DiskLibError DiskDescriptor_Probe(DiskDescriptor *desc, uint32_t flags);
/*
 * Probes the path and reads its descriptor (extent list, header, database)
 * without opening any extent or asking for a key: for callers that only
 * look at what a disk names. The caller frees *desc.
 */
DiskLibError DiskDescriptor_Read(const char *path, uint32_t flags, DiskDescriptor **desc);
/* Writes a dirty descriptor back in its container's way; clears dirty. */
DiskLibError DiskDescriptor_Write(DiskDescriptor *desc);
DiskLibError DiskDescriptor_OpenExtents(DiskDescriptor *desc, uint32_t flags,
                                        DiskLibKey *dataKey, DiskExtent **firstExtent);
/* Closes a chain of extents that DiskDescriptor_Open or _OpenExtents returned. */
void DiskDescriptor_CloseExtents(DiskExtent *first);

/* Appends an extent entry (fileName copied; NULL for none). */
void DiskDescriptor_AddExtent(DiskDescriptor *desc, uint32_t kind, uint32_t access,
                              uint64_t sectors, const char *fileName);

/* ---- New descriptors ---- */

/* One extent of a new disk. */
struct DiskDescriptorNewExtent {
   uint32_t access;
   uint64_t sectors;
   uint32_t kind;
   const char *fileArgument;    /* the line's tail, as its type formats it */
};

struct DiskDescriptorCreateParams {
   const char *descriptorPath;      /* NULL: embedded in the first extent's file */
   const char *templatePath;        /* permissions of the new file */
   const char *firstExtentPath;     /* the first extent's file (embedded descriptors) */
   uint64_t embeddedOffset;         /* sectors: where the embedded area starts */
   uint64_t embeddedSectors;        /* sectors reserved for it; 0: none */
   uint32_t createType;
   uint32_t contentId;
   uint32_t parentContentId;
   const char *parentFileName;
   const char *encodingName;        /* NULL or invalid: the process default */
   bool encodingInHeader;
   uint32_t extentCount;
   const DiskDescriptorNewExtent *extents;
   const DiskDB *diskDb;            /* entries to store, or NULL */
};

/*
 * Writes the descriptor of a new disk. With a data key the disk's key
 * list (that key under a new identifier) goes into the header in a key
 * safe for keys->ring; with sealInContainer the text goes into an
 * encrypted container under a new key for keys->ring. A descriptor file
 * this call created is removed when a later step fails. The first extent
 * kinds 7, 13 and 14 carry no descriptor: nothing is written.
 */
DiskLibError DiskDescriptor_Create(const DiskDescriptorCreateParams *params,
                                   DiskLibKey *dataKey, const char *changeTrackFile,
                                   const char *extraFile, const DiskDescriptorKeys *keys,
                                   bool sealInContainer);

/* ---- The text ---- */

/*
 * A source of lines: stores the next line (without its end) and answers
 * 2 while lines remain, 1 at the end, 0 on a read error.
 */
typedef int (*DiskDescriptorLineFn)(void *context, std::string *line);

/*
 * Parses a text into desc (header, extents, database), then finishes it:
 * encoding conversion, default create type, the data key from the key
 * safe (with keys; added to keyList, the disk's key returned in dataKey).
 */
DiskLibError DiskDescriptor_ParseText(DiskDescriptorLineFn next, void *context,
                                      DiskDescriptor *desc, uint32_t flags,
                                      const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                                      DiskLibKey **dataKey);
/* ParseText over bytes in memory. */
DiskLibError DiskDescriptor_ParseBytes(const void *bytes, size_t length, DiskDescriptor *desc,
                                       uint32_t flags, const DiskDescriptorKeys *keys,
                                       DiskKeyList *keyList, DiskLibKey **dataKey);
/* The descriptor's text in its encoding. */
DiskLibError DiskDescriptor_FormatText(DiskDescriptor *desc, std::string *text);

/*
 * Writes a descriptor text. offset 0 with wholeFile: the file becomes the
 * text, through a temporary file beside it that is synced and renamed
 * over it (a crash leaves the old text or the new one). Otherwise the
 * text is written in place into a zero-filled area of reservedSize bytes
 * at offset. With create the file is created first (and removed again
 * when this call created it and the write failed).
 */
DiskLibError DiskDescriptor_WriteFile(const char *text, size_t length, const char *path,
                                      uint64_t offset, uint64_t reservedSize, bool wholeFile,
                                      bool create);

/* The longest descriptor text the writer accepts, plus one. */
enum : size_t { DISKDESC_MAX_TEXT = 8193, DISKDESC_MAX_LINE = 8192 };
/*
 * The most extents a descriptor may list: more than any writer puts in
 * (its text is at most DISKDESC_MAX_TEXT bytes); a file that lists more
 * is an invalid value.
 */
enum : uint32_t { DISKDESC_MAX_EXTENTS = 10000 };

/* ---- The encrypted container ---- */

enum : size_t { DISKDESC_CONTAINER_MAX = 0x1000000, DISKDESC_CONTAINER_HEADER = 24 };

struct DiskDescriptorContainer {
   char adapterType[17];
   uint32_t virtualHWVersion;
   uint32_t contentId;
   std::string keySafeText;
   std::string payload;
};

/* Reads a container; false when the bytes are none. */
bool DiskDescriptor_ParseContainer(const uint8_t *bytes, size_t length,
                                   DiskDescriptorContainer *container);
/* Builds the container's bytes; kind 32 when it would pass the largest size. */
DiskLibError DiskDescriptor_BuildContainer(const DiskDescriptorContainer *container,
                                           std::string *bytes);
/* Decrypts the container's text and parses it into desc, keeping its key safe. */
DiskLibError DiskDescriptor_OpenContainer(DiskDescriptor *desc, const uint8_t *bytes,
                                          size_t length, uint32_t flags,
                                          const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                                          DiskLibKey **dataKey);
/* The container bytes of desc's text under its kept key safe. */
DiskLibError DiskDescriptor_SealContainer(DiskDescriptor *desc, std::string *bytes);
