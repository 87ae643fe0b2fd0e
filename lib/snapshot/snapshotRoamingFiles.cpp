/*
 * snapshotRoamingFiles.cpp --
 *
 *    Files of a roaming virtual machine: the state files copied between
 *    the master and the shadow directories (copied in 128 KB pieces
 *    through an aligned buffer, counted into the byte progress), the
 *    replacement of the master's state files that never leaves a target
 *    missing or torn, and the names of pending disks beside a master disk.
 */
#include "snapshot/snapshotRoamingInt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

// Picks, measures, copies, replaces and deletes state files, and keeps the byte count behind the
// reported percentage. Names from RoamingVMStateFiles can be sized by RoamingVMListSize and handed
// to RoamingVMCopyList or RoamingVMReplaceList, which both pass single files to RoamingVMCopyFile;
// each piece it writes is booked through RoamingVMProgressAdd. Work that reports its own done and
// total values goes through RoamingVMProgressStep, then RoamingVMStepProgress, then
// RoamingVMProgressAdd. The step hook is the only mutable state held at file level.
const size_t kCopyPiece = 131072;
// kCopyPiece has to stay a multiple of this, as aligned_alloc wants: 131072 = 32 * 4096.
const size_t kCopyAlign = 4096;

RoamingVMStepHook gStepHook = nullptr;

/* Replaces ".qor" or ".cfg" at the end of name with extension. */
std::string
WithExtension(const std::string &name, const char *extension)
{
   // The comparison ignores case: "VM.CFG" with ".pqem" gives "VM.pqem". A name with any other
   // ending keeps it, so "vm.old" gives "vm.old.pqem".
   size_t n = name.size();
   if (n >= 4 && (strcasecmp(name.c_str() + n - 4, ".qor") == 0 ||
                  strcasecmp(name.c_str() + n - 4, ".cfg") == 0)) {
      return name.substr(0, n - 4) + extension;
   }
   return name + extension;
}

// fmt must take a string and then an int. A result of FILEIO_SUCCESS is turned into FILEIO_ERROR,
// so a failed copy cannot return an error built from a success code.
SnapshotError
CopyError(const char *fmt, const std::string &path, FileIOResult result)
{
   RoamingVMLog("RoamingVMCopyFile", fmt, path.c_str(), (int)result);
   return SnapshotMakeFileIOError(result == FILEIO_SUCCESS ? FILEIO_ERROR : result);
}

}  // namespace

void
RoamingVMLog(const char *function, const char *fmt, ...)
{
   // Longer messages are cut to 1023 characters by vsnprintf.
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   Log_Message("ROAMINGVM:  %s: %s\n", function, text);
}

// All counters start at zero, and while the total is zero Report makes no call, so the total has
// to be set before the callback hears anything.
void
RoamingVMProgressInit(RoamingVMProgress *progress, RoamingVMProgressFunc callback, void *data)
{
   *progress = RoamingVMProgress{callback, data, 0, 0, 0, 0};
}

namespace {

/* Bytes done plus the finished part of the step under way, as a percent of the total. */
void
Report(RoamingVMProgress *progress)
{
   if (progress->callback != nullptr && progress->total != 0) {
      // With total 4000, done 1000 and stepDone 500 this reports 37. The clamp keeps the result at
      // 100 or below when more bytes are booked than were planned, for instance when a file grew
      // after it was measured. The callback's answer is not used here.
      uint64_t done = progress->done + progress->stepDone;
      done = done > progress->total ? progress->total : done;
      progress->callback(progress->data, (int)(done * 100 / progress->total));
   }
}

}  // namespace

// Sets the bytes the coming step is worth without adding them to done; RoamingVMProgressAdd books
// them once the step has finished.
void
RoamingVMProgressStep(RoamingVMProgress *progress, uint64_t bytes)
{
   if (progress != nullptr) {
      progress->step = bytes;
      progress->stepDone = 0;
   }
}

bool
RoamingVMStepProgress(void *data, uint64_t done, uint64_t total)
{
   RoamingVMProgress *progress = static_cast<RoamingVMProgress *>(data);
   if (progress != nullptr && total != 0) {
      // Scales the step's own units to bytes: a step of 1000 bytes at done 3 of total 4 gives 750.
      // The 128-bit product keeps step * done from overflowing.
      uint64_t part = (uint64_t)((unsigned __int128)progress->step * (done > total ? total : done) /
                                 total);
      // Reports only forward movement, so a repeated or smaller done value neither calls back
      // again nor lowers the percentage.
      if (part > progress->stepDone) {
         progress->stepDone = part;
         Report(progress);
      }
   }
   return true;
}

void
RoamingVMProgressAdd(RoamingVMProgress *progress, uint64_t bytes)
{
   if (progress == nullptr) {
      return;
   }
   // The step's partial count is cleared as its bytes enter done; otherwise they would be counted
   // twice in Report.
   progress->done += bytes;
   progress->step = progress->stepDone = 0;
   Report(progress);
}

std::string
RoamingVMJoin(const std::string &dir, const std::string &name)
{
   // A full path wins over dir, so a name list may mix bare names with full paths.
   if (File_IsFullPath(name.c_str()) || dir.empty()) {
      return name;
   }
   char *joined = File_PathJoinSep(dir.c_str(), name.c_str());
   std::string result = joined;
   free(joined);
   return result;
}

std::string
RoamingVMBaseName(const std::string &path)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(path.c_str(), &dir, &base);
   std::string result = base == nullptr ? path : base;
   free(dir);
   free(base);
   return result;
}

std::vector<std::string>
RoamingVMStateFiles(const RoamingVMInfo *info, const std::string &nvram, bool withState,
                    bool withPolicy)
{
   std::vector<std::string> names;
   if (withState) {
      // An empty nvram setting falls back to the name "nvram"; a setting with directories is cut
      // to its last component.
      names.push_back(RoamingVMBaseName(nvram.empty() ? "nvram" : nvram));
      names.push_back(WithExtension(info->cfgName, ".pqem"));
      names.push_back(WithExtension(info->cfgName, ".pqss"));
   }
   // Policy files are listed only when the master path is a managed one, whatever the caller asked
   // for.
   if (withPolicy && PolicyPath_IsManagedVMFile(info->masterPath.c_str())) {
      names.push_back(WithExtension(info->cfgName, ".pqpl"));
      names.push_back("jexa.dat");
   }
   return names;
}

uint64_t
RoamingVMListSize(const std::string &dir, const std::vector<std::string> &names)
{
   uint64_t total = 0;
   for (const std::string &name : names) {
      int64_t size = File_GetSizeEx(RoamingVMJoin(dir, name).c_str());
      // A file whose size cannot be had (negative) adds nothing, in line with the copy loops,
      // which skip missing sources.
      total += size > 0 ? (uint64_t)size : 0;
   }
   return total;
}

// Copies piece by piece and returns the first error met. A failure can leave a partial target
// behind; RoamingVMReplaceList and LibCloneLink unlink theirs.
SnapshotError
RoamingVMCopyFile(const std::string &source, const std::string &target, bool writeThrough,
                  RoamingVMProgress *progress)
{
   FileIODescriptor in;
   FileIODescriptor out;
   FileIO_InitDescriptor(&in);
   FileIO_InitDescriptor(&out);
   FileIOResult r = FileIO_Open(&in, source.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      return CopyError("Unable to read-open %s: file err %d", source, r);
   }
   uint32_t flags = FILEIO_OPEN_ACCESS_WRITE | (writeThrough ? (uint32_t)FILEIO_OPEN_SYNC : 0u);
   r = FileIO_Create(&out, target.c_str(), flags, FILEIO_OPEN_CREATE_EMPTY, 0600);
   if (r != FILEIO_SUCCESS) {
      FileIO_CloseDescriptor(&in);
      return CopyError("Unable to write-open %s: file err %d", target, r);
   }
   void *buffer = aligned_alloc(kCopyAlign, kCopyPiece);
   if (buffer == nullptr) {
      MEM_ALLOC_PANIC();
   }
   SnapshotError err = 0;
   for (;;) {
      size_t got = 0;
      r = FileIO_ReadFull(&in, buffer, kCopyPiece, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         err = CopyError("Unable to read from %s: file err %d", source, r);
         break;
      }
      // The last read can bring data together with the end-of-file result, so the data is written
      // before the loop tests for the end. A file of 300000 bytes goes out as 131072, 131072 and
      // 37856.
      if (got > 0) {
         FileIOResult w = FileIO_Write(&out, buffer, got, nullptr);
         if (w != FILEIO_SUCCESS) {
            err = CopyError("Unable to write to %s: file err %d", target, w);
            break;
         }
         RoamingVMProgressAdd(progress, got);
      }
      if (r == FILEIO_READ_ERROR_EOF || got < kCopyPiece) {
         break;
      }
   }
   free(buffer);
   if (err == 0 && writeThrough && FileIO_Sync(&out) != 0) {
      err = CopyError("Unable to write to %s: file err %d", target, FILEIO_ERROR);
   }
   FileIO_CloseDescriptor(&in);
   // The descriptor is closed in every case, but a close failure counts only if no earlier error
   // is to be returned.
   if (FileIO_CloseDescriptor(&out) && err == 0) {
      err = CopyError("Unable to write to %s: file err %d", target, FILEIO_ERROR);
   }
   return err;
}

SnapshotError
RoamingVMCopyList(const std::string &fromDir, const std::string &toDir,
                  const std::vector<std::string> &names, bool writeThrough,
                  RoamingVMProgress *progress)
{
   for (const std::string &name : names) {
      std::string from = RoamingVMJoin(fromDir, name);
      // A missing source is no error, and a target of that name stays as it is;
      // RoamingVMReplaceList deletes it instead.
      if (!File_PathExists(from.c_str())) {
         continue;
      }
      std::string to = RoamingVMJoin(toDir, RoamingVMBaseName(name));
      SnapshotError err = RoamingVMCopyFile(from, to, writeThrough, progress);
      if (err != 0) {
         Log_Message("RoamingVM: could not copy to %s: %d\n", to.c_str(), (int)SnapshotErrorKind(err));
         return err;
      }
   }
   return 0;
}

// Makes the targets match the sources in two passes: existing sources are copied and moved into
// place one by one, then targets without a source are deleted. A copy error returns before any
// deletion, though files already replaced stay replaced.
SnapshotError
RoamingVMReplaceList(const std::string &fromDir, const std::string &toDir,
                     const std::vector<std::string> &names, RoamingVMProgress *progress)
{
   std::vector<std::string> orphans;
   for (const std::string &name : names) {
      std::string from = RoamingVMJoin(fromDir, name);
      std::string to = RoamingVMJoin(toDir, RoamingVMBaseName(name));
      if (!File_PathExists(from.c_str())) {
         orphans.push_back(to);
         continue;
      }
      // The written-through copy is made beside the target and moved over it only when complete,
      // so a copy cut short leaves the old target whole.
      std::string temp = to + ".sync";
      SnapshotError err = RoamingVMCopyFile(from, temp, true, progress);
      if (err == 0 && !File_MoveIntoPlace(to.c_str(), temp.c_str())) {
         err = SnapshotMakeFileIOError(FILEIO_ERROR);
      }
      if (err != 0) {
         File_Unlink(temp.c_str());
         Log_Message("RoamingVM: could not copy to %s: %d\n", to.c_str(), (int)SnapshotErrorKind(err));
         return err;
      }
      RoamingVMStepDone("replace-file");
   }
   bool deleted = true;
   for (const std::string &path : orphans) {
      // A file that is already gone counts as deleted. The loop goes on after a failure, so one
      // stubborn file does not keep the others.
      if (File_Unlink(path.c_str()) != 0 && File_PathExists(path.c_str())) {
         Log_Message("RoamingVM: could not delete %s\n", path.c_str());
         deleted = false;
      }
   }
   if (!deleted) {
      Log_Message("RoamingVM: failed to delete master files\n");
      return SnapshotMakeFileIOError(FILEIO_ERROR);
   }
   return 0;
}

// Tries every name even after a failure; false means at least one file is still there.
bool
RoamingVMDeleteList(const std::string &dir, const std::vector<std::string> &names)
{
   bool ok = true;
   for (const std::string &name : names) {
      std::string path = RoamingVMJoin(dir, RoamingVMBaseName(name));
      if (File_Unlink(path.c_str()) != 0 && File_PathExists(path.c_str())) {
         Log_Message("RoamingVM: could not delete %s\n", path.c_str());
         ok = false;
      }
   }
   return ok;
}

char *
Snapshot_RoamingVMPendingName(const char *diskPath)
{
   if (diskPath == nullptr) {
      return nullptr;
   }
   std::string path = diskPath;
   size_t slash = path.find_last_of("/\\");
   size_t dot = path.rfind('.');
   std::string stem = path;
   std::string extension;
   // A dot before the last separator belongs to a directory: "/vm.d/disk" has no extension.
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      stem = path.substr(0, dot);
      extension = path.substr(dot + 1);
   }
   /* An existing "-pendingNNN" suffix is dropped, so every link names the same series. */
   const size_t suffix = strlen("-pending000");
   if (stem.size() >= suffix) {
      const char *tail = stem.c_str() + stem.size() - suffix;
      if (strncmp(tail, "-pending", 8) == 0 && isdigit((unsigned char)tail[8]) &&
          isdigit((unsigned char)tail[9]) && isdigit((unsigned char)tail[10])) {
         stem.resize(stem.size() - suffix);
      }
   }
   // For "disk-pending000.pqdk", with that file present, the stem is "disk" and the result
   // "disk-pending001.pqdk". The file is not created here, so a second call before its creation
   // returns the same name. The caller frees the result.
   for (int i = 0; i < 100; i++) {
      char name[32];
      snprintf(name, sizeof name, "-pending%03d", i);
      std::string candidate = stem + name + (extension.empty() ? "" : "." + extension);
      if (!File_PathExists(candidate.c_str())) {
         return MEM_STRDUP_OR_DIE(candidate.c_str());
      }
   }
   return nullptr;
}

void
SnapshotRoamingVMSetStepHook(RoamingVMStepHook hook)
{
   gStepHook = hook;
}

// Does nothing unless a hook is set. RoamingVMReplaceList calls it after each file is in place, so
// a hook sees the state between two replacements.
void
RoamingVMStepDone(const char *step)
{
   if (gStepHook != nullptr) {
      gStepHook(step);
   }
}
