/*
 * snapshotFile.cpp --
 *
 *    What a snapshot file (".pqsn", a checkpoint file) holds for the host
 *    side: group "Snapshot" with the configuration text ("cfgFile"), the
 *    nvram bytes ("nvramFile") and the extended configuration text
 *    ("extendedConfigFile"); the two texts are stored with 8192 zero bytes
 *    of room, so that a configuration can later be replaced in place.
 *    Also the three files gathered from and written back to disk, and the
 *    screenshots of group "DEZADE" that the VM process stores.
 *
 *    A checkpoint file of an encrypted virtual machine is encrypted with
 *    the VM's data key, like its other files: the record's dumpers do
 *    their I/O through the encrypted-file layer with that key.
 */
#include "snapshot/snapshotInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "checkpointdumper/dumper.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/encFile.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "misc/mem.h"

namespace {

// Besides the room itself, this is the size of the zero buffers in WriteBlock and
// Snapshot_SetConfig. Changing it affects only files written afterwards, because
// Snapshot_SetConfig takes its limit from the size of the stored block and not from this constant.
const size_t kTextRoom = 8192;
// Saving, restoring and replacing all use this one name, so changing it would make the groups of
// existing snapshot files impossible to find.
const char kGroup[] = "Snapshot";
const char kScreenshotGroup[] = "DEZADE";

/*
 * The largest block read into memory whole: configuration texts, nvram
 * and screenshots are far smaller, and a damaged file must not make us
 * allocate what its header claims.
 */
const uint64_t kMaxBlock = (uint64_t)256 << 20;

/* An encrypted-file result as a SnapshotError. */
SnapshotError
EncFileError(int code)
{
   // A file that is not there gets a kind of its own, because SnapshotConfigDataGet tells a
   // missing optional file from a failed read by it.
   if (code == FILEIO_FILE_NOT_FOUND) {
      return SnapshotMakeError(SNAPSHOT_NOTFOUND);
   }
   // FileIO results and the encrypted-file layer's own codes share one integer, split at
   // ENCFILE_NOT_ENCRYPTED. That value and those above it become SNAPSHOT_ENCFILE with the code as
   // detail, and lower ones are FileIO errors.
   return code > ENCFILE_NOT_ENCRYPTED - 1 ? SnapshotMakeError(SNAPSHOT_ENCFILE, (uint32_t)code)
                                           : SnapshotMakeFileIOError(code);
}

/* A whole block of the current group into a new buffer (one spare NUL byte). */
bool
ReadWholeBlock(DumperState *d, const char *name, int32_t index, uint8_t **bytes, uint64_t *length)
{
   // Should the size stay as set here, it is above kMaxBlock and the block is refused below.
   uint64_t size = ~(uint64_t)0;
   if (!Dumper_BeginReadBlock(d, name, index, -1, &size)) {
      return false;
   }
   // The limit is tested before the allocation, and it also keeps size + 1 from wrapping.
   bool ok = size <= kMaxBlock;
   if (!ok) {
      Log_Message("SNAPSHOT: block %s of %llu bytes is too large.\n", name,
                  (unsigned long long)size);
   }
   uint8_t *buffer = nullptr;
   if (ok) {
      buffer = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE((size_t)size + 1));
      // An empty block needs no read, and a short read is a failure. On failure the output
      // parameters are left as they were, which the callers' preset null pointers rely on.
      ok = size == 0 || Dumper_ReadBlockData(d, buffer, (size_t)size) == size;
      // The spare byte ends the text even when a configuration fills its block to the last byte
      // and leaves no zero of its own.
      buffer[size] = 0;
   }
   // Once the block has been begun it is ended on the refused and the failed path too, so that the
   // dumper can go on to the next block.
   Dumper_EndReadBlock(d);
   if (!ok) {
      free(buffer);
      return false;
   }
   *bytes = buffer;
   *length = size;
   return true;
}

/* A text block, cut at its first zero byte (the room written after it). */
bool
ReadTextBlock(DumperState *d, const char *name, char **text, uint64_t *length)
{
   uint8_t *bytes;
   uint64_t size;
   // Index -1 goes with blocks that occur once in the group. The length returned is that of the
   // text: a block of 500 + 8192 bytes gives 500, while the buffer keeps all 8692 bytes and the
   // spare one.
   if (!ReadWholeBlock(d, name, -1, &bytes, &size)) {
      return false;
   }
   *text = reinterpret_cast<char *>(bytes);
   *length = strlen(*text);
   return true;
}

// Writes one block of the open group: length bytes of data, then room zero bytes. The room must
// not exceed kTextRoom, the size of the zero buffer, and length must be a real length, since
// SNAPSHOT_ABSENT is not tested for here.
bool
WriteBlock(DumperState *d, const char *name, const void *bytes, uint64_t length, size_t room)
{
   static const uint8_t zeros[kTextRoom] = {};
   // The full size is declared before any data is written. A text of 500 bytes is announced as
   // 8692 and follows as 500 bytes and then 8192 zeros; nvram has a room of 0 and skips the last
   // write.
   return Dumper_BeginWriteBlock(d, name, -1, -1, bytes, length + room, 0) &&
          (length == 0 || Dumper_WriteBlockData(d, bytes, (size_t)length) == length) &&
          (room == 0 || Dumper_WriteBlockData(d, zeros, room) == room) && Dumper_EndWriteBlock(d);
}

/* The node of uid with its snapshot file found through the search path. */
SnapshotError
FindSnapshotFile(SnapshotConfigInfo *info, const char *fn, uint32_t uid, SnapshotTreeNode **node,
                 char **path)
{
   *path = nullptr;
   *node = uid == 0 ? nullptr : SnapshotTree_FindByUID(info->root, uid);
   // UID 0 stands for no snapshot, so it is refused without searching the tree.
   if (*node == nullptr) {
      Log_Message("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, (int)uid);
      return SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
   }
   // The file name in the node may be relative, hence the search. The path found belongs to the
   // caller, and the callers free it whatever the result.
   if (!SnapshotGetFullPath(info, (*node)->fileName, path)) {
      Log_Message("SNAPSHOT: %s: Couldn't find snapshot file '%s'.\n", fn,
                  (*node)->fileName != nullptr ? (*node)->fileName : "");
      return SnapshotMakeError(SNAPSHOT_NOTFOUND);
   }
   return 0;
}

// Frees the images from index from onwards and cuts the array there. With three entries and from =
// 1, the images of entries 1 and 2 are freed and entry 0 stays. This lets a failed read drop just
// what it added.
void
FreeShots(ItemArray *shots, uint32_t from)
{
   SnapshotScreenshot *s = reinterpret_cast<SnapshotScreenshot *>(shots->buf.storage);
   // The buffer counts bytes, so the number of entries is its size divided by the item size. An
   // array not set up yet has item size 0 and must not be divided by it.
   uint32_t count = shots->itemSize == 0 ? 0 : shots->buf.size / shots->itemSize;
   for (uint32_t i = from; i < count; i++) {
      free(s[i].imageData);
   }
   ItemArray_SetCount(shots, from);
}

}  // namespace

// Frees the three buffers and marks the contents absent, so that calling it again frees only null
// pointers. The pointers must be valid or null on entry; a structure that was never filled in
// cannot be passed.
void
SnapshotConfigDataFree(SnapshotConfigData *data)
{
   free(data->cfgText);
   free(data->extendedText);
   free(data->nvram);
   data->cfgText = data->extendedText = nullptr;
   data->nvram = nullptr;
   data->cfgLength = data->extendedLength = data->nvramLength = SNAPSHOT_ABSENT;
}

// Returns the configuration as the dictionary exports it, not the bytes of the file: an encrypted
// file is unlocked through ctx and ring, and the text comes out of Dictionary_WriteToBuffer. On
// success the caller owns the text; on failure the length is not set.
SnapshotError
SnapshotGetDictData(const char *path, KeyLocatorState *ctx, KeySafeUserRing *ring, char **text,
                    uint64_t *length)
{
   const char *fn = "SnapshotGetDictData";
   *text = nullptr;
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   // The file is opened here rather than by the dictionary, so that a missing file and an I/O
   // error can be reported apart from contents that do not load.
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Log_Message("SNAPSHOT: %s: Failed to open file '%s': %s.\n", fn, path, FileIO_ResultText(r));
      return r == FILEIO_FILE_NOT_FOUND ? SnapshotMakeError(SNAPSHOT_NOTFOUND)
                                        : SnapshotMakeFileIOError(r);
   }
   Dictionary *dict = Dictionary_Create();
   SnapshotError err = 0;
   size_t size = 0;
   if (!Dictionary_LoadFromOpenFileAndUnlock(&fd, dict, ctx, ring, 0, true,
                                             STRING_ENCODING_DEFAULT)) {
      Log_Message("SNAPSHOT: %s: Failed to load dictionary from file '%s'.\n", fn, path);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   } else if (!Dictionary_WriteToBuffer(dict, false, text, &size)) {
      Log_Message("SNAPSHOT: %s: Could not reexport dictionary from file '%s'.\n", fn, path);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   } else {
      *length = strlen(*text);
   }
   // The exported text is a buffer of its own and outlives the dictionary. Both the dictionary and
   // the descriptor are released on the failing paths too.
   Dictionary_Destroy(dict);
   FileIO_CloseDescriptor(&fd);
   return err;
}

// Reads a file whole and as it is, without parsing, into a buffer the caller frees. A null key is
// passed for files that are not encrypted with the data key, such as the extended configuration.
SnapshotError
SnapshotGetFileData(const char *path, CryptoKey *key, uint8_t **bytes, uint64_t *length)
{
   const char *fn = "SnapshotGetFileData";
   *bytes = nullptr;
   EncFile *file = nullptr;
   int code = EncFile_OpenEx(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0600, key);
   if (code != FILEIO_SUCCESS) {
      Log_Message("SNAPSHOT: %s: Failed to open file '%s': %s\n", fn, path,
                  EncFile_ErrorTextNoMsgId(code));
      return EncFileError(code);
   }
   uint64_t size = EncFile_GetSize(file);
   if ((int64_t)size < 0 || size > kMaxBlock) {
      Log_Message("SNAPSHOT: %s: Failed to get size of '%s'.\n", fn, path);
      EncFile_Close(file);
      return SnapshotMakeError(SNAPSHOT_NOTFOUND);
   }
   // The size is at most kMaxBlock here, so the extra byte cannot overflow. It holds a zero, which
   // lets SnapshotConfigDataGet use the extended configuration as a C string.
   uint8_t *buffer = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE((size_t)size + 1));
   size_t done = 0;
   code = size == 0 ? 0 : EncFile_Read(file, buffer, (size_t)size, &done);
   EncFile_Close(file);
   // The read can report success and still deliver fewer bytes than the size asked for, for
   // instance when the file shrank meanwhile. That becomes an end-of-file error, so a partial
   // buffer is never returned.
   if (code != 0 || done != size) {
      if (code == 0) {
         code = FILEIO_READ_ERROR_EOF;
      }
      Log_Message("SNAPSHOT: %s: Failed to read file '%s': %s\n", fn, path,
                  EncFile_ErrorTextNoMsgId(code));
      free(buffer);
      return code > ENCFILE_NOT_ENCRYPTED - 1 ? SnapshotMakeError(SNAPSHOT_ENCFILE, (uint32_t)code)
                                              : SnapshotMakeFileIOError(code);
   }
   buffer[size] = 0;
   *bytes = buffer;
   *length = size;
   return 0;
}

// The counterpart of SnapshotGetFileData. The file is encrypted with the VM's data key unless
// plain is set or there is no record to take a key from.
SnapshotError
SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain, const uint8_t *bytes,
                    uint64_t length)
{
   const char *fn = "SnapshotSetFileData";
   // Absent means that the snapshot was taken without this file, so writing it back removes the
   // present one. A length of 0 is different: it creates the file and writes nothing.
   if (length == SNAPSHOT_ABSENT) {
      return File_DeletePath(path) == 0 ? 0 : SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
   EncFile *file = nullptr;
   int code = EncFile_OpenEx(&file, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                             FILEIO_OPEN_CREATE_EMPTY, 0600,
                             plain || info == nullptr ? nullptr : info->dataKey);
   if (code != 0) {
      Log_Message("SNAPSHOT: %s: Failed to open file '%s': Error %d.\n", fn, path, code);
   } else {
      size_t done = 0;
      if (length > 0 && (code = EncFile_Write(file, bytes, (size_t)length, &done)) != 0) {
         Log_Message("SNAPSHOT: %s: Failed to write file '%s': Error %d.\n", fn, path, code);
      } else if ((code = EncFile_Flush(file)) != 0) {
         // The flush comes before the close, so that an error in committing the data is reported
         // with its own code.
         Log_Message("SNAPSHOT: %s: Failed to commit file '%s': Error %d.\n", fn, path, code);
      }
      // The file is closed after a failed write or flush as well, but a close error counts only
      // when nothing failed before it; the first error is the one returned.
      if (EncFile_Close(file) != 0 && code == 0) {
         code = FILEIO_ERROR;
         Log_Message("SNAPSHOT: %s: Failed to close file '%s': Error %d.\n", fn, path, code);
      }
   }
   if (code == 0) {
      return 0;
   }
   return code > ENCFILE_NOT_ENCRYPTED - 1 ? SnapshotMakeError(SNAPSHOT_ENCFILE, (uint32_t)code)
                                           : SnapshotMakeFileIOError(code);
}

// Writes a configuration through a dictionary rather than as raw bytes, so that the file can carry
// the same encryption as the VM's current configuration. As in SnapshotSetFileData, an absent text
// deletes the file.
SnapshotError
SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text, uint64_t length)
{
   const char *fn = "SnapshotSetDictData";
   if (length == SNAPSHOT_ABSENT) {
      return File_DeletePath(path) == 0 ? 0 : SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult r = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN_CREATE_EMPTY, 0600);
   if (r != FILEIO_SUCCESS) {
      Log_Message("SNAPSHOT: %s: Couldn't create dictionary.\n", fn);
      return SnapshotMakeFileIOError(r);
   }
   Dictionary *dict = Dictionary_Create();
   // The text comes with a length and need not end in a zero byte, but Dictionary_LoadFromBuffer
   // is given a C string, so a terminated copy is made.
   std::string copy(text, (size_t)length);
   SnapshotError err = 0;
   // The keys are copied before the dictionary is written, as the write takes its encryption from
   // the dictionary. If they cannot be copied, nothing is written, so the configuration of an
   // encrypted VM does not land on disk in plain text.
   if (info != nullptr && info->cfg.dict != nullptr && Dictionary_IsEncrypted(info->cfg.dict) &&
       !Dictionary_CopyKeys(dict, info->cfg.dict)) {
      Log_Message("SNAPSHOT: %s: Couldn't load dictionary encryption.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   } else if (!Dictionary_LoadFromBuffer(dict, copy.c_str(), 0, true)) {
      Log_Message("SNAPSHOT: %s: Couldn't import dictionary.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   } else if (!Dictionary_WriteToOpenFile(dict, &fd)) {
      Log_Message("SNAPSHOT: %s: Couldn't write dictionary.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   Dictionary_Destroy(dict);
   // A true result means that the close failed. The call stands first in the condition so that the
   // descriptor is closed whatever happened before.
   if (FileIO_CloseDescriptor(&fd) && err == 0) {
      Log_Message("SNAPSHOT: %s: Couldn't close dictionary.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
   return err;
}

// Gathers the three files of the current VM for a dump. The configuration must be there; nvram and
// extended configuration may be missing and are then marked absent. On any other error everything
// gathered is freed, so the caller has nothing to clean up.
SnapshotError
SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData *data)
{
   const char *fn = "SnapshotConfigDataGet";
   memset(data, 0, sizeof *data);
   data->cfgLength = data->extendedLength = data->nvramLength = SNAPSHOT_ABSENT;
   SnapshotError err = SnapshotGetDictData(info->cfgPath, info->ctx, info->ring, &data->cfgText,
                                           &data->cfgLength);
   // The nvram file is encrypted with the data key, while the extended configuration further down
   // is read without one.
   if (err == 0 && info->nvramFullPath != nullptr) {
      err = SnapshotGetFileData(info->nvramFullPath, info->dataKey, &data->nvram,
                                &data->nvramLength);
      // A VM may name an nvram file that does not exist yet, and a snapshot of it must still
      // succeed.
      if (SnapshotErrorKind(err) == SNAPSHOT_NOTFOUND) {
         err = 0;
         data->nvramLength = SNAPSHOT_ABSENT;
      }
   }
   if (err == 0 && info->extendedConfigFullPath == nullptr) {
      Log_Message("SNAPSHOT: Current VM has no extended configuration file.\n");
   } else if (err == 0) {
      uint8_t *bytes = nullptr;
      err = SnapshotGetFileData(info->extendedConfigFullPath, nullptr, &bytes,
                                &data->extendedLength);
      data->extendedText = reinterpret_cast<char *>(bytes);
      if (SnapshotErrorKind(err) == SNAPSHOT_NOTFOUND) {
         err = 0;
         data->extendedLength = SNAPSHOT_ABSENT;
      }
   }
   if (err != 0) {
      SnapshotConfigDataFree(data);
   }
   return SnapshotLogFailure(fn, err);
}

// Both saving and restoring get their dumper here, so both use the record's data key; without a
// record the dumper has no key. The caller releases it with free.
DumperState *
SnapshotDumperOpen(SnapshotConfigInfo *info)
{
   return Dumper_Create(nullptr, info != nullptr ? info->dataKey : nullptr);
}

// Moves the contents between data and the group "Snapshot", which the caller must have begun on
// the dumper and must end afterwards. The configuration is required in both directions. For a dump
// its length must be a real one, because only the other two blocks are tested for SNAPSHOT_ABSENT.
SnapshotError
SnapshotDumperDataWithDumper(DumperState *d, SnapshotConfigData *data, bool dump, bool configOnly)
{
   const char *fn = "SnapshotDumperDataWithDumper";
   bool ok = dump ? WriteBlock(d, "cfgFile", data->cfgText, data->cfgLength, kTextRoom)
                  : ReadTextBlock(d, "cfgFile", &data->cfgText, &data->cfgLength);
   if (!ok) {
      Log_Message("SNAPSHOT: %s: Failed to %s config file.\n", fn, dump ? "dump" : "restore");
      return SnapshotMakeError(SNAPSHOT_DUMPER);
   }
   // Snapshot_GetConfig needs just the text. The lengths are set so that the blocks skipped look
   // absent instead of empty.
   if (configOnly) {
      if (!dump) {
         data->nvramLength = data->extendedLength = SNAPSHOT_ABSENT;
      }
      return 0;
   }
   SnapshotError err = 0;
   if (dump) {
      // An absent file gets no block at all, which is how a restore tells it from an empty one.
      // After a failed nvram block the extended configuration is still tried, and the error is
      // kept for the return.
      if (data->nvramLength != SNAPSHOT_ABSENT &&
          !WriteBlock(d, "nvramFile", data->nvram, data->nvramLength, 0)) {
         Log_Message("SNAPSHOT: %s: Failed to dump nvram file.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_DUMPER);
      }
      if (data->extendedLength != SNAPSHOT_ABSENT &&
          !WriteBlock(d, "extendedConfigFile", data->extendedText, data->extendedLength,
                      kTextRoom)) {
         Log_Message("SNAPSHOT: %s: Failed to dump extended config.\n", fn);
         return SnapshotMakeError(SNAPSHOT_DUMPER);
      }
      return err;
   }
   // These blocks exist only if the VM had the files, so one that cannot be read is marked absent
   // and the restore goes on. ReadWholeBlock leaves the pointer alone in that case, so it stays
   // null.
   if (!ReadWholeBlock(d, "nvramFile", -1, &data->nvram, &data->nvramLength)) {
      data->nvramLength = SNAPSHOT_ABSENT;
   }
   if (!ReadTextBlock(d, "extendedConfigFile", &data->extendedText, &data->extendedLength)) {
      data->extendedLength = SNAPSHOT_ABSENT;
   }
   return 0;
}

// Saves data to a new checkpoint file or restores it from one. For a dump data is only read and
// stays the caller's. For a restore it is overwritten without being freed, so it must not hold
// buffers; on success the caller frees it with SnapshotConfigDataFree, on failure that has been
// done.
SnapshotError
SnapshotDumperData(SnapshotConfigInfo *info, const char *path, SnapshotConfigData *data,
                   bool dump, bool configOnly)
{
   const char *fn = "SnapshotDumperData";
   DumperState *d = SnapshotDumperOpen(info);
   SnapshotError err = 0;
   if (dump) {
      if (!Dumper_BeginSave(d, 1, path, false, 0)) {
         Log_Message("SNAPSHOT: %s: Failed to initiate checkpoint save to '%s'.\n", fn, path);
         err = SnapshotMakeError(SNAPSHOT_DUMPER);
      } else {
         if (!Dumper_BeginGroup(d, kGroup)) {
            Log_Message("SNAPSHOT: %s: Failed to save Snapshot group.\n", fn);
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         } else {
            err = SnapshotDumperDataWithDumper(d, data, true, configOnly);
            // Group and save are ended even when the contents failed, and their own failures count
            // only if there was no error before.
            if (!Dumper_EndGroup(d) && err == 0) {
               err = SnapshotMakeError(SNAPSHOT_DUMPER);
            }
         }
         if (!Dumper_EndSave(d, 1) && err == 0) {
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         }
      }
   } else {
      // Cleared before the file is opened, so that the cleanup at the end finds null pointers
      // whichever step fails.
      memset(data, 0, sizeof *data);
      data->cfgLength = data->extendedLength = data->nvramLength = SNAPSHOT_ABSENT;
      DumperResult r = Dumper_BeginRestore(d, path, false);
      if (r != DUMPER_SUCCESS) {
         Log_Message("SNAPSHOT: %s: Failed to initiate checkpoint restore to '%s': %s.\n", fn,
                     path, Dumper_ErrorText(r));
         err = SnapshotMakeError(SNAPSHOT_DUMPER);
      } else {
         if (!Dumper_BeginRestoreGroup(d, kGroup)) {
            Log_Message("SNAPSHOT: %s: Failed to checkpoint restore Snapshot group.\n", fn);
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         } else {
            err = SnapshotDumperDataWithDumper(d, data, false, configOnly);
            Dumper_EndRestoreGroup(d, kGroup);
         }
         if (!Dumper_EndRestore(d, false) && err == 0) {
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         }
      }
      if (err != 0) {
         SnapshotConfigDataFree(data);
      }
   }
   free(d);
   return SnapshotLogFailure(fn, err);
}

// Returns the configuration text stored in snapshot uid, which the caller releases with free. The
// record is taken under a read lock that is held while the snapshot file is read.
SnapshotError
Snapshot_GetConfig(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                   uint32_t uid, char **text)
{
   const char *fn = "Snapshot_GetConfig";
   if (text != nullptr) {
      *text = nullptr;
   }
   if (configPath == nullptr || text == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_READ, &info);
   SnapshotTreeNode *node = nullptr;
   char *path = nullptr;
   if (err == 0) {
      err = FindSnapshotFile(info, fn, uid, &node, &path);
   }
   if (err == 0) {
      SnapshotConfigData data;
      err = SnapshotDumperData(info, path, &data, false, true);
      if (err == 0) {
         *text = data.cfgText;
         // The text now belongs to the caller, so its pointer is cleared before the rest is freed.
         // After an error there is nothing to free, since SnapshotDumperData has done it.
         data.cfgText = nullptr;
         SnapshotConfigDataFree(&data);
      }
   }
   free(path);
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Replaces the configuration inside the snapshot file without rewriting the file: the block keeps
// its size, and the new text must fit into the old text and its room together. It needs the write
// lock, where Snapshot_GetConfig takes the read lock.
SnapshotError
Snapshot_SetConfig(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                   uint32_t uid, const char *text)
{
   const char *fn = "Snapshot_SetConfig";
   if (configPath == nullptr || text == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_WRITE, &info);
   SnapshotTreeNode *node = nullptr;
   char *path = nullptr;
   if (err == 0) {
      err = FindSnapshotFile(info, fn, uid, &node, &path);
   }
   DumperState *d = nullptr;
   if (err == 0) {
      d = SnapshotDumperOpen(info);
      // The last argument is true here, unlike in the calls that only read, because a block of
      // this file is going to be overwritten.
      DumperResult r = Dumper_BeginRestore(d, path, true);
      if (r != DUMPER_SUCCESS) {
         Log_Message("SNAPSHOT: %s: Failed to initiate checkpoint restore to '%s': %s.\n", fn,
                     path, Dumper_ErrorText(r));
         err = SnapshotMakeError(SNAPSHOT_DUMPER);
      } else {
         uint64_t size = ~(uint64_t)0;
         size_t length = strlen(text);
         if (!Dumper_BeginRestoreGroup(d, kGroup)) {
            Log_Message("SNAPSHOT: %s: Failed to checkpoint restore Snapshot group.\n", fn);
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         } else if (!Dumper_BeginOverwriteBlock(d, "cfgFile", -1, -1, &size)) {
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         } else {
            if (length > size) {
               /* Checked before anything is written, so the file stays as it was. */
               Log_Message("SNAPSHOT: %s: The new configuration (%zu bytes) does not fit the "
                           "%llu bytes stored.\n",
                           fn, length, (unsigned long long)size);
               err = SnapshotMakeError(SNAPSHOT_DUMPER);
            } else {
               static const uint8_t zeros[kTextRoom] = {};
               bool ok = length == 0 || Dumper_OverwriteBlockData(d, text, length) == length;
               // The remainder is filled with zeros, since readers cut the text at the first zero
               // byte and would otherwise see the tail of the old one. With a block of 8692 bytes
               // and a text of 8, 8684 are left and go out as 8192 and 492. A text of exactly the
               // block's size leaves nothing to fill.
               for (uint64_t left = size - length; ok && left > 0;) {
                  size_t n = (size_t)std::min<uint64_t>(left, kTextRoom);
                  ok = Dumper_OverwriteBlockData(d, zeros, n) == n;
                  left -= n;
               }
               if (!ok) {
                  err = SnapshotMakeError(SNAPSHOT_DUMPER);
               }
            }
            Dumper_EndOverwriteBlock(d);
         }
         if (err == 0) {
            Dumper_EndRestoreGroup(d, kGroup);
         }
         if (!Dumper_EndRestore(d, false) && err == 0) {
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         }
      }
      free(d);
   }
   free(path);
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Appends the screenshots of a checkpoint file to shots, which may already hold some. On failure
// the array is back at the entries it had before the call. Each entry owns its image, so release
// the array with Snapshot_FreeScreenshots.
SnapshotError
SnapshotReadScreenshots(const char *path, CryptoKey *key, ItemArray *shots)
{
   if (shots->itemSize == 0) {
      ItemArray_Reset(shots, 0, sizeof(SnapshotScreenshot));
   }
   // The number of entries at the start is the point to which a failure cuts the array back.
   uint32_t first = shots->buf.size / shots->itemSize;
   DumperState *d = Dumper_Create(nullptr, key);
   SnapshotError err = 0;
   if (Dumper_BeginRestoreEx(d, path, false, true) != DUMPER_SUCCESS) {
      free(d);
      return SnapshotMakeError(SNAPSHOT_DUMPER);
   }
   if (!Dumper_BeginRestoreGroup(d, kScreenshotGroup)) {
      err = SnapshotMakeError(SNAPSHOT_DUMPER);
   } else {
      uint32_t count = 0;
      // A file may hold an image without a count. It is then taken to have one screenshot, and its
      // display items are not read.
      bool counted = Dumper_ReadItem(d, "checkpoint.mks.numScreenshots", -1, -1, &count, 4);
      if (!counted) {
         count = 1;
      }
      /*
       * The array grows by the screenshots actually read, never by the
       * count the file claims: a damaged count fails at the first image
       * that is not there.
       */
      for (uint32_t i = 0; i < count && err == 0; i++) {
         SnapshotScreenshot shot = {};
         // The first image has a block name of its own without an index; the later ones share a
         // name and are told apart by index. For i = 0 that is "imageData" with -1, for i = 1
         // "checkpoint.mks.screenshot" with 1. The display items below use index 0 for the first
         // one as well.
         bool ok = ReadWholeBlock(d, i == 0 ? "imageData" : "checkpoint.mks.screenshot",
                                  i == 0 ? -1 : (int32_t)i, &shot.imageData, &shot.imageLength);
         if (ok && counted) {
            int32_t index = (int32_t)i;
            ok = Dumper_ReadItem(d, "checkpoint.mks.displayTopology.displayId", index, -1,
                                 &shot.displayId, 2) &&
                 Dumper_ReadItem(d, "checkpoint.mks.displayTopology.isPrimary", index, -1,
                                 &shot.isPrimary, 2) &&
                 Dumper_ReadItem(d, "checkpoint.mks.displayTopology.positionX", index, -1,
                                 &shot.positionX, 4) &&
                 Dumper_ReadItem(d, "checkpoint.mks.displayTopology.positionY", index, -1,
                                 &shot.positionY, 4);
         } else if (ok) {
            // The only screenshot counts as the primary display; its id and position stay 0 from
            // the initialisation.
            shot.isPrimary = 1;
         }
         uint32_t n = shots->buf.size / shots->itemSize;
         if (ok && ItemArray_SetCount(shots, n + 1)) {
            // The structure is copied byte by byte, and the image pointer with it, so the array
            // entry now owns the image. In the other branch nobody owns it yet and it is freed
            // here.
            memcpy(shots->buf.storage + (size_t)n * shots->itemSize, &shot, sizeof shot);
         } else {
            free(shot.imageData);
            err = SnapshotMakeError(SNAPSHOT_DUMPER);
         }
      }
      Dumper_EndRestoreGroup(d, kScreenshotGroup);
   }
   if (!Dumper_EndRestore(d, false) && err == 0) {
      err = SnapshotMakeError(SNAPSHOT_DUMPER);
   }
   free(d);
   if (err != 0) {
      // Also drops the images read before the failing one, so that the caller never gets part of a
      // file's screenshots.
      FreeShots(shots, first);
   }
   return err;
}

/* The screenshots of snapshot uid; one powered off has none. */
SnapshotError
SnapshotScreenshotsOf(SnapshotConfigInfo *info, const char *fn, uint32_t uid, ItemArray *shots)
{
   SnapshotTreeNode *node = uid == 0 ? nullptr : SnapshotTree_FindByUID(info->root, uid);
   if (node == nullptr) {
      Log_Message("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, (int)uid);
      return SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
   }
   // Tested before the file is searched for, so a snapshot of this type succeeds with nothing
   // added even if its file is missing.
   if (node->type == SNAPSHOT_TYPE_POWERED_OFF) {
      return 0;
   }
   char *path = nullptr;
   SnapshotError err = FindSnapshotFile(info, fn, uid, &node, &path);
   if (err == 0) {
      err = SnapshotReadScreenshots(path, info->dataKey, shots);
   }
   free(path);
   return err;
}

// Adds the screenshots of snapshot uid to those already in shots, so one array can collect several
// snapshots. A read lock is enough, as nothing is changed.
SnapshotError
Snapshot_GetSnapshotScreenshotEx(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring, uint32_t uid, ItemArray *shots)
{
   const char *fn = "SnapshotGetSnapshotScreenshotEx";
   if (configPath == nullptr || shots == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   if (err == 0) {
      err = SnapshotScreenshotsOf(info, fn, uid, shots);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_GetSuspendedScreenshotEx(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, ItemArray *shots)
{
   const char *fn = "Snapshot_GetSuspendedScreenshotEx";
   if (configPath == nullptr || shots == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   // A VM without a suspended state is no error: the call succeeds and leaves the array as it was.
   if (err == 0 && info->vmState != nullptr) {
      err = SnapshotReadScreenshots(info->vmState, info->dataKey, shots);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Here the configuration and the snapshot database come from memory, but the snapshot file itself
// is still read from disk. No key locator or key ring is passed on.
SnapshotError
Snapshot_GetSnapshotScreenshotFromBuffers(const char *configText, const char *dbText, uint32_t uid,
                                          ItemArray *shots)
{
   const char *fn = "Snapshot_GetSnapshotScreenshotFromBuffers";
   if (configText == nullptr || shots == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoReadFromBuffers(configText, dbText, nullptr, nullptr, &info);
   if (err == 0) {
      err = SnapshotScreenshotsOf(info, fn, uid, shots);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

void
Snapshot_FreeScreenshots(ItemArray *shots)
{
   if (shots->itemSize != 0) {
      // The images must go first, because their pointers are stored in the buffer destroyed below.
      // An array that was never set up has no entries and skips this step.
      FreeShots(shots, 0);
   }
   ByteBuf_Destroy(&shots->buf);
}
