/*
 * nvram.cpp --
 *
 *    The NVRAM store (contract and states in nvram.h). Every access scans
 *    the records from the start of the file: one seek and one 12-byte
 *    header read per record; the files are small and hold few records.
 */
#include "qor/deviceCore/nvram.h"

#include "config/config.h"
#include "err/err.h"
#include "file/encFile.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/mem.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platResource.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/vmDataFile.h"
#include "qor/roaming/roamingMode.h"
#include "user/msg.h"
#include "user/w32util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

enum { NVRAM_FILE_MODE = 0600, NVRAM_ROAMING_KEEP_OPEN = 5 };

const NvramFileOps kEncFileOps = {EncFile_Read, EncFile_Write, EncFile_Seek, EncFile_GetSize};
const NvramFileOps *fileOps = &kEncFileOps;

/* The fresh content: the header and the clock's two default records. */
const uint8_t kFresh[NVRAM_FRESH_SIZE] = {
   'M', 'R', 'V', 'N', 1, 0, 0, 0,
   'r', 't', 'c', 'O', 'f', 's', '3', '2', 4, 0, 0, 0, 0x00, 0x00, 0x00, 0x80,
   'r', 't', 'c', 'O', 'f', 's', '6', '4', 8, 0, 0, 0, 0x00, 0x00, 0x00, 0x80,
   0xFF, 0xFF, 0xFF, 0xFF,
};
static_assert(sizeof NVRAM_CLOCK32_RECORD - 1 == NVRAM_NAME_SIZE &&
              sizeof NVRAM_CLOCK64_RECORD - 1 == NVRAM_NAME_SIZE);

/* Names compare over at most 8 bytes, with case, stopping at a NUL. */
bool
NameMatches(const uint8_t *stored, const char *name)
{
   return strncmp(reinterpret_cast<const char *>(stored), name, NVRAM_NAME_SIZE) == 0;
}

bool
IsDefaultName(const uint8_t *stored)
{
   return NameMatches(stored, NVRAM_CLOCK32_RECORD) || NameMatches(stored, NVRAM_CLOCK64_RECORD);
}

bool
SeekTo(EncFile *file, uint64_t pos)
{
   return fileOps->seek(file, (int64_t)pos, FILEIO_SEEK_BEGIN) == pos;
}

int
ReadAll(EncFile *file, void *buffer, size_t length)
{
   size_t done = 0;
   int r = fileOps->read(file, buffer, length, &done);
   return r == FILEIO_SUCCESS && done != length ? NVRAM_EOF : r;
}

int
WriteAll(EncFile *file, const void *buffer, size_t length)
{
   size_t done = 0;
   int r = fileOps->write(file, buffer, length, &done);
   return r == FILEIO_SUCCESS && done != length ? NVRAM_ERROR : r;
}

/* The path as the user should see it: the full path when it can be formed. */
void
PostWithFullPath(int severity, const char *fmt, const char *path, const char *text)
{
   char *full = File_FullPath(path);
   Msg_PostFmt(severity, fmt, full != nullptr ? full : path, text);
   free(full);
}

/* The file-name setting: relative to the configuration's directory. */
char *
StoreFileName(void)
{
   char *name = Config_GetString(NVRAM_FILE_SETTING, "%s", NVRAM_FILE_SETTING);
   if (name == nullptr || name[0] == '/') {
      return name;
   }
   char *dir = Config_GetDirCopy();
   if (dir == nullptr || dir[0] == '\0') {
      free(dir);
      return name;
   }
   char *joined = File_PathJoinSep(dir, name);
   free(dir);
   free(name);
   return joined;
}

/*
 * True (the user told why) when path names something that is no regular
 * file: a device or a FIFO is no store to open for writing, to make anew
 * or to remove.
 */
bool
RefusedAsNotRegular(const char *path)
{
   const char *kind = PlatFile_PathNotRegularKind(path, false);
   if (kind == nullptr) {
      return false;
   }
   Log_Warning("NVRAM: \"%s\" is %s, not a regular file; it is not used.\n", path, kind);
   PostWithFullPath(MSG_ERROR, NVRAM_MSG_NOT_REGULAR, path, kind);
   return true;
}

/*
 * Before the store is made anew over an existing file: the old one is
 * renamed "<name>.damaged" (or "<name>.damaged-N", N from 1 to 99, when
 * that is taken) and
 * the user is told its new name. False (the user told why) when it cannot
 * be moved: then nothing may replace it. True when there is nothing there.
 */
bool
MoveDamagedAside(const char *path)
{
   if (!File_PathExists(path)) {
      return true;
   }
   uint32_t err = ERROR_SUCCESS;
   for (int n = 0; n < 100; n++) {
      std::string aside = std::string(path) + ".damaged";
      if (n > 0) {
         aside += "-" + std::to_string(n);
      }
      if (PlatFile_Move(path, aside.c_str())) {
         Log_Warning("NVRAM: \"%s\" is damaged; it is kept as \"%s\".\n", path, aside.c_str());
         char *fullAside = File_FullPath(aside.c_str());
         char *full = File_FullPath(path);
         Msg_PostFmt(MSG_WARNING, NVRAM_MSG_MOVED_ASIDE, full != nullptr ? full : path,
                     fullAside != nullptr ? fullAside : aside.c_str());
         free(full);
         free(fullAside);
         return true;
      }
      err = PlatError_GetLast();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
         break;
      }
   }
   Log_Warning("NVRAM: \"%s\" is damaged and cannot be moved aside; it is kept.\n", path);
   PostWithFullPath(MSG_ERROR, NVRAM_MSG_NOT_MOVED, path, Err_CodeToText((Err_Number)err));
   return false;
}

/* Open and check: the file must exist and begin with the magic and version 1. */
EncFile *
OpenAndCheck(const char *path, bool readOnly)
{
   uint32_t access = readOnly ? FILEIO_OPEN_ACCESS_READ
                              : FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   EncFile *file = nullptr;
   int r = EncFile_OpenEx(&file, path, access, FILEIO_OPEN, NVRAM_FILE_MODE,
                          Config_GetCryptoKey());
   if (r != FILEIO_SUCCESS || file == nullptr) {
      return nullptr;
   }
   uint8_t header[NVRAM_HEADER_SIZE];
   if (ReadAll(file, header, sizeof header) != FILEIO_SUCCESS || ByteOrder_GetLE32(header) != NVRAM_MAGIC ||
       ByteOrder_GetLE32(header + 4) != NVRAM_VERSION) {
      Log_Message("NVRAM: \"%s\" is not a non-volatile memory file.\n", path);
      EncFile_Close(file);
      return nullptr;
   }
   return file;
}

void
CloseFile(NvramStore *store)
{
   if (store->file != nullptr) {
      EncFile_Close(store->file);
      store->file = nullptr;
   }
}

void
FreeStore(NvramStore *store)
{
   CloseFile(store);
   free(store->fileName);
   free(store);
}

/*
 * NvramStore_Recreate's step: closes the file and makes a new one under
 * its name, keeping the old one aside first when it is damaged. A damaged
 * file that cannot be moved aside is kept as it is for the rest of the
 * session: the store stops writing, and no later step makes it anew.
 */
bool
RemakeFile(NvramStore *store, bool damaged)
{
   if (store->checkpointPending != 0) {
      Log_Warning("NVRAM: \"%s\" is not made anew while a checkpoint is pending.\n",
                  store->fileName);
      return false;
   }
   if (store->keptDamaged != 0) {
      return false;
   }
   CloseFile(store);
   if (damaged && !MoveDamagedAside(store->fileName)) {
      Log_Warning("NVRAM: \"%s\" is kept as it is; the store does not write.\n",
                  store->fileName);
      store->keptDamaged = 1;
      store->readOnly = 1;
      return false;
   }
   store->file = NvramStore_CreateFile(store->fileName);
   return store->file != nullptr;
}

/*
 * The record chain as a power cut may leave it. A record is retired when
 * the first byte of its name is NUL: no name matches it and its space is
 * used again for a record of the same length. A record written over more
 * than one page of the file goes to such a space (or the end) and takes
 * its name only once its data is on disk, the old copy being retired
 * after that, so that a cut leaves the old data or the new whole; the
 * chain ends before a last retired record the file's end cuts off, and at
 * a header of zeros (an append whose first page never reached the disk).
 * A named record the end cuts off is damage: no cut leaves one.
 */
struct NvramChain {
   std::vector<uint64_t> matches;   /* the records of the name, in file order */
   std::vector<std::pair<uint64_t, uint32_t>> retired;   /* position, length */
   uint64_t end = NVRAM_HEADER_SIZE;   /* where the chain ends */
   uint64_t size = 0;                  /* the file's size */
};

enum : uint64_t { NVRAM_PAGE = 4096 };

/* Reports a broken chain (unless quiet); false. */
bool
ChainBroken(const char *name, uint64_t pos, bool atEnd, bool quiet)
{
   if (!quiet) {
      Msg_PostFmt(MSG_ERROR, atEnd ? NVRAM_MSG_CORRUPT_END : NVRAM_MSG_CORRUPT);
   }
   Log_Message("NVRAM: the record chain breaks at offset %llu (looking for \"%.8s\").\n",
               (unsigned long long)pos, name);
   return false;
}

/* Walks the chain from its start; false (reported) when it breaks inside the file. */
bool
ScanChain(EncFile *file, const char *name, bool quiet, NvramChain *chain)
{
   if (file == nullptr) {
      return false;
   }
   chain->size = fileOps->size(file);
   uint64_t pos = NVRAM_HEADER_SIZE;
   if (!SeekTo(file, pos)) {
      return ChainBroken(name, pos, false, quiet);
   }
   for (;;) {
      uint8_t h[NVRAM_RECORD_HEADER_SIZE];
      int r = ReadAll(file, h, sizeof h);
      if (r != FILEIO_SUCCESS) {
         uint64_t current = fileOps->seek(file, 0, FILEIO_SEEK_CURRENT);
         if (r == NVRAM_EOF && current >= chain->size && pos <= chain->size) {
            break;   /* the end, or a header the end cuts off */
         }
         return ChainBroken(name, pos, current >= chain->size, quiet);
      }
      uint32_t length = ByteOrder_GetLE32(h + NVRAM_NAME_SIZE);
      uint64_t next = pos + NVRAM_RECORD_HEADER_SIZE + (uint64_t)length;
      bool zeros = std::all_of(h, h + sizeof h, [](uint8_t b) { return b == 0; });
      if (zeros || (next > chain->size && h[0] == 0)) {
         break;
      }
      if (next > chain->size) {
         /* A record takes its name only once its data is on disk. */
         return ChainBroken(name, pos, true, quiet);
      }
      if (h[0] == 0) {
         chain->retired.emplace_back(pos, length);
      } else if (NameMatches(h, name)) {
         chain->matches.push_back(pos);
      }
      pos = next;
      if (!SeekTo(file, pos)) {
         return ChainBroken(name, pos, false, quiet);
      }
   }
   chain->end = pos;
   return true;
}

bool
WriteAt(EncFile *file, uint64_t pos, const void *data, size_t length)
{
   return SeekTo(file, pos) && WriteAll(file, data, length) == FILEIO_SUCCESS;
}

bool
Commit(EncFile *file)
{
   return EncFile_Flush(file) == FILEIO_SUCCESS;
}

/* Gives the record at pos its name's first byte: it is then part of the chain. */
bool
NameRecord(EncFile *file, uint64_t pos, const char *name)
{
   uint8_t first = (uint8_t)name[0];
   return WriteAt(file, pos, &first, 1) && Commit(file);
}

/*
 * Appends a record of the stored length holding data (length bytes, the
 * rest zeros): whatever lies past the chain's end goes first; the record
 * is written retired, committed, then named.
 */
bool
AppendRecord(EncFile *file, const NvramChain &chain, const char *name, uint32_t stored,
             const void *data, uint32_t length)
{
   if (chain.size > chain.end && !(EncFile_Truncate(file, chain.end) && Commit(file))) {
      return false;
   }
   std::vector<uint8_t> record(NVRAM_RECORD_HEADER_SIZE + (size_t)stored, 0);
   strncpy(reinterpret_cast<char *>(record.data()), name, NVRAM_NAME_SIZE);
   record[0] = 0;
   ByteOrder_PutLE32(record.data() + NVRAM_NAME_SIZE, stored);
   memcpy(record.data() + NVRAM_RECORD_HEADER_SIZE, data, length);
   return WriteAt(file, chain.end, record.data(), record.size()) && Commit(file) &&
          NameRecord(file, chain.end, name);
}

/*
 * Writes length bytes over the beginning of the record first in the
 * chain (header read from it). Data within one page of the file is
 * written in place, the page reaching the disk whole or not at all;
 * longer data goes to a new copy, which then takes the place of every
 * record of the name.
 */
bool
RewriteRecord(EncFile *file, const NvramChain &chain, const char *name,
              const uint8_t header[NVRAM_RECORD_HEADER_SIZE], uint32_t length, const void *data)
{
   uint64_t pos = chain.matches.front();
   uint64_t at = pos + NVRAM_RECORD_HEADER_SIZE;
   if (length == 0 || at / NVRAM_PAGE == (at + length - 1) / NVRAM_PAGE) {
      return WriteAt(file, at, data, length) && Commit(file);
   }
   uint32_t stored = ByteOrder_GetLE32(header + NVRAM_NAME_SIZE);
   std::vector<uint8_t> whole(stored);
   if (!SeekTo(file, at) || ReadAll(file, whole.data(), whole.size()) != FILEIO_SUCCESS) {
      return false;
   }
   memcpy(whole.data(), data, length);
   auto slot = std::find_if(chain.retired.begin(), chain.retired.end(),
                            [&](const std::pair<uint64_t, uint32_t> &r) {
                               return r.second == stored;
                            });
   bool ok;
   if (slot == chain.retired.end()) {
      ok = AppendRecord(file, chain, name, stored, whole.data(), stored);
   } else {
      uint8_t named[NVRAM_NAME_SIZE] = {};
      memcpy(named, name, strnlen(name, NVRAM_NAME_SIZE));
      ok = WriteAt(file, slot->first + NVRAM_RECORD_HEADER_SIZE, whole.data(), whole.size()) &&
           WriteAt(file, slot->first + 1, named + 1, sizeof named - 1) && Commit(file) &&
           NameRecord(file, slot->first, name);
   }
   const uint8_t none = 0;
   for (uint64_t old : chain.matches) {
      ok = ok && WriteAt(file, old, &none, 1);
   }
   return ok && Commit(file);
}

}  // namespace

const NvramFileOps *
NvramStore_SetFileOps(const NvramFileOps *ops)
{
   const NvramFileOps *old = fileOps;
   fileOps = ops != nullptr ? ops : &kEncFileOps;
   return old;
}

NvramStore *
NvramStore_Get(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr ? vm->nvram : nullptr;
}

uint32_t
NvramStore_GetReadOnly(void)
{
   NvramStore *store = NvramStore_Get();
   return store != nullptr ? store->readOnly : 0;
}

void
NvramStore_SetReadOnly(uint32_t value)
{
   NvramStore *store = NvramStore_Get();
   if (store != nullptr) {
      store->readOnly = value;
   }
}

bool
NvramStore_Init(void)
{
   auto *store = static_cast<NvramStore *>(MEM_CALLOC_OR_DIE(1, sizeof(NvramStore)));
   char *mode = Config_GetString(NVRAM_MODE_DEFAULT, "%s", NVRAM_MODE_SETTING);
   if (mode != nullptr && strcasecmp(mode, NVRAM_MODE_READONLY) == 0) {
      store->readOnly = 1;
   } else if (mode == nullptr || strcasecmp(mode, NVRAM_MODE_DEFAULT) != 0) {
      Msg_Append(NVRAM_MSG_BAD_MODE, mode != nullptr ? mode : "");
      Log_Warning("NVRAM: unknown mode \"%s\".\n", mode != nullptr ? mode : "");
      free(mode);
      FreeStore(store);
      return false;
   }
   free(mode);
   bool dontCreate = Config_GetBool(false, "%s", NVRAM_DONT_CREATE_SETTING);
   store->fileName = StoreFileName();
   if (store->fileName == nullptr || RefusedAsNotRegular(store->fileName)) {
      FreeStore(store);
      return false;
   }
   if (store->readOnly == 0) {
      store->file = OpenAndCheck(store->fileName, false);
   }
   if (store->file == nullptr) {
      store->file = OpenAndCheck(store->fileName, true);
      if (store->file != nullptr && store->readOnly == 0) {
         Log_Warning("NVRAM: \"%s\" can only be read; the store does not write.\n",
                     store->fileName);
         store->readOnly = 1;
      }
   }
   if (store->file == nullptr) {
      if (dontCreate) {
         Log_Warning("NVRAM: \"%s\" cannot be opened and may not be created.\n",
                     store->fileName);
         Msg_PostFmt(MSG_ERROR, NVRAM_MSG_NO_FILE, store->fileName);
         FreeStore(store);
         return false;
      }
      /* A new machine has no file yet: that is no fault. */
      if (File_PathExists(store->fileName)) {
         Log_Warning("NVRAM: \"%s\" cannot be opened; a new file is made.\n", store->fileName);
         if (!MoveDamagedAside(store->fileName)) {
            FreeStore(store);
            return false;
         }
      } else {
         Log_Message("NVRAM: \"%s\" is made for a new machine.\n", store->fileName);
      }
      store->file = NvramStore_CreateFile(store->fileName);
      if (store->file == nullptr) {
         Log_Warning("NVRAM: \"%s\" cannot be created.\n", store->fileName);
         FreeStore(store);
         return false;
      }
   }
   store->desc.name = NVRAM_DEVICE_NAME;
   store->desc.remove = NvramStore_Remove;
   store->desc.checkpoint.phase = NvramStore_CheckpointPhase;
   Device_Register(&store->desc);
   VMMain *vm = Main_GetVMMain();
   if (vm != nullptr) {
      vm->nvram = store;
   }
   return true;
}

int
NvramStore_FindRecord(EncFile *file, const char *name, uint8_t header[12], bool quiet)
{
   NvramChain chain;
   if (!ScanChain(file, name, quiet, &chain)) {
      return -1;
   }
   uint64_t pos = chain.matches.empty() ? chain.end : chain.matches.front();
   uint8_t h[NVRAM_RECORD_HEADER_SIZE];
   if (!SeekTo(file, pos) ||
       (!chain.matches.empty() && ReadAll(file, h, sizeof h) != FILEIO_SUCCESS)) {
      ChainBroken(name, pos, false, quiet);
      return -1;
   }
   if (chain.matches.empty()) {
      return 0;
   }
   memcpy(header, h, sizeof h);
   return 1;
}

bool
NvramStore_ReadRecord(EncFile *file, const char *name, bool quiet, void *buffer,
                      uint32_t length)
{
   uint8_t header[NVRAM_RECORD_HEADER_SIZE];
   bool ok = NvramStore_FindRecord(file, name, header, quiet) == 1 &&
             length <= ByteOrder_GetLE32(header + NVRAM_NAME_SIZE) &&
             ReadAll(file, buffer, length) == FILEIO_SUCCESS;
   if (!ok && !quiet) {
      Msg_PostFmt(MSG_ERROR, NVRAM_MSG_READ_FAILED, name);
   }
   return ok;
}

bool
NvramStore_WriteRecord(EncFile *file, const char *name, uint32_t length, const void *data,
                       bool quiet)
{
   NvramChain chain;
   bool ok = name[0] != 0 && ScanChain(file, name, quiet, &chain);
   if (!ok) {
      return false;
   }
   if (chain.matches.empty()) {
      ok = AppendRecord(file, chain, name, length, data, length);
   } else {
      uint64_t pos = chain.matches.front();
      uint8_t header[NVRAM_RECORD_HEADER_SIZE];
      ok = SeekTo(file, pos) && ReadAll(file, header, sizeof header) == FILEIO_SUCCESS;
      uint32_t stored = ok ? ByteOrder_GetLE32(header + NVRAM_NAME_SIZE) : 0;
      if (ok && stored < length) {
         Log_Message("NVRAM: record \"%.8s\" holds %u bytes, %u are written.\n", name, stored,
                     length);
         ok = false;
      } else if (ok) {
         ok = RewriteRecord(file, chain, name, header, length, data);
      }
   }
   if (!ok && !quiet) {
      Msg_PostFmt(MSG_ERROR, NVRAM_MSG_WRITE_FAILED, name);
   }
   return ok;
}

bool
NvramStore_EnsureOpen(NvramStore *store)
{
   if (store->checkpointPending == 0) {
      return true;
   }
   store->checkpointPending = 0;
   if (store->closedForCheckpoint != 0) {
      store->closedForCheckpoint = 0;
      store->file = OpenAndCheck(store->fileName, store->readOnly != 0);
      if (store->file == nullptr) {
         Log_Warning("NVRAM: \"%s\" cannot be opened again after the checkpoint.\n",
                     store->fileName);
         return false;
      }
   }
   return true;
}

bool
NvramStore_ReadEntry(NvramStore *store, const char *name, void *buffer, uint32_t length,
                     bool recreate)
{
   if (!NvramStore_EnsureOpen(store)) {
      return false;
   }
   if (NvramStore_ReadRecord(store->file, name, recreate, buffer, length)) {
      return true;
   }
   if (!recreate) {
      return false;
   }
   Log_Message("NVRAM: record \"%.8s\" cannot be read; the file is made anew.\n", name);
   /*
    * A record merely missing (or shorter) replaces a sound file, as it
    * always has; a chain that breaks, or a record that runs past the end
    * of the file, is damage, and that file is kept.
    */
   uint8_t header[NVRAM_RECORD_HEADER_SIZE];
   int found = NvramStore_FindRecord(store->file, name, header, true);
   bool damaged = found < 0 ||
                  (found == 1 && fileOps->seek(store->file, 0, FILEIO_SEEK_CURRENT) +
                                       ByteOrder_GetLE32(header + NVRAM_NAME_SIZE) >
                                    fileOps->size(store->file));
   return RemakeFile(store, damaged) &&
          NvramStore_ReadRecord(store->file, name, false, buffer, length);
}

bool
NvramStore_WriteEntry(NvramStore *store, const char *name, const void *data, uint32_t length)
{
   if (store->readOnly != 0 || !NvramStore_EnsureOpen(store)) {
      return false;
   }
   if (NvramStore_WriteRecord(store->file, name, length, data, false)) {
      return true;
   }
   Log_Message("NVRAM: writing \"%s\" failed; the store no longer writes.\n", store->fileName);
   store->readOnly = 1;
   return false;
}

bool
NvramStore_Recreate(NvramStore *store)
{
   return RemakeFile(store, false);
}

int
NvramStore_WriteFresh(EncFile *file)
{
   if (!SeekTo(file, 0) || !EncFile_Truncate(file, 0)) {
      return NVRAM_ERROR;
   }
   int r = WriteAll(file, kFresh, sizeof kFresh);
   return r != FILEIO_SUCCESS ? r : EncFile_Flush(file);
}

int
NvramStore_FillFromImage(EncFile *file)
{
   const PlatResource *res =
      PlatResource_Find(nullptr, PlatResource_Id(NVRAM_IMAGE_ID), PlatResource_Id(PLAT_RT_RCDATA));
   if (res == nullptr || res->data == nullptr) {
      return NVRAM_NOT_FOUND;
   }
   const uint8_t *image = static_cast<const uint8_t *>(res->data);
   uint64_t length = res->size;
   if (length < NVRAM_HEADER_SIZE) {
      return NVRAM_EOF;
   }
   if (ByteOrder_GetLE32(image) != NVRAM_MAGIC || ByteOrder_GetLE32(image + 4) != NVRAM_VERSION) {
      return NVRAM_ERROR;
   }
   int r = NvramStore_WriteFresh(file);
   if (r != NVRAM_OK) {
      return r;
   }
   uint64_t off = NVRAM_HEADER_SIZE;
   while (off != length) {
      if (off + NVRAM_RECORD_HEADER_SIZE > length) {
         return NVRAM_EOF;
      }
      uint64_t dataLength = ByteOrder_GetLE32(image + off + NVRAM_NAME_SIZE);
      if (dataLength > length || off + NVRAM_RECORD_HEADER_SIZE + dataLength > length) {
         return NVRAM_EOF;
      }
      uint64_t whole = NVRAM_RECORD_HEADER_SIZE + dataLength;
      if (!IsDefaultName(image + off)) {
         r = WriteAll(file, image + off, (size_t)whole);
         if (r != FILEIO_SUCCESS) {
            return r;
         }
      }
      off += whole;
   }
   return EncFile_Flush(file);
}

int
NvramStore_CopyTemplate(const char *templatePath, EncFile *file)
{
   EncFile *tpl = nullptr;
   if (EncFile_Open(&tpl, templatePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, NVRAM_FILE_MODE) !=
          FILEIO_SUCCESS ||
       tpl == nullptr) {
      return NVRAM_NOT_FOUND;
   }
   uint8_t header[NVRAM_HEADER_SIZE];
   int r = NVRAM_NOT_FOUND;
   if (ReadAll(tpl, header, sizeof header) == FILEIO_SUCCESS && ByteOrder_GetLE32(header) == NVRAM_MAGIC &&
       ByteOrder_GetLE32(header + 4) == NVRAM_VERSION) {
      r = NvramStore_WriteFresh(file);
      while (r == NVRAM_OK) {
         uint8_t h[NVRAM_RECORD_HEADER_SIZE];
         int rr = ReadAll(tpl, h, sizeof h);
         if (rr == NVRAM_EOF) {
            break;
         }
         if (rr != FILEIO_SUCCESS) {
            r = rr;
            break;
         }
         uint32_t dataLength = ByteOrder_GetLE32(h + NVRAM_NAME_SIZE);
         if (IsDefaultName(h)) {
            if (EncFile_Seek(tpl, dataLength, FILEIO_SEEK_CURRENT) == UINT64_MAX) {
               r = NVRAM_ERROR;
            }
            continue;
         }
         r = WriteAll(file, h, sizeof h);
         if (r == NVRAM_OK) {
            r = EncFile_CopyData(tpl, file, dataLength);
         }
      }
      if (r == NVRAM_OK) {
         r = EncFile_Flush(file);
      }
   }
   EncFile_Close(tpl);
   return r;
}

char *
NvramStore_TemplatePath(void)
{
   char *install = W32Util_GetInstallPath();
   char *dir = Config_GetString(install, "%s", NVRAM_LIBDIR_SETTING);
   free(install);
   if (dir == nullptr || dir[0] == '\0') {
      free(dir);
      return nullptr;
   }
   char *path = File_PathJoinSep(dir, NVRAM_DEFAULT_TEMPLATE);
   free(dir);
   return path;
}

EncFile *
NvramStore_CreateFile(const char *path)
{
   if (RefusedAsNotRegular(path)) {
      return nullptr;
   }
   /* Only a file this call made is removed when it cannot be filled. */
   bool made = !File_PathExists(path);
   EncFile *file = nullptr;
   int r = VmDataFile_OpenForNvram(&file, path,
                                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                   Config_GetCryptoKey() != nullptr);
   if (r != 0 || file == nullptr) {
      PostWithFullPath(MSG_ERROR, NVRAM_MSG_CREATE_FAILED, path, EncFile_ErrorText(r));
      return nullptr;
   }
   char *tpl = Config_GetStringOrNull(nullptr, "%s", NVRAM_TEMPLATE_SETTING);
   if (tpl != nullptr && tpl[0] != '\0') {
      r = NvramStore_CopyTemplate(tpl, file);
      if (r == NVRAM_OK) {
         free(tpl);
         return file;
      }
      char *full = File_FullPath(path);
      char *fullTpl = File_FullPath(tpl);
      Msg_PostFmt(MSG_WARNING, NVRAM_MSG_TEMPLATE_FAILED, fullTpl != nullptr ? fullTpl : tpl,
                  full != nullptr ? full : path, EncFile_ErrorText(r));
      free(full);
      free(fullTpl);
   }
   free(tpl);
   if (NvramStore_FillFromImage(file) == NVRAM_OK) {
      return file;
   }
   char *defaultTpl = NvramStore_TemplatePath();
   if (defaultTpl != nullptr) {
      r = NvramStore_CopyTemplate(defaultTpl, file);
      if (r == NVRAM_OK) {
         free(defaultTpl);
         return file;
      }
      char *full = File_FullPath(path);
      Msg_PostFmt(MSG_WARNING, NVRAM_MSG_TEMPLATE_FAILED, defaultTpl,
                  full != nullptr ? full : path, EncFile_ErrorText(r));
      free(full);
      free(defaultTpl);
   }
   Log_Warning("NVRAM: \"%s\" starts with the clock's default records only.\n", path);
   r = NvramStore_WriteFresh(file);
   if (r == NVRAM_OK) {
      return file;
   }
   EncFile_Close(file);
   if (made) {
      (void)File_DeletePath(path);
   }
   PostWithFullPath(MSG_ERROR, NVRAM_MSG_CREATE_FAILED, path, EncFile_ErrorText(r));
   return nullptr;
}

void
NvramStore_Remove(DeviceDesc *desc)
{
   NvramStore *store = reinterpret_cast<NvramStore *>(desc);
   VMMain *vm = Main_GetVMMain();
   if (vm != nullptr && vm->nvram == store) {
      vm->nvram = nullptr;
   }
   CloseFile(store);
   free(store->fileName);
   store->fileName = nullptr;
   Device_Free(desc);
}

int
NvramStore_CheckpointPhase(CheckpointCtx *ctx, void *data)
{
   NvramStore *store = static_cast<NvramStore *>(data);
   switch (ctx->phase) {
   case CHECKPOINT_PHASE_PREPARE:
      store->checkpointPending = 1;
      store->closedForCheckpoint = 0;
      if (store->file != nullptr && RoamingVM_GetMode() != NVRAM_ROAMING_KEEP_OPEN) {
         CloseFile(store);
         store->closedForCheckpoint = 1;
      }
      return 1;
   case CHECKPOINT_PHASE_FINISHING:
      if (RoamingVM_GetMode() == NVRAM_ROAMING_KEEP_OPEN) {
         store->checkpointPending = 0;
         return 1;
      }
      return NvramStore_EnsureOpen(store) ? 1 : 0;
   default:
      return 1;
   }
}
