/*
 * vmDataFile.cpp --
 *
 *    The machine's data files through the encrypted-file layer (see
 *    vmDataFile.h).
 */
#include "qor/state/vmDataFile.h"

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "file/encFile.h"
#include "log/log.h"

#include <cstdlib>

namespace {

// Opens the machine's files with the data key of its snapshot configuration and folds the results
// of all layers into one value, kind in the low 32 bits and code above them. The two openers at
// the end fetch the configuration's name, go through VmDataFile_Open and turn its result into an
// int code or a null pointer. The mode gives a newly created file to its owner alone.
enum { VMDATAFILE_MODE = 0600 };

uint32_t
VmDataFileAccess(bool readOnly)
{
   return readOnly ? FILEIO_OPEN_ACCESS_READ : FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
}

}  // namespace

SnapshotError
SnapshotError_FromEncFile(int32_t code)
{
   if (code == 0) {
      return 0;
   }
   // ENCFILE_NOT_ENCRYPTED itself already counts as the encrypted layer's code; the code just
   // below it is the last of the file layer's.
   uint32_t kind = code > ENCFILE_NOT_ENCRYPTED - 1 ? SNAPSHOT_ENCFILE : SNAPSHOT_FILEIO;
   return SnapshotMakeError(kind, (uint32_t)code);
}

SnapshotError
VmDataFile_Open(const char *configPath, Dictionary *dict, KeySafeUserRing *keySafe,
                const char *path, bool readOnly, EncFile **out)
{
   (void)dict;
   if (configPath == nullptr || path == nullptr || out == nullptr) {
      return SNAPSHOT_INVAL;
   }
   *out = nullptr;
   CryptoKey *key = nullptr;
   SnapshotError err = Snapshot_GetDataKey(configPath, Config_GetKeyRing(), keySafe, &key);
   FileIOOpenAction action = readOnly ? FILEIO_OPEN : FILEIO_OPEN_CREATE;
   if ((err & 0xFFFFFFFFu) == SNAPSHOT_VERSION) {
      if (Config_GetCryptoKey() != nullptr) {
         Log_Message("VMDATAFILE: \"%s\" of an encrypted machine without snapshot data: %s\n",
                     path, Snapshot_ErrorText(err));
         return err;
      }
      Log_Message("VMDATAFILE: \"%s\" is opened plainly: %s\n", path, Snapshot_ErrorText(err));
      int r = EncFile_Open(out, path, VmDataFileAccess(readOnly), action, VMDATAFILE_MODE);
      return SnapshotError_FromEncFile(r);
   }
   if (err != 0) {
      Log_Message("VMDATAFILE: the snapshot configuration of \"%s\" cannot be read: %s\n",
                  configPath, Snapshot_ErrorText(err));
      return err;
   }
   int r = EncFile_OpenEx(out, path, VmDataFileAccess(readOnly), action, VMDATAFILE_MODE, key);
   if (key != nullptr) {
      // The key reference is given back whether or not the open worked.
      CryptoKey_Release(key);
   }
   return SnapshotError_FromEncFile(r);
}

int
VmDataFile_OpenForNvram(EncFile **out, const char *path, uint32_t access, bool withKeys)
{
   if (!withKeys) {
      return EncFile_Open(out, path, access, FILEIO_OPEN_CREATE, VMDATAFILE_MODE);
   }
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = VmDataFile_Open(cfg, Config_GetMainDict(), Config_GetAllKeysCache(), path,
                                       false, out);
   free(cfg);
   uint32_t kind = (uint32_t)(err & 0xFFFFFFFFu);
   if (kind == 0) {
      return 0;
   }
   if (kind == SNAPSHOT_FILEIO || kind == SNAPSHOT_ENCFILE) {
      // Undoes the wrapping, so both values of withKeys answer in the same codes: an open result
      // of 12 becomes kind 22 with 12 above it and comes back as 12.
      return (int)(err >> 32);
   }
   // There is no file code to pass on here, for instance when the configuration has no name
   // (SNAPSHOT_INVAL).
   return 2;
}

void *
VmDataFile_DumperOpen(DumperState *dumper, const char *path, bool create, int access,
                      void *userData)
{
   (void)userData;
   char *cfg = Config_GetFileNameCopy();
   EncFile *file = nullptr;
   SnapshotError err = VmDataFile_Open(cfg, Config_GetMainDict(), Config_GetAllKeysCache(), path,
                                       !create && (access & DUMPER_ACCESS_WRITE) == 0, &file);
   free(cfg);
   if (err != 0) {
      Log_Message("VMDATAFILE: \"%s\" cannot be opened: %s\n", path, Snapshot_ErrorText(err));
      return nullptr;
   }
   // Switched only after a successful open: the pointer returned is an EncFile, so the dumper has
   // to use that layer's functions on it.
   Dumper_SetEncFileIO(dumper);
   return file;
}
