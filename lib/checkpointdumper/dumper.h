/*
 * dumper.h --
 *
 *    Checkpoint files: a 12-byte header (magic, version, group count), a
 *    table of named groups and the groups themselves. A group is a run of
 *    tagged items, each named and addressed by up to two indices, ended by
 *    a zero tag; an item is a scalar of 1 to 8 bytes or a block of any
 *    64-bit length whose data may be one zlib stream. All integers are
 *    little-endian.
 *
 *       header      magic u32, version u32 (7 or 8), group count n u32
 *       descriptors n x {name[64], offset, size} (u32 fields in version
 *                   7: 72 bytes; u64 in version 8: 80 bytes); room for
 *                   the announced count is reserved when a save begins
 *       groups      items, then a zero u16; after the last group one
 *                   more zero u16 (the end marker)
 *       item        tag u16 = name length << 8 | index count << 6 | kind,
 *                   the name (no NUL), the indices (s32, -1 not written),
 *                   the body: a scalar's bytes (kind 1-8), or a block
 *                   (kind 63 stored, 62 deflated):
 *                     version 8: stored length u64, data length u64,
 *                                pad u16, pad skipped bytes, data
 *                     version 7: length u32, data offset u32 (absolute),
 *                                skipped bytes up to it, data
 *
 *    The DumperState is a state machine over one file:
 *
 *       closed --Dumper_BeginSave--> saving
 *       saving --Dumper_BeginGroup--> group open --Dumper_EndGroup--> saving
 *       group open --Dumper_BeginWriteBlock--> block open
 *       block open --Dumper_EndWriteBlock--> group open
 *       saving --Dumper_PartialSave--> saving (header and table on disk)
 *       saving --Dumper_EndSave--> closed (file closed in every case)
 *       closed --Dumper_BeginRestore(Ex)--> restoring (only on success)
 *       restoring --Dumper_BeginRestoreGroup--> group current
 *       group current --Dumper_BeginReadBlock / Dumper_BeginOverwriteBlock--> block
 *       block --Dumper_EndReadBlock / Dumper_EndOverwriteBlock--> group current
 *       group current --Dumper_EndRestoreGroup--> restoring
 *       restoring --Dumper_EndRestore--> closed
 *       any open --Dumper_Abandon (the file closed as it stands)--> closed
 *
 *    Failed I/O sets a sticky error flag: no later read or write is
 *    issued (positions still advance) and the end call reports failure.
 *    A DumperState belongs to one thread at a time; its owner frees it
 *    with free() after the end call.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DumperState;

enum : uint32_t {
   DUMPER_MAGIC_WRITING = 0xBED3BED3u,
   DUMPER_MAGIC_V8 = 0xBED2BED2u,
   DUMPER_MAGIC_V7 = 0xBED0BED0u,
   DUMPER_MAGIC_INVALIDATED = 0xBAD1BAD1u,
};

enum {
   DUMPER_MAX_GROUPS = 192,
   DUMPER_MAX_NAME = 63,            /* bytes of a group or item name */
   DUMPER_DEFLATE_MIN = 10000,      /* blocks up to this length are stored */
   DUMPER_ZBUF_SIZE = 262144,
};

/* The access of an open function: read 1, write 2, both 3. */
enum { DUMPER_ACCESS_READ = 1, DUMPER_ACCESS_WRITE = 2 };

typedef enum DumperResult {
   DUMPER_SUCCESS = 0,
   DUMPER_KEY_NOT_SUPPLIED,
   DUMPER_UNRECOGNIZED_FORMAT,
   DUMPER_IO_ERROR,
   DUMPER_CRYPTO_FAILED,
   DUMPER_UNKNOWN_ERROR,
   DUMPER_CANT_OPEN,
   DUMPER_BAD_MAGIC,
   DUMPER_NEWER_VERSION,
} DumperResult;

/*
 * Opens path and returns the I/O layer's handle, or NULL. create is set
 * by Dumper_BeginSave (access 2), clear for a restore (access 1 or 3).
 */
typedef void *(*DumperOpenFunc)(DumperState *dumper, const char *path, bool create, int access,
                                void *userData);
/* true when the file closed cleanly. */
typedef bool (*DumperCloseFunc)(DumperState *dumper);
/* The count transferred, or -1 (the function records the failure with Dumper_SetError). */
typedef int64_t (*DumperReadFunc)(DumperState *dumper, void *buffer, size_t count);
typedef int64_t (*DumperWriteFunc)(DumperState *dumper, const void *buffer, size_t count);
typedef void (*DumperSeekFunc)(DumperState *dumper, uint64_t offset);
typedef bool (*DumperTruncateFunc)(DumperState *dumper, uint64_t size);
typedef const char *(*DumperErrorTextFunc)(int code);

/*
 * A new closed dumper. open NULL is the default open function: the file
 * through the encrypted-file layer, userData being its data key
 * (CryptoKey *, NULL for a plain file).
 */
DumperState *Dumper_Create(DumperOpenFunc open, void *userData);
void Dumper_SetIOFuncs(DumperState *dumper, DumperCloseFunc close, DumperReadFunc read,
                       DumperWriteFunc write, DumperSeekFunc seek, DumperTruncateFunc truncate,
                       DumperErrorTextFunc errorText);
/* Installs the encrypted-file I/O functions: the open function's handle is an EncFile. */
void Dumper_SetEncFileIO(DumperState *dumper);

/*
 * Opens path for a save of numGroups groups. Version 8 when compressed is
 * set or level is above 0, else version 7. Saving over an existing file
 * does not shorten it.
 */
bool Dumper_BeginSave(DumperState *dumper, uint32_t numGroups, const char *path, bool compressed,
                      int level);
/* false for a 193rd group and for a name that is empty or longer than 63 bytes. */
bool Dumper_BeginGroup(DumperState *dumper, const char *name);
/* A scalar of size 1 to 8 bytes; false (nothing written) for another size or a bad name. */
bool Dumper_WriteItem(DumperState *dumper, const char *name, int32_t index1, int32_t index2,
                      const void *value, size_t size);
/*
 * A block of dataLength bytes whose data starts on a multiple of
 * alignMask + 1 (alignMask 0, or a power of two less one up to 65535).
 * Deflated when the file is in the compressed format, the level is above
 * 0 and the length is above 10000 bytes.
 */
bool Dumper_BeginWriteBlock(DumperState *dumper, const char *name, int32_t index1, int32_t index2,
                            const void *data, uint64_t dataLength, uint32_t alignMask);
/* count, or 0 when it failed (also for more bytes than the block has left). */
size_t Dumper_WriteBlockData(DumperState *dumper, const void *buffer, size_t count);
/* true when exactly the announced length was written. */
bool Dumper_EndWriteBlock(DumperState *dumper);
bool Dumper_EndGroup(DumperState *dumper);
bool Dumper_PartialSave(DumperState *dumper, uint32_t numGroups);
bool Dumper_EndSave(DumperState *dumper, uint32_t numGroups);

/*
 * Opens and checks path. Only on DUMPER_SUCCESS is the file open. The Ex
 * form accepts a file whose save never ended (magic 0xBED3BED3).
 */
DumperResult Dumper_BeginRestore(DumperState *dumper, const char *path, bool writable);
DumperResult Dumper_BeginRestoreEx(DumperState *dumper, const char *path, bool writable,
                                   bool acceptIncomplete);
bool Dumper_IsSuccess(DumperResult result);
const char *Dumper_ErrorText(DumperResult result);

bool Dumper_BeginRestoreGroup(DumperState *dumper, const char *name);
/*
 * Reads a scalar into size bytes (converted when the stored size
 * differs and the value fits). false when not found or not convertible;
 * a stored value too large for size, and a size above 8 (or 0), also set
 * the sticky error (code 2): they mean a corrupt or foreign file.
 */
bool Dumper_ReadItem(DumperState *dumper, const char *name, int32_t index1, int32_t index2,
                     void *out, size_t size);
/*
 * Positions at a block's data. *size in: the bytes wanted (all ones for
 * the whole block); out: the bytes that will be read.
 */
bool Dumper_BeginReadBlock(DumperState *dumper, const char *name, int32_t index1, int32_t index2,
                           uint64_t *size);
/* count, or 0 when it failed (also for more bytes than the block has left). */
size_t Dumper_ReadBlockData(DumperState *dumper, void *buffer, size_t count);
bool Dumper_EndReadBlock(DumperState *dumper);
/* In-place replacement of a stored block's data; a deflated block is refused. */
bool Dumper_BeginOverwriteBlock(DumperState *dumper, const char *name, int32_t index1,
                                int32_t index2, uint64_t *size);
size_t Dumper_OverwriteBlockData(DumperState *dumper, const void *buffer, size_t count);
bool Dumper_EndOverwriteBlock(DumperState *dumper);
/* Logs the group's items that were never asked for. */
void Dumper_EndRestoreGroup(DumperState *dumper, const char *name);
/* invalidate: the header's magic becomes 0xBAD1BAD1. */
bool Dumper_EndRestore(DumperState *dumper, bool invalidate);

void *Dumper_GetFile(DumperState *dumper);
bool Dumper_HasError(DumperState *dumper);
/* Sets the sticky error flag; the first code is kept. */
void Dumper_SetError(DumperState *dumper, int code);

/* ---- what the VM process asks of an open dumper ---- */

/* A group of the file being read (or written so far). */
struct DumperGroup;

/* The dumper's current file position. */
uint64_t Dumper_GetPosition(DumperState *dumper);

/* The group named name of the open file, or NULL. */
DumperGroup *Dumper_FindGroup(DumperState *dumper, const char *name);

/* The size recorded for the group when it was written. */
uint64_t DumperGroup_GetSize(const DumperGroup *group);

/*
 * The installed error-text function's text for the recorded code when
 * the dumper has recorded an I/O error; otherwise NULL. The text belongs
 * to that function.
 */
const char *Dumper_GetErrorText(DumperState *dumper);

/*
 * Whether the current group holds the item name[index1][index2] (scalar
 * or block): first among the items already passed, then by reading tags
 * forward; every tag read is kept for later lookups.
 */
bool Dumper_SeekItem(DumperState *dumper, const char *name, int32_t index1, int32_t index2);

/*
 * Deletes a checkpoint file (a missing file counts as deleted); false,
 * logged with the system's error text, when it cannot be deleted.
 */
bool Dumper_DeleteFile(DumperState *dumper, const char *path);

/*
 * Closes an open file without writing anything more (a save left in its
 * incomplete form stays so); false when none was open.
 */
bool Dumper_Abandon(DumperState *dumper);
