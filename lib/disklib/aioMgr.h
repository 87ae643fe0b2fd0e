/*
 * aioMgr.h --
 *
 *    The asynchronous I/O manager: every byte the disk library reads or
 *    writes goes through a file opened by name through one of the
 *    registered I/O managers (back ends). A manager is a table of
 *    operations; a file holds its manager's table and the manager's
 *    per-file private area. Two managers are built in: "Simple" (buffered
 *    file I/O) and "Unbuf" (unbuffered, sector-aligned I/O with bounce
 *    buffers).
 *
 *    Requests are vectored: a byte offset, a length and a scatter list.
 *    Without a completion function a request returns its result; with one
 *    it returns class 1 (accepted) and the function is called once with
 *    (client data, pass-through value, bytes transferred, result), on the
 *    queuing thread for the built-in managers, on any thread for others.
 *
 *    Results are AioMgrError values whose low four bits are the class.
 *
 *    Concurrency: the registry is changed only at start-up and shutdown
 *    (AioMgr_Init, AioMgr_Register, AioMgr_Exit); files may be used from
 *    several threads when their manager allows it (both built-in ones do:
 *    every transfer is one positional call).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileIO.h"

typedef uint32_t AioMgrError;

/* Classes (AioMgrError & 0xF). */
enum : uint32_t {
   AIOMGR_SUCCESS = 0,
   AIOMGR_ACCEPTED = 1,       /* the result arrives through the completion */
   AIOMGR_SYSTEM = 2,         /* system error number in bits 8..23 */
   AIOMGR_FILEIO = 3,         /* file-layer result in bits 4..7 */
   AIOMGR_CRYPTO = 4,         /* crypto result in bits 4..7 */
   AIOMGR_NO_MANAGER = 5,     /* no enabled manager of that name */
   AIOMGR_UNSUITABLE = 6,     /* the file does not suit the manager (alignment) */
   AIOMGR_KEYSTORE = 7,       /* key-store code in bits 4..31 */
   AIOMGR_EOF = 9,            /* end of file */
   AIOMGR_BAD_DATA = 10,      /* data read back does not decode or authenticate */
   AIOMGR_READ_ONLY = 11,     /* the file is open read-only */
   AIOMGR_SECURED_OPEN = 12,  /* the secured open of a device failed */
   AIOMGR_OTHER = 13,         /* another layer's code in bits 4..31 */
   AIOMGR_NOT_A_FILE = 14,    /* no regular file nor block device: AIOMGR_KIND_* in bits 4..7 */
};

/* What a path refused with AIOMGR_NOT_A_FILE is. */
enum : uint32_t {
   AIOMGR_KIND_DIRECTORY = 1,
   AIOMGR_KIND_FIFO = 2,
   AIOMGR_KIND_SOCKET = 3,
   AIOMGR_KIND_CHAR_DEVICE = 4,
   AIOMGR_KIND_OTHER = 5,
};

/* The scatter entry of a request: one buffer. */
typedef FileIOIovec AioMgrIovec;

struct AioMgr;
struct AioMgrFile;

/* Called once per accepted request. */
typedef void (*AioMgrCompletionFn)(void *clientData, void *passThrough, uint64_t bytes,
                                   AioMgrError result);

/*
 * The operations of a manager, in slot order. Filled by each manager: the
 * library's own (aioMgr.cpp, aioMgrSimple.cpp, registered when the
 * library starts), and a program's back ends (the VM process's, which its
 * disk layer registers when it defines the disks); each goes in with
 * AioMgr_Register, and a file is opened through the manager of its name.
 */
struct AioMgrOps {
   const char *name;                                                    /* 1 */
   void (*getSizes)(size_t *managerPrivate, size_t *filePrivate);       /* 2 */
   bool (*initManager)(AioMgr *manager);                                /* 3 */
   void (*exitManager)(AioMgr *manager);                                /* 4 */
   AioMgrError (*open)(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags,
                       uint32_t extra);                                 /* 5 */
   void (*close)(AioMgrFile *file);                                     /* 6 */
   AioMgrError (*queue)(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
                        uint64_t offset, uint64_t length, void *passThrough,
                        AioMgrCompletionFn completion, void *clientData); /* 7 */
   AioMgrError (*ioctl)(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
                        void *output, uint32_t outputLength, uint32_t *returned,
                        uintptr_t extra1, uintptr_t extra2, uintptr_t extra3); /* 8 */
   void (*reserved9)(AioMgrFile *file);                                 /* 9 */
   AioMgrError (*wait)(AioMgrFile *file, bool waitFlag, uint32_t *progress); /* 10 */
   AioMgrError (*getSize)(AioMgrFile *file, uint64_t *size);            /* 11 */
   AioMgrError (*setSize)(AioMgrFile *file, uint64_t size);             /* 12 */
   AioMgrError (*sync)(AioMgrFile *file);                               /* 13 */
   bool (*queryState)(AioMgrFile *file);                                /* 14 */
   void (*setHint)(AioMgrFile *file, bool flag);                        /* 15 */
   void (*reportStats)(AioMgr *manager);                                /* 16: logs its counters */
   bool (*supportsSize)(AioMgrFile *file, uint64_t size);               /* 17 */
   AioMgrError (*extraOp1)(AioMgrFile *file, uintptr_t word);           /* 18 */
   AioMgrError (*extraOp2)(AioMgrFile *file, uintptr_t word1, uintptr_t word2); /* 19 */
};

/* One registered manager; its private area follows the record. */
struct AioMgr {
   size_t size;
   uint32_t reserved;
   void *priv;
   const AioMgrOps *ops;
   size_t filePrivateSize;
   bool enabled;
   AioMgr *next;
};

/*
 * One open file; its manager's per-file area follows the record. stats
 * is the statistics record of the back end that serves the file, or NULL:
 * a back end that keeps one sets it at open, a forwarding manager copies
 * its underlying file's; the library only carries it.
 */
struct AioMgrFile {
   size_t size;
   uint32_t one;
   void *priv;
   const AioMgrOps *ops;
   void *stats;
};

/* ---- Errors ---- */

/* 0 success; 38 (end of file) class 9; any other code * 256 + 2. */
AioMgrError AioMgr_MakeErrorFromSystem(uint32_t code);
/* 0 success; 2 from the thread's last system error; 5 class 9; else result * 16 + 3. */
AioMgrError AioMgr_MakeErrorFromFileIO(FileIOResult result);
/* class | code * 16; classes 4 and 13 with code 0 give success. */
AioMgrError AioMgr_MakeError(uint32_t errorClass, uint32_t code);
static inline uint32_t AioMgr_Class(AioMgrError err) { return err & 0xF; }
static inline bool AioMgr_IsSuccess(AioMgrError err) { return (err & 0xF) == AIOMGR_SUCCESS; }
/* The text of a result with its message id (static or kept by its owner). */
const char *AioMgr_ErrorText(AioMgrError err);
/* The same without the message id. */
const char *AioMgr_ErrorTextNoMsgId(AioMgrError err);

/* ---- Registry ---- */

/* Registers the built-in managers; true. */
bool AioMgr_Init(void);
/* Removes every manager, most recent first, calling its exitManager. */
void AioMgr_Exit(void);
/* Registers a manager (put in front); false when its initManager refuses. */
bool AioMgr_Register(const AioMgrOps *ops);
/* Unregisters the manager of that table; none registered is a stop. */
void AioMgr_Unregister(const AioMgrOps *ops);
/*
 * Runs the statistics operation (slot 16) of every enabled manager that
 * has one; the statistics build calls it at each sample.
 */
void AioMgr_ReportStats(void);
/* Sets the enabled flag of the manager of that table; NULL when none. */
AioMgr *AioMgr_SetBackendParam(bool enabled, const AioMgrOps *ops);

/* ---- Files ---- */

/*
 * Opens path through the first enabled manager whose name matches
 * (without case; NULL means "Simple"). flags are FileIO open flags
 * (FILEIO_OPEN_ACCESS_*, FILEIO_OPEN_UNBUFFERED, ...). No such manager:
 * class 5, logged.
 */
AioMgrError AioMgr_Open(AioMgrFile **file, const char *path, uint32_t flags, uint32_t extra,
                        const char *managerName);
/*
 * Opens *file through the "Simple" manager on a duplicate of fd's open
 * file, without opening the path again: the file shares fd's access and
 * share mode and keeps its own handle, so either may be closed first.
 * flags are the open flags the file reports (fd's, or fewer).
 */
AioMgrError AioMgr_OpenDuplicate(AioMgrFile **file, const FileIODescriptor *fd, uint32_t flags);
void AioMgr_Close(AioMgrFile *file);
/*
 * A record that uses file without opening it again. Given a file just
 * opened, takes it over: the record stands for it, and the file is closed
 * when the record is. Given such a record, answers one more record of the
 * same file. The file is closed with the last record that uses it.
 */
AioMgrFile *AioMgr_Share(AioMgrFile *file);

AioMgrError AioMgr_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
                         uint64_t offset, uint64_t length, void *passThrough,
                         AioMgrCompletionFn completion, void *clientData);
AioMgrError AioMgr_Ioctl(AioMgrFile *file, uint32_t code, const void *input,
                         uint32_t inputLength, void *output, uint32_t outputLength,
                         uint32_t *returned);
AioMgrError AioMgr_IoctlEx(AioMgrFile *file, uint32_t code, const void *input,
                           uint32_t inputLength, void *output, uint32_t outputLength,
                           uint32_t *returned, uintptr_t extra1, uintptr_t extra2,
                           uintptr_t extra3);
AioMgrError AioMgr_Wait(AioMgrFile *file, bool waitFlag, uint32_t *progress);
/* Waits for every queued request of the file, then flushes it. */
AioMgrError AioMgr_Sync(AioMgrFile *file);
AioMgrError AioMgr_GetSize(AioMgrFile *file, uint64_t *size);
AioMgrError AioMgr_SetSize(AioMgrFile *file, uint64_t size);
bool AioMgr_QueryState(AioMgrFile *file);
void AioMgr_SetHint(AioMgrFile *file, bool flag);
bool AioMgr_SupportsSize(AioMgrFile *file, uint64_t size);
/*
 * Moves the open descriptor out of a file of the "Simple" manager into
 * *fd, which the caller then owns; the file holds nothing more and only
 * AioMgr_Close may follow. False, changing nothing, for another manager.
 */
bool AioMgr_TakeDescriptor(AioMgrFile *file, FileIODescriptor *fd);
/*
 * The optional operations 18 and 19. An empty slot fails with class 13,
 * code AIOMGR_OTHER_NO_OPERATION (never the thread's last error, which
 * names some earlier call).
 */
enum : uint32_t { AIOMGR_OTHER_NO_OPERATION = 1 };
AioMgrError AioMgr_ExtraOp1(AioMgrFile *file, uintptr_t word);
AioMgrError AioMgr_ExtraOp2(AioMgrFile *file, uintptr_t word1, uintptr_t word2);

/*
 * The sector size of the volume that holds path (a power of two, the
 * alignment of unbuffered transfers): the file's direct-I/O alignment,
 * else 512. flags are the open flags (kept for volumes that differ by
 * them). A path that cannot be opened gives the system error.
 */
AioMgrError AioMgr_GetSectorSize(const char *path, uint32_t flags, uint32_t *sectorSize);

/* The file-system control that marks a file sparse. */
enum : uint32_t { AIOMGR_IOCTL_SET_SPARSE = 0x900C4 };
