/*
 * diskBundle.h --
 *
 *    Disk bundles: a directory holding image files and an XML descriptor
 *    of fixed name (BLOCKTABLE_COMPANION_NAME) that gives the geometry,
 *    the snapshots with their parents, and the storages (ranges of the
 *    disk) with one image per snapshot each. A disk of a bundle is named
 *    by one of its image files; it opens as one extent per storage.
 *
 *    The XML parser is a shared library loaded at run time on first use
 *    ("libxml2.so.2"); eight entry points are resolved by name. Without
 *    the library or one of them, no bundle can be read.
 *
 *    Descriptor layout read (element names):
 *
 *       <*>                          the root, any name
 *         <Disk_Parameters>          Disk_size, Cylinders, Heads, Sectors, [Padding]
 *         <StorageData><Storage>     Start, End, Blocksize, Image*
 *             <Image>                GUID, Type, File, [Comment]
 *         <Snapshots><Shot>          GUID, ParentGUID
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disklib/diskLib.h"

struct Dictionary;
struct DiskDescriptor;
struct DiskExtent;

/* A snapshot without parent names this one as its parent. */
#define DISKBUNDLE_NO_PARENT "{00000000-0000-0000-0000-000000000000}"
/* The image type whose files are block-table images; others are flat. */
#define DISKBUNDLE_COMPRESSED "Compressed"

struct DiskBundleImage {
   std::string id;
   std::string type;
   std::string comment;     /* optional */
   std::string file;
};

struct DiskBundleStorage {
   uint64_t start;          /* sectors */
   uint64_t end;
   uint64_t blockSize;
   std::vector<DiskBundleImage> images;
};

struct DiskBundle {
   uint64_t size = 0;       /* the geometry's first number */
   uint32_t cylinders = 0;
   uint32_t heads = 0;
   uint32_t sectors = 0;
   bool hasOffset = false;
   uint64_t offset = 0;     /* the first storage's data offset (sectors) */
   Dictionary *snapshots = nullptr;   /* snapshot id -> parent id */
   std::vector<DiskBundleStorage> storages;   /* in the descriptor's order */
};

/* One entry of a disk's chain: its image in one storage. */
struct DiskBundleChainEntry {
   DiskBundleImage image;
   uint64_t start;
   uint64_t end;
   uint64_t blockSize;
};

/* Reads the descriptor at path into bundle; false (logged, bundle empty) on any failure. */
bool DiskBundle_Load(const char *path, DiskBundle *bundle);
/*
 * The images of the snapshot whose image has fileName (compared without
 * case), one per storage in order; false when a storage lacks one.
 */
bool DiskBundle_FindChain(const DiskBundle *bundle, const char *fileName,
                          std::vector<DiskBundleChainEntry> *chain);
/*
 * The image of the parent snapshot of id: *hasParent false for a
 * snapshot whose parent is DISKBUNDLE_NO_PARENT; false when id or its
 * parent is unknown.
 */
bool DiskBundle_FindParent(const DiskBundle *bundle, const std::string &id, bool *hasParent,
                           DiskBundleImage *parent);
void DiskBundle_Free(DiskBundle *bundle);

/* Container kind of a bundle disk. */
enum : uint32_t { DISKDESC_BUNDLE = 14 };

/*
 * Fills desc (of kind 14) from its bundle: the extents, create type 23,
 * versions 1, the default adapter and the parent or the geometry. Kind
 * 15 (logged) when the bundle cannot be read or does not name the disk.
 */
DiskLibError DiskBundle_OpenDisk(DiskDescriptor *desc);
/*
 * After a bundle disk's extents opened: a compressed image's first extent
 * takes the disk's extent count and its parent or geometry.
 */
DiskLibError DiskBundle_SetFirstHeader(DiskDescriptor *desc, DiskExtent *first);
/* Whether the XML parser library and its entry points are there. */
bool DiskBundle_ParserAvailable(void);
