/*
 * diskLibInt.h --
 *
 *    Inside the disk library: the open-disk list, the shared zero region,
 *    the library mutexes, and the small file helpers that the public
 *    operations, the chain and link layers and the extent back ends share
 *    (file access from open flags, new files under the permission rule,
 *    space needed per volume, progress of long copies, the choice of I/O
 *    manager for an extent file, synchronous reads, the VHD footer's byte
 *    order).
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct SyncMutex;

/* Open flags of the disk library that these helpers read. */
enum : uint32_t {
   DISKLIB_OPEN_INFO_ONLY = 0x1,
   DISKLIB_OPEN_READ_ONLY = 0x4,      /* also: a remote ("http://") descriptor may be fetched */
   DISKLIB_OPEN_LOCK = 0x8,
   DISKLIB_OPEN_BUFFERED = 0x10,
   DISKLIB_OPEN_WRITE_THROUGH = 0x20,
   DISKLIB_OPEN_SKIP_MISSING = 0x400,
   DISKLIB_OPEN_PROBE_ONLY = 0x1000000,
};

/*
 * The part of an open disk that the frame knows: the link of the open
 * list and how DiskLib_Exit closes a disk still open (the handle layer
 * fills it; the close frees the handle).
 */
struct DiskLibHandle {
   DiskLibHandle *next;
   DiskLibError (*close)(DiskLibHandle *handle);
};

/* The open handles, newest first, as the list holds them now. */
std::vector<DiskLibHandle *> DiskLibOpenHandles(void);
/* Pushes the handle at the head of the open list. */
void DiskLibAddOpenHandle(DiskLibHandle *handle);
/* Unlinks it; a handle not in the list stops the process. */
void DiskLibRemoveOpenHandle(DiskLibHandle *handle);

/* 2 MB of read-only zeros while the library is started. */
enum : size_t { DISKLIB_ZERO_BUFFER_SIZE = 0x200000 };
const uint8_t *DiskLibZeroBuffer(void);

/* The sparse extent code's mutex and the plug-in registry's. */
SyncMutex *DiskLibSparseLock(void);
SyncMutex *DiskLibPluginLock(void);

/* ---- File helpers ---- */

/* FileIO access bits for open flags (callers add read). */
uint32_t DiskLibFileAccess(uint32_t openFlags);

/*
 * Creates an empty file under the option createFileFunc (new, or
 * truncated unless exclusive), then closes it.
 */
DiskLibError DiskLib_CreateFile(const char *path, const char *templatePath, bool exclusive);

/* The space a creation needs, per volume. */
struct DiskLibSpaceEntry {
   std::string volume;
   uint64_t sectors;
};
typedef std::vector<DiskLibSpaceEntry> DiskLibSpaceList;
void DiskLibAddSpaceNeeded(DiskLibSpaceList *list, const char *path, uint64_t sectors);

/*
 * Progress of long copies; the function answers false to cancel. done and
 * cancelled are changed by completions, which may run on other threads.
 */
typedef bool (*DiskLibProgressFn)(void *data, uint64_t done, uint64_t total);
struct DiskLibProgress {
   uint64_t total;
   std::atomic<uint64_t> done;
   uint64_t step;
   DiskLibProgressFn fn;
   void *data;
   std::atomic<bool> cancelled;
};
void DiskLibProgressAdd(DiskLibProgress *progress, uint64_t bytes);

/*
 * A caller that blocks until one operation's done function has run (on
 * any thread): DiskLibWaitDone is that function with the record as its
 * data; DiskLibWaitFor answers the result it was given.
 */
struct DiskLibWait {
   std::mutex lock;
   std::condition_variable cv;
   bool done = false;
   DiskLibError result = DISKLIBERR_SUCCESS;
};
void DiskLibWaitDone(void *data, DiskLibError result);
DiskLibError DiskLibWaitFor(DiskLibWait *wait);

bool DiskLibIsRemotePath(const char *path);
/* The manager name for an extent file (the option's text, or the built-in default). */
const char *DiskLibAioMgrForPath(const char *path, uint32_t openFlags);
/*
 * Opens an extent file through the manager of DiskLibAioMgrForPath; when
 * that fails and is not the buffered manager, logs and retries buffered.
 * A file that the calling thread's DiskLibSharedFile holds open already
 * (same path, same flags but its lock, the "Simple" manager) is not opened
 * again: the extent gets a duplicate of its handle.
 */
AioMgrError DiskLibOpenExtentFile(AioMgrFile **file, const char *path, uint32_t openFlags,
                                  uint32_t fileFlags);

/*
 * While it lives, offers fd (open on path) to the calling thread's
 * DiskLibOpenExtentFile: a descriptor embedded in its extent's file lends
 * the open it holds to the extent it opens. The caller keeps fd.
 */
class DiskLibSharedFile {
public:
   DiskLibSharedFile(const char *path, const FileIODescriptor *fd);
   ~DiskLibSharedFile();
   DiskLibSharedFile(const DiskLibSharedFile &) = delete;
   DiskLibSharedFile &operator=(const DiskLibSharedFile &) = delete;

   const char *path;
   const FileIODescriptor *fd;
   DiskLibSharedFile *outer;
};

/*
 * The identity of the file at path, as DiskLibFileShares compares files:
 * its device and inode where the host can tell them (so that two names of
 * one file, hard links say, are one file), else its name.
 */
std::string DiskLibFileKey(const std::string &path);

/*
 * While it lives, the calling thread's DiskLibOpenExtentFile opens each of
 * the given files (by DiskLibFileKey: files several extents of one
 * descriptor name, under one name or several) once: the first extent to
 * open one opens it, every extent gets a record that uses that open
 * (AioMgr_Share), and the file is closed with the last of them.
 * An open with other flags or another manager opens the file anew. What
 * is held here is let go when this ends: an extent that failed to open
 * meanwhile has closed only its own record.
 */
class DiskLibFileShares {
public:
   explicit DiskLibFileShares(std::vector<std::string> files);
   ~DiskLibFileShares();
   DiskLibFileShares(const DiskLibFileShares &) = delete;
   DiskLibFileShares &operator=(const DiskLibFileShares &) = delete;

   /* A record of the file at path opened once here; false when it is not one of them. */
   bool Open(AioMgrFile **file, const char *path, const char *manager, uint32_t fileFlags,
             AioMgrError *err);

private:
   struct Held {
      AioMgrFile *file = nullptr;   /* the record kept here; NULL until first opened */
      uint32_t fileFlags = 0;
      std::string manager;
   };
   std::unordered_map<std::string, Held> held_;
   DiskLibFileShares *outer_;
};

/*
 * The file of an extent named in a descriptor: the name unchanged when the
 * directory is empty or the name is a full path or remote, else
 * directory + "\\" + name.
 */
std::string DiskLibExtentFilePath(const std::string &name, const char *directory);
/* The text between the spec's first and last double quote; false without two quotes. */
bool DiskLibSpecFileName(const char *spec, std::string *name);

/* One synchronous read through the I/O manager; failures converted and logged. */
DiskLibError DiskLibReadAt(void *buffer, AioMgrFile *file, uint64_t length, uint64_t offset);

/* The last 512 bytes of a VHD image (fields big-endian on disk). */
struct DiskLibVhdFooter {
   char cookie[8];
   uint32_t features;
   uint32_t formatVersion;
   uint64_t dataOffset;
   uint32_t timeStamp;
   char creatorApp[4];
   uint32_t creatorVersion;
   uint32_t creatorHost;
   uint64_t originalSize;
   uint64_t currentSize;
   uint32_t geometry;
   uint32_t diskType;
   uint8_t rest[512 - 64];
};
static_assert(sizeof(DiskLibVhdFooter) == 512, "VHD footer is one sector");
/* Converts the numeric fields (disk type and geometry included) to host order in place. */
void DiskLibSwapVhdFooter(DiskLibVhdFooter *footer);

/* The published format's cookies and disk types. */
#define DISKLIB_VHD_FOOTER_COOKIE "conectix"
#define DISKLIB_VHD_DYNAMIC_COOKIE "cxsparse"
enum : uint32_t {
   DISKLIB_VHD_FIXED = 2,
   DISKLIB_VHD_DYNAMIC = 3,
   DISKLIB_VHD_DIFFERENCING = 4,
};

/*
 * Reads the footer at the end of the file: 512 bytes at size - 512, or at
 * size - 511 when the size is not a multiple of 512 (older images end in
 * a 511-byte footer). A file of at most 511 bytes is kind 1. With a
 * fixed-image footer (cookie and disk type 2) *found is true and, when
 * footer is given, it receives the converted footer; otherwise *found is
 * false and the read's result is returned.
 */
DiskLibError DiskLibProbeVhdFooter(AioMgrFile *file, DiskLibVhdFooter *footer, bool *found);
/* The same read for any disk type: the converted footer in *footer. */
DiskLibError DiskLibReadVhdFooter(AioMgrFile *file, DiskLibVhdFooter *footer);
