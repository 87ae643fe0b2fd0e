/*
 * nvram.h --
 *
 *    The NVRAM store: the machine's non-volatile memory (the clock's
 *    banks and offsets, firmware areas, other named blobs of the platform
 *    devices) in one file beside the machine, through the encrypted-or-
 *    plain file layer, so it is encrypted exactly when the machine is.
 *    One store per VM process, in the main record (VMMain::nvram), made
 *    at power-on; it is a device, so it takes part in teardown and in
 *    checkpoints.
 *
 *    File format (little-endian): magic "MRVN" (0x4E56524D), version 1,
 *    then records back to back up to the end of the file, each an 8-byte
 *    NUL-padded name, a 32-bit data length and the data. A record's length
 *    is fixed when it is first written. A record whose name begins with
 *    NUL is retired: no name finds it, and its space serves again for a
 *    record of its length (see NvramChain in nvram.cpp for how a write
 *    survives a power cut). The chain ends at the file's end, before a
 *    last record the end cuts off, or at a header of zeros; what follows
 *    is cut away by the next record appended. A fresh file is 44 bytes: the
 *    clock's 4-byte record (0x80000000) and its 8-byte record
 *    (0x80000000, 0xFFFFFFFF).
 *
 *    States of the store:
 *
 *       read-write --mode setting, read-only fallback at open, a failed
 *                    device write--> read-only (never back)
 *       file open --checkpoint phase 1 (unless roaming mode 5)--> closed
 *                    for checkpoint --phase 6 or the next access
 *                    (NvramStore_EnsureOpen)--> open
 *       open --NvramStore_Recreate (refused while a checkpoint is
 *                    pending)--> a new file under the same name
 *
 *    A damaged file (one that does not open as a store at power-on, or
 *    whose record chain breaks on a read with the recreate flag) is made
 *    anew only once the old one is renamed "<name>.damaged"
 *    ("<name>.damaged-N"), the user told so; one that cannot be moved is
 *    kept and the store fails. A sound file lacking a record a device
 *    asks for is replaced, as NvramStore_Recreate always replaces it. A path that is no regular file (a device, a FIFO) is refused
 *    before anything opens it, and the store removes only a file it made
 *    in the same call.
 *
 *    Main thread, under the device lock; no lock of its own.
 */
#pragma once

#include "qor/deviceRegistry/device.h"

#include <cstddef>
#include <cstdint>

struct EncFile;
struct CheckpointCtx;

enum : uint32_t {
   NVRAM_MAGIC = 0x4E56524Du,
   NVRAM_VERSION = 1,
   NVRAM_HEADER_SIZE = 8,
   NVRAM_RECORD_HEADER_SIZE = 12,
   NVRAM_NAME_SIZE = 8,
   NVRAM_FRESH_SIZE = 44,
   NVRAM_IMAGE_ID = 6003,       /* the built-in default image's resource identifier */
};

/* Results of the file steps: the file layer's codes. */
enum {
   NVRAM_OK = 0,
   NVRAM_ERROR = 2,
   NVRAM_EOF = 5,
   NVRAM_NOT_FOUND = 6,
};

struct NvramStore {
   DeviceDesc desc;             /* first: the store is its own device */
   uint32_t readOnly;
   char *fileName;              /* owned */
   EncFile *file;               /* NULL while closed */
   uint8_t checkpointPending;
   uint8_t closedForCheckpoint;
   uint8_t keptDamaged;         /* damaged and not moved aside: nothing replaces it */
};

/* Power-on: makes the store, opens or creates its file, registers it. */
bool NvramStore_Init(void);
/* The machine's store, NULL when none. */
NvramStore *NvramStore_Get(void);

bool NvramStore_ReadEntry(NvramStore *store, const char *name, void *buffer, uint32_t length,
                          bool recreate);
bool NvramStore_WriteEntry(NvramStore *store, const char *name, const void *data,
                           uint32_t length);
bool NvramStore_Recreate(NvramStore *store);
uint32_t NvramStore_GetReadOnly(void);
void NvramStore_SetReadOnly(uint32_t value);

/* ---- the file steps ---- */
bool NvramStore_EnsureOpen(NvramStore *store);
/*
 * 1 found (the first live record of the name: header copied, positioned
 * at its data), 0 not found (positioned at the chain's end), -1 error.
 */
int NvramStore_FindRecord(EncFile *file, const char *name, uint8_t header[12], bool quiet);
/* Fails for a length above the record's stored length. */
bool NvramStore_ReadRecord(EncFile *file, const char *name, bool quiet, void *buffer,
                           uint32_t length);
bool NvramStore_WriteRecord(EncFile *file, const char *name, uint32_t length, const void *data,
                            bool quiet);
EncFile *NvramStore_CreateFile(const char *path);
int NvramStore_WriteFresh(EncFile *file);
int NvramStore_FillFromImage(EncFile *file);
int NvramStore_CopyTemplate(const char *templatePath, EncFile *file);
/* The default template's path (owned), NULL when it cannot be formed. */
char *NvramStore_TemplatePath(void);
void NvramStore_Remove(DeviceDesc *desc);
int NvramStore_CheckpointPhase(CheckpointCtx *ctx, void *store);

/*
 * The file layer under the store (tests put a double over it); returns the one
 * replaced.
 *
 * Filled by this module with the encrypted-file calls (nvram.cpp).
 */
struct NvramFileOps {
   int (*read)(EncFile *file, void *buffer, size_t length, size_t *done);
   int (*write)(EncFile *file, const void *buffer, size_t length, size_t *done);
   uint64_t (*seek)(EncFile *file, int64_t offset, int whence);
   uint64_t (*size)(EncFile *file);
};
const NvramFileOps *NvramStore_SetFileOps(const NvramFileOps *ops);
