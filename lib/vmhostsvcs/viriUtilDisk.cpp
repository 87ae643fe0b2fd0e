/*
 * viriUtilDisk.cpp --
 *
 *    The disk commands of the host utility table ("util/disk/cmd/##/op"):
 *    describe, size, create, clone, rename, partition, defragment, shrink,
 *    migrate, grow, delete, re-parent and stamp virtual disks through the
 *    disk library, with a mounted machine's keys, search path and busy
 *    mark; the progress and cancel bridge between the library and a
 *    command; disk deletion; and the conversion of a machine's disks to a
 *    new virtual-hardware version.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibPartition.h"
#include "err/err.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "platform/platError.h"
#include "undopoint/undopoint.h"
#include "vmcfg/vmcfgHwCheck.h"
#include "vmcfg/vmcfgTranslate.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The disk library's open flags these commands use. */
const uint32_t kOpenInfoChain = DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS |
                                DISKLIB_FLAG_READ_ONLY;                 /* 7 */
// Opens with the content readable, since the clone and clone-size commands need more than the
// descriptor. Parents are followed so that a child link is read together with the links under it.
const uint32_t kOpenReadChain = DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY;   /* 6 */
// Without the follow-parents flag, so migrateDisk learns the capacity and encryption of the named
// link alone.
const uint32_t kOpenInfoBase = DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY;         /* 5 */
/* Metadata writes: the library's information-only opens are read-only. */
const uint32_t kOpenStampChain = DISKLIB_FLAG_FOLLOW_PARENTS;
// No flag at all gives a writable open of a single link. It suits createDisk, which stamps a disk
// it has just made itself.
const uint32_t kOpenStampNew = 0;
// Takes the lock because the disk is rewritten in place. Parents are not followed, so
// defragmentation works on one link.
const uint32_t kOpenMaintain = DISKLIB_FLAG_LOCK | DISKLIB_FLAG_BUFFERED;               /* 24 */
// The same as kOpenMaintain plus the parents: 2 + 24 = 26.
const uint32_t kOpenShrink = DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_LOCK |
                             DISKLIB_FLAG_BUFFERED;                     /* 26 */

// Takes the place of the library's own text in getDiskInfo, when the kind of the library error is
// DISKLIBERR_NEED_KEY.
const char kEncryptedDiskMsg[] =
   "@&!*@*@(msg.viriCb.getDiskInfo.encryptedDisk)Failed to get information about the disk.\n"
   "This disk may be used by an encrypted virtual machine.";

/* The process-wide redo-log directory is set, used and put back under this lock. */
std::mutex gRedoLogDirLock;

/* How a disk kind is backed, as getDiskInfo reports it. */
enum class Backing { File, Device, Other };

// One row per disk kind of the library. The mono and flat columns are published for Backing::File
// rows alone; in Device rows they are fillers.
struct KindRow {
   uint32_t kind;
   Backing backing;
   bool mono;
   bool flat;
};

// Kinds 2 to 19 are listed without a gap. A kind added to the library needs a row here, or
// getDiskInfo reports it as "other" with its bare number.
const KindRow kKinds[] = {
   {2, Backing::File, true, false},    {3, Backing::File, true, true},
   {4, Backing::File, false, false},   {5, Backing::File, false, true},
   {6, Backing::Device, false, false}, {7, Backing::File, false, false},
   {8, Backing::File, false, true},    {9, Backing::Device, false, false},
   {10, Backing::Device, false, false}, {11, Backing::File, true, true},
   {12, Backing::File, true, false},   {13, Backing::File, true, true},
   {14, Backing::File, true, false},   {15, Backing::Device, false, false},
   {16, Backing::Device, false, false}, {17, Backing::Device, false, false},
   {18, Backing::File, true, true},    {19, Backing::Device, false, false},
};

// Looks a kind up by a linear scan. The row belongs to the static table, so the pointer stays
// valid and must not be freed; nullptr means the kind is not listed, such as 1 or 20.
const KindRow *
FindKind(uint32_t kind)
{
   for (const KindRow &row : kKinds) {
      if (row.kind == kind) {
         return &row;
      }
   }
   return nullptr;
}

/*
 * What a disk command holds while it runs: the operation element, the
 * machine it works for (with its keys and busy mark) and its result.
 * Everything is let go, and the busy mark cleared, when it ends.
 */
class DiskCmd {
public:
   // keep_ takes the context before the body moves the current path, so the order of the
   // initializers matters. If the move fails, status_ is negative from the start, and the ok()
   // tests skip the work while Finish still answers.
   DiskCmd(VmdbCtx *ctx, const char *opPath) : ctx_(ctx), opPath_(opPath), keep_(ctx)
   {
      status_ = Vmdb_SetCurrentPath(ctx, opPath);
   }
   // The disk is closed before the key rings are destroyed, because it was opened with keys_. The
   // busy mark is cleared only if this command made it. keep_ is a member, so it ends after this
   // body has run.
   ~DiskCmd()
   {
      if (busy_) {
         VIRISetBusy(ctx_, vmPath_.c_str(), opPath_, false);
      }
      if (handle_ != nullptr) {
         DiskLib_Close(handle_);
      }
      if (keys_ != nullptr) {
         KeySafeUserRing_Destroy(keys_);
      }
      if (parents_ != nullptr) {
         KeySafeUserRing_Destroy(parents_);
      }
   }

   VmdbCtx *ctx() const { return ctx_; }
   const char *opPath() const { return opPath_; }
   bool ok() const { return status_ >= 0; }
   VmdbError status() const { return status_; }
   // Replaces whatever status was there and leaves libError_ alone. Callers that must not hide an
   // earlier failure test ok() first.
   void Fail(VmdbError err) { status_ = err; }

   /* An input ("in/<name>"); "" when missing. */
   std::string In(const char *name) const { return VIRIGetText(ctx_, std::string("in/") + name); }
   /* A required string input: -6 when missing or empty. */
   std::string Required(const char *name)
   {
      // The first failure wins: a missing second input does not change the status set by the
      // first. The value comes back even on failure, so the caller has to test ok() before it acts
      // on it.
      std::string value = In(name);
      if (ok() && value.empty()) {
         status_ = VMDB_E_INVALID_ARG;
      }
      return value;
   }
   int32_t InInt(const char *name) const
   {
      // The result of the read is ignored and the value starts at 0, so a missing number counts as
      // 0. Callers rely on it: a createType of 0 means "no kind asked" in getDiskSpaceForClone,
      // and an hwVersion of 0 is stamped as 7.
      int32_t value = 0;
      Vmdb_GetInt(ctx_, (std::string("in/") + name).c_str(), &value);
      return value;
   }
   int64_t InInt64(const char *name) const
   {
      int64_t value = 0;
      Vmdb_GetInt64(ctx_, (std::string("in/") + name).c_str(), &value);
      return value;
   }
   bool InBool(const char *name) const
   {
      bool value = false;
      Vmdb_GetBool(ctx_, (std::string("in/") + name).c_str(), &value);
      return value;
   }

   /* Takes the machine of in/vmPath (when given): its path, configuration path and keys. */
   void UseMachine(bool markBusy)
   {
      // Without in/vmPath the command works on a bare file: no keys, no busy mark, and Resolve
      // gives names back unchanged. An earlier failure also ends here, before anything is marked.
      vmPath_ = In("vmPath");
      if (!ok() || vmPath_.empty()) {
         return;
      }
      vmPath_ = VIRISlash(vmPath_);
      cfgPath_ = VIRIGetText(ctx_, vmPath_ + "cfgPath");
      // busy_ remembers a mark that was really made, so the destructor does not clear one that
      // belongs to another command.
      if (markBusy && VIRISetBusy(ctx_, vmPath_.c_str(), opPath_, true) >= 0) {
         busy_ = true;
      }
      // Without its keys the command cannot go on, so this is a plain failure with no library
      // error behind it. Both rings belong to this object from here on.
      if (VIRIGetParentDataFileKeys(ctx_, vmPath_.c_str(), &parents_, &keys_) < 0) {
         status_ = VMDB_E_FAIL;
      }
      // Puts the path back on the operation element, since the "in/", "out/" and "../../" names
      // used afterwards are relative to it.
      Vmdb_SetCurrentPath(ctx_, opPath_);
   }

   /* The disk file found through the machine's search path, else file itself. */
   std::string Resolve(const std::string &file) const
   {
      // A name that is not found is no failure here. The caller gets its own name back and the
      // following Open reports the real error.
      char *found = nullptr;
      if (vmPath_.empty() || VIRICbResolveDiskPath(ctx_, file.c_str(), vmPath_.c_str(), &found) < 0 ||
          found == nullptr) {
         free(found);
         return file;
      }
      return VIRITake(found);
   }

   /* Opens path; a failure is logged ("VIRI: failed to open ...") and kept. */
   bool Open(const std::string &path, uint32_t flags, const char *what = "failed to open '%s'")
   {
      // After an earlier failure nothing is opened and false comes back, so a command can use Open
      // as its only gate. The parameter what is a printf format with one %s for the path.
      if (!ok()) {
         return false;
      }
      DiskLibError derr = DiskLib_Open(path.c_str(), flags, keys_, &handle_);
      if (!DiskLib_IsSuccess(derr)) {
         // Close and the destructor test handle_ for null, so a failed open must not leave a stray
         // value in it.
         handle_ = nullptr;
         LogLib(what, path.c_str(), derr);
         return false;
      }
      return true;
   }
   DiskLibHandle *handle() const { return handle_; }
   void Close()
   {
      // Setting the handle to null lets the destructor run after an explicit Close without closing
      // twice. A command that calls this before Finish has let go of the disk by the time its
      // answer appears.
      if (handle_ != nullptr) {
         DiskLib_Close(handle_);
         handle_ = nullptr;
      }
   }

   /* Logs "VIRI: <what, with path> : <text> (<error>).\n" and keeps the library error. */
   void LogLib(const char *what, const char *path, DiskLibError derr)
   {
      // Formats in two steps. "failed to open '%s'" grows to "VIRI: failed to open '%s' : %s
      // (%u).\n" and is then filled with path, text and number. The finished line is logged
      // through "%s", so a percent sign in a file name is not read as a format again. A line too
      // long for head is cut.
      std::string line = std::string("VIRI: ") + what + " : %s (%u).\n";
      char head[VMDB_PATH_SIZE + 256];
      snprintf(head, sizeof head, line.c_str(), path, DiskLib_ErrorText(derr), derr);
      Log_Message("%s", head);
      Keep(derr);
   }
   /* Keeps a failure of the library; whether derr is a success. */
   bool Check(DiskLibError derr)
   {
      if (!DiskLib_IsSuccess(derr)) {
         Keep(derr);
         return false;
      }
      return true;
   }
   void Keep(DiskLibError derr)
   {
      // The library error is always the latest one, but the status changes only if nothing failed
      // before. After an earlier -6 the status stays -6, and Finish then answers with that rather
      // than with the library's message.
      libError_ = derr;
      if (ok()) {
         status_ = VMDB_E_FAIL;
      }
   }
   DiskLibError libError() const { return libError_; }

   /* Sets the command element's "allowCancel". */
   void AllowCancel() { Vmdb_SetBool(ctx_, "../../allowCancel", true); }

   const KeySafeUserRing *keys() const { return keys_; }
   const std::string &vmPath() const { return vmPath_; }
   const std::string &cfgPath() const { return cfgPath_; }

   /*
    * Answers the command: done, or the failure: a disk-library error with
    * the library's message (cancelCode for a cancel, else libCode), else
    * the VMDB status with its text.
    */
   void Finish(VmdbError cancelCode = VMDB_E_FAIL, VmdbError libCode = VMDB_E_FAIL,
               const char *libText = nullptr)
   {
      // The order of the tests decides the answer. A library message is used only with a plain
      // VMDB_E_FAIL; any other status, such as -6 for an unsupported createType, is reported with
      // its own code even if a library error was kept as well.
      Vmdb_SetCurrentPath(ctx_, opPath_);
      if (ok()) {
         VIRICmdReportResult(nullptr, opPath_, VMDB_S_OK, ctx_);
      } else if (libError_ != 0 && status_ == VMDB_E_FAIL) {
         // Only the exact cancel error gets cancelCode. Commands that can be cancelled pass
         // VMDB_E_CANCELED, so the requester can tell a cancel from a failure; with the defaults
         // both read as VMDB_E_FAIL.
         bool cancelled = libError_ == DISKLIBERR_CANCELLED;
         const char *text = libText != nullptr ? libText : DiskLib_ErrorMsg(libError_);
         // An empty message is passed as nullptr, so that no blank text is reported as the reason.
         VIRICmdReportResult(text != nullptr && text[0] != '\0' ? text : nullptr, opPath_,
                             cancelled ? cancelCode : libCode, ctx_);
      } else {
         VIRICmdReportResult(nullptr, opPath_, status_, ctx_);
      }
   }

private:
   VmdbCtx *ctx_;
   // Borrowed, not copied: the caller's string must outlive this object, because the destructor
   // still uses it to clear the busy mark.
   const char *opPath_;
   VIRIKeepPath keep_;
   VmdbError status_ = VMDB_S_OK;
   DiskLibError libError_ = 0;
   std::string vmPath_, cfgPath_;
   bool busy_ = false;
   // The machine's own ring, used for opens and passed to library calls that work by path. It
   // stays null when no machine is given.
   KeySafeUserRing *keys_ = nullptr;
   // Comes with keys_ from the same call; this class merely holds it and destroys it at the end.
   KeySafeUserRing *parents_ = nullptr;
   DiskLibHandle *handle_ = nullptr;
};

/* The hardware version to stamp: 7 for one the limits table does not know as versioned. */
int32_t
StampVersion(int32_t hwVersion)
{
   // The test for a positive number comes first because of the cast: -1 would turn into 4294967295
   // in the lookup. Zero and negative numbers therefore give 7 without asking the table.
   return hwVersion > 0 &&
                VmCfgHwCheck_IsFeatureSupported(static_cast<uint32_t>(hwVersion),
                                                "virtualHW.wasVersioned")
             ? hwVersion
             : 7;
}

/* Free bytes of the volume holding path; false when they cannot be told. */
bool
FreeBytes(const std::string &path, int64_t *bytes)
{
   // A bare name such as "a.vmdk" has no directory part and is measured in the current directory.
   // On false *bytes is left unset, and callers then leave the free-space output out instead of
   // failing.
   char *dir = nullptr;
   File_SplitDirBase(path.c_str(), &dir, nullptr);
   std::string d = VIRITake(dir);
   if (d.empty()) {
      d = ".";
   }
   if (!File_IsDir(d.c_str())) {
      return false;
   }
   *bytes = static_cast<int64_t>(File_GetFreeSpace(d.c_str()));
   return true;
}

/* One partition of a host disk as "<prefix>#/" element below the current path. */
VmdbError
PublishPartition(VmdbCtx *ctx, const char *arrayPath, const PartitionEntry &p)
{
   // Shared by getDiskInfo and getDiskPartitions, which pass different array paths. The first
   // failed write skips the ones after it, and its error goes back to the caller, who holds the
   // transaction.
   char index[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, arrayPath, index);
   std::string e = VIRISlash(index);
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (e + "accessible").c_str(), p.exposed);
   }
   if (err >= 0) {
      // The start stays in sectors while the size below is turned into bytes. SelectPartitions
      // expects exactly this mix, so a client can send a published partition back in createDisk.
      err = Vmdb_SetInt64(ctx, (e + "start").c_str(), static_cast<int64_t>(p.start));
   }
   if (err >= 0) {
      // Sectors to bytes: a length of 2048 is published as 1048576.
      err = Vmdb_SetInt64(ctx, (e + "size").c_str(), static_cast<int64_t>(p.length * 512));
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (e + "type").c_str(), p.typeName != nullptr ? p.typeName : "");
   }
   return err;
}

}  // namespace

/* ---- getDiskInfo ---- */

namespace {

// Writes the outputs of getDiskInfo in one transaction. err runs through the whole function: once
// a write fails, the later ones are skipped and the error reaches txn.End, whose result goes back
// to the command.
VmdbError
PublishInfo(DiskCmd &cmd, const std::string &file, const DiskLibInfo *info, int32_t hw,
            int32_t tools, const std::string &adapter)
{
   VmdbCtx *ctx = cmd.ctx();
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "out/hwVersion", hw);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "out/toolsVersion", tools);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "out/numLinks", static_cast<int32_t>(info->linkCount));
   }
   // numLinks is written from the count alone, but the names need the array: with a null fileNames
   // no chain element is made. A single null name is written as "" so that the element count still
   // matches the chain.
   for (uint32_t i = 0; err >= 0 && i < info->linkCount && info->fileNames != nullptr; i++) {
      char index[VMDB_PATH_SIZE];
      err = Vmdb_NewArrayIndex(ctx, "out/filesInChain/#", index);
      if (err >= 0) {
         err = Vmdb_Set(ctx, (VIRISlash(index) + "file").c_str(),
                        info->fileNames[i] != nullptr ? info->fileNames[i] : "");
      }
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "out/encryptedDesc", info->descriptorEncrypted);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "out/encryptedData", info->dataEncrypted);
   }
   if (err >= 0) {
      // Compared without regard to case, as the name comes from the disk's metadata: "LsiLogic"
      // gives "scsi", "IDE" gives "ide", and any name outside the three gives "other".
      const char *ctlr = strcasecmp(adapter.c_str(), "ide") == 0 ? "ide"
                         : strcasecmp(adapter.c_str(), "buslogic") == 0 ||
                                 strcasecmp(adapter.c_str(), "lsilogic") == 0
                            ? "scsi"
                            : "other";
      err = Vmdb_Set(ctx, "out/ctlrType", ctlr);
   }
   // Written only when true; for other kinds the output is left untouched.
   if (err >= 0 && (info->kind == 4 || info->kind == 5 || info->kind == 6)) {
      err = Vmdb_SetBool(ctx, "out/legacy", true);
   }
   if (err >= 0) {
      // The library counts in sectors: 4096 of them are published as 2097152 bytes.
      err = Vmdb_SetInt64(ctx, "out/capacity", static_cast<int64_t>(info->capacity * 512));
   }
   const KindRow *kind = FindKind(info->kind);
   // The empty branch keeps an earlier error from falling into one of the three hostif branches,
   // which would write on and replace it.
   if (err < 0) {
   } else if (kind != nullptr && kind->backing == Backing::File) {
      int64_t freeBytes = 0;
      err = Vmdb_Set(ctx, "out/hostif", "file");
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, "out/hostif/file/mono", kind->mono);
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, "out/hostif/file/flat", kind->flat);
      }
      // A volume whose free space cannot be told does not fail the command; freeSpace is simply
      // not written.
      if (err >= 0 && FreeBytes(file, &freeBytes)) {
         err = Vmdb_SetInt64(ctx, "out/hostif/file/freeSpace", freeBytes);
      }
      if (err >= 0) {
         err = Vmdb_SetInt64(ctx, "out/hostif/file/spaceUsed",
                             static_cast<int64_t>(info->allocatedBytes));
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, "out/hostif/file/bottomEmpty", info->unwritten);
      }
   } else if (kind != nullptr) {
      // Kinds 6 and 10 both report "partition", but the loop below lists entries for kind 10
      // alone. A reader must expect a kind 6 disk without a partition array.
      bool partitioned = info->kind == 6 || info->kind == 10;
      err = Vmdb_Set(ctx, "out/hostif", "device");
      if (err >= 0) {
         err = Vmdb_Set(ctx, "out/hostif/device/hostdev",
                        info->deviceName != nullptr ? info->deviceName : "");
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, "out/hostif/device/accessType",
                        partitioned ? "partition" : "wholeDisk");
      }
      for (uint32_t i = 0; err >= 0 && info->kind == 10 && info->partitions != nullptr &&
                           i < info->partitions->count;
           i++) {
         err = PublishPartition(ctx, "out/hostif/device/accessType/partition/#",
                                info->partitions->entries[i]);
      }
   } else {
      // A kind without a row in kKinds still gives a complete answer, with its raw number for the
      // client to interpret.
      err = Vmdb_Set(ctx, "out/hostif", "other");
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, "out/hostif/other", static_cast<int32_t>(info->kind));
      }
   }
   return txn.End(err);
}

/* Reads a metadata entry; false (logged, kept) on a library failure. */
bool
ReadMetadata(DiskCmd &cmd, const std::string &file, const char *key, std::string *value)
{
   // A missing entry counts as success with an empty value, since disks need not carry each key.
   // The caller picks the substitute. Other errors are logged and kept, and the caller must then
   // stop.
   char *text = nullptr;
   DiskLibError derr = DiskLib_GetMetadata(cmd.handle(), key, &text);
   if (!DiskLib_IsSuccess(derr) && DiskLib_ErrorKind(derr) != DISKLIBERR_NOT_FOUND) {
      Log_Message("VIRI: failed to get entry '%s' on '%s' : %s (%u).\n", key, file.c_str(),
                  DiskLib_ErrorText(derr), derr);
      cmd.Keep(derr);
      free(text);
      return false;
   }
   *value = VIRITake(text);
   return true;
}

}  // namespace

// Opens the chain for information only, reads the adapter type and two version entries, and
// publishes the lot at the end. Nothing is written to "out/" until every read has succeeded, so a
// failure in the middle leaves no half answer.
void
VIRICbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   cmd.UseMachine(false);
   file = cmd.Resolve(file);
   DiskLibInfo *info = nullptr;
   if (cmd.Open(file, kOpenInfoChain)) {
      DiskLibError derr = DiskLib_GetInfo(cmd.handle(), &info);
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to get info on '%s'", file.c_str(), derr);
         info = nullptr;
      }
   }
   std::string adapter, hw, tools;
   bool noAdapter = false;
   if (info != nullptr) {
      char *text = nullptr;
      // Read directly and not through ReadMetadata, because a missing adapter type ends the work
      // here, while a missing version merely gets a substitute.
      DiskLibError derr = DiskLib_GetMetadata(cmd.handle(), "adapterType", &text);
      adapter = VIRITake(text);
      if (!DiskLib_IsSuccess(derr) || adapter.empty()) {
         Log_Message("VIRI: failed to get DDB entry 'adapterType' from '%s' : %s (%u).\n",
                     file.c_str(), DiskLib_ErrorText(derr), derr);
         if (DiskLib_IsSuccess(derr) || DiskLib_ErrorKind(derr) == DISKLIBERR_NOT_FOUND) {
            noAdapter = true;   /* merely missing: done without outputs */
         } else {
            cmd.Keep(derr);
         }
      }
   }
   // The reads are chained with &&, so a library failure on the first one skips the second and the
   // publishing, and the first error is what Finish reports.
   if (info != nullptr && !noAdapter && cmd.ok() &&
       ReadMetadata(cmd, file, "virtualHWVersion", &hw) &&
       ReadMetadata(cmd, file, "toolsVersion", &tools)) {
      // A disk without a hardware version reports -1 and one without a tools version reports 0.
      VmdbError err = PublishInfo(cmd, file, info, hw.empty() ? -1 : atoi(hw.c_str()),
                                  tools.empty() ? 0 : atoi(tools.c_str()), adapter);
      if (err < 0) {
         cmd.Fail(err);
      }
   }
   // PublishInfo still reads names and partitions out of info, so it is freed only after the
   // publishing.
   if (info != nullptr) {
      DiskLib_FreeInfo(info);
   }
   cmd.Finish(VMDB_E_FAIL, VMDB_E_FAIL,
              DiskLib_ErrorKind(cmd.libError()) == DISKLIBERR_NEED_KEY ? kEncryptedDiskMsg
                                                                        : nullptr);
}

/* ---- getDiskSpaceForClone ---- */

void
VIRICbUtilDiskGetDiskSpaceForClone(VmdbCtx *ctx, const char *opPath)
{
   // Asks the library how many bytes a clone of the chain would take, and sets the free bytes of
   // the volume holding the source beside it. The client compares the two; a shortage is not a
   // failure here.
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   int32_t createType = cmd.InInt("createType");
   cmd.UseMachine(false);
   file = cmd.Resolve(file);
   if (cmd.Open(file, kOpenReadChain)) {
      DiskLibCreateParams params = {};
      params.kind = static_cast<uint32_t>(createType);
      uint64_t bytes = 0;
      // With createType 0 the library gets no parameters at all, instead of parameters that name
      // kind 0.
      DiskLibError derr =
         DiskLib_GetSpaceForClone(cmd.handle(), createType != 0 ? &params : nullptr, &bytes);
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to get spaceNeeded on '%s'", file.c_str(), derr);
      } else {
         int64_t freeBytes = 0;
         VmdbError err = Vmdb_SetInt64(ctx, "out/bytesNeeded", static_cast<int64_t>(bytes));
         if (err >= 0 && FreeBytes(file, &freeBytes)) {
            err = Vmdb_SetInt64(ctx, "out/bytesFree", freeBytes);
         }
         if (err < 0) {
            cmd.Fail(err);
         }
      }
   }
   cmd.Close();
   cmd.Finish();
}

/* ---- createDisk ---- */

namespace {

/* The adapter of ctlrType and scsiAdapterType; 0 when not accepted. */
uint32_t
AdapterOf(const std::string &ctlr, const std::string &scsi)
{
   // The SCSI type is ignored for "ide". For "scsi" it is needed: "pvscsi" and "lsisas1068" are
   // stored as LSILOGIC, while an empty or unknown type gives 0, which createDisk answers with -6.
   if (ctlr == "ide") {
      return DISKLIB_ADAPTER_IDE;
   }
   if (ctlr == "scsi" && scsi == "buslogic") {
      return DISKLIB_ADAPTER_BUSLOGIC;
   }
   if (ctlr == "scsi" && (scsi == "lsilogic" || scsi == "lsisas1068" || scsi == "pvscsi")) {
      return DISKLIB_ADAPTER_LSILOGIC;
   }
   return 0;
}

/* The file kind of the createDisk flags; 0 with -3 for a combination not made. */
uint32_t
FileKindOf(bool lumbra, bool mono, bool flat, bool legacy, VmdbError *err)
{
   // The order of the tests is the rule. lumbra wins over the other flags; mono with flat is
   // settled before legacy is looked at; just one of the two together with legacy is refused. With
   // neither, legacy picks between the two split sparse kinds. *err is written only on refusal, so
   // the caller must set it beforehand.
   if (lumbra) {
      return 11;
   }
   if (mono && flat) {
      return DISKLIB_KIND_MONOLITHIC_FLAT;
   }
   if ((mono || flat) && legacy) {
      *err = VMDB_E_NOT_IMPLEMENTED;
      return 0;
   }
   if (mono) {
      return DISKLIB_KIND_MONOLITHIC_SPARSE;
   }
   if (flat) {
      return DISKLIB_KIND_SPLIT_FLAT;
   }
   return legacy ? DISKLIB_KIND_LEGACY_SPLIT_SPARSE : DISKLIB_KIND_SPLIT_SPARSE;
}

/* Marks the host partitions the request names (their sizes and types must agree); -6 otherwise. */
VmdbError
SelectPartitions(VmdbCtx *ctx, PartitionList *list)
{
   // Entries are matched by start sector. A request of start 63 and size 1048576 fits an entry
   // with start 63 and length 1048576 / 512 = 2048, provided the types agree too. Entries the
   // request does not name keep the exposed value they came with.
   for (const std::string &e :
        VIRIArrayElements(ctx, "in/hostif/device/accessType/partition/#")) {
      int64_t start = 0, size = 0;
      bool accessible = false;
      Vmdb_GetInt64(ctx, (e + "start").c_str(), &start);
      Vmdb_GetInt64(ctx, (e + "size").c_str(), &size);
      Vmdb_GetBool(ctx, (e + "accessible").c_str(), &accessible);
      // Cut to 255 characters before the comparison.
      std::string type = VIRIGetText(ctx, e + "type").substr(0, 255);
      for (uint32_t i = 0; i < list->count; i++) {
         PartitionEntry &p = list->entries[i];
         if (p.start != static_cast<uint64_t>(start)) {
            continue;
         }
         if (p.length != static_cast<uint64_t>(size) / 512 ||
             type != (p.typeName != nullptr ? p.typeName : "")) {
            return VMDB_E_INVALID_ARG;
         }
         p.exposed = accessible;
      }
   }
   return VMDB_S_OK;
}

}  // namespace

// Works in stages: read the inputs, fill params for a file or a device, make the directory, create
// the disk, encrypt its data, then reopen it to stamp the version and encrypt the descriptor. Each
// stage runs only while ok() holds, and the cleanup at the end runs in any case.
void
VIRICbUtilDiskCreateDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   VmdbCtx *progressCtx = nullptr;
   if (cmd.ok()) {
      // Progress is written through a context of its own. It is cloned while the current path is
      // the operation element, and VMDB_CLONE_PATH carries that path over; VIRIDiskLibProgressFunc
      // finds its command by it.
      VmdbError err = VIRICloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                   &progressCtx);
      if (err < 0) {
         cmd.Fail(err);
      } else {
         cmd.AllowCancel();
      }
   }
   std::string hostif = cmd.In("hostif").substr(0, 39);
   std::string file = cmd.Required("file");
   std::string vmPath = cmd.In("vmPath");
   bool createDir = cmd.InBool("createDir");
   std::string ctlr = cmd.In("ctlrType").substr(0, 39);
   // Left empty for other controllers, where a stray scsiAdapterType has no say.
   std::string scsi = ctlr == "scsi" ? cmd.In("scsiAdapterType").substr(0, 39) : "";
   bool legacy = cmd.InBool("legacy");
   bool progress = cmd.InBool("progress");
   bool hostAligned = cmd.InBool("hostAlignedGeometry");
   // Kept as text, because the library stores metadata entries as strings.
   std::string version = std::to_string(StampVersion(cmd.InInt("hwVersion")));
   std::string cfgPath =
      vmPath.empty() ? "" : VIRIGetText(ctx, VIRISlash(vmPath) + "cfgPath");

   uint32_t adapter = AdapterOf(ctlr, scsi);
   if (cmd.ok() && adapter == 0) {
      cmd.Fail(VMDB_E_INVALID_ARG);
   }
   DiskLibCreateParams params = {};
   params.adapter = adapter;
   // Points into file, so that string must not be changed before the disk is created.
   params.path = file.c_str();
   PartitionList *partitions = nullptr;
   std::string device;
   bool encryptData = false, encryptDesc = false;
   DiskLibOpParams *op = nullptr;
   if (!cmd.ok()) {
   } else if (hostif == "file") {
      int64_t size = cmd.InInt64("hostif/file/size");
      VmdbError err = VMDB_S_OK;
      params.kind = FileKindOf(cmd.InBool("hostif/file/lumbra"), cmd.InBool("hostif/file/mono"),
                               cmd.InBool("hostif/file/flat"), legacy, &err);
      // The smallest file disk is 1048576 bytes, or 2048 sectors. This test comes after the kind
      // was chosen, so a request that is wrong in both ways is answered with -6 and not with -3. A
      // missing size reads as 0 and ends here too.
      if (size < 1048576) {
         err = VMDB_E_INVALID_ARG;
      }
      params.capacity = static_cast<uint64_t>(size) / 512;
      if (DiskLibKind_IsSparse(params.kind)) {
         params.grainSize = 128;
      }
      // The geometry is filled in for SCSI adapters alone, and only when the library finds one;
      // otherwise the fields stay 0. The rounded capacity is not taken over, so the disk keeps the
      // size that was asked for.
      if (err >= 0 && hostAligned && adapter != DISKLIB_ADAPTER_IDE) {
         uint64_t rounded = 0;
         DiskLibGeometryRecord g = {};
         if (DiskLib_LegacyGeometry(adapter, params.capacity, &rounded, &g)) {
            params.geometry.cylinders = g.cylinders;
            params.geometry.heads = g.heads;
            params.geometry.sectors = g.sectors;
         }
      }
      if (err < 0) {
         cmd.Fail(err);
      } else if (!vmPath.empty()) {
         cmd.UseMachine(false);
         // Data and descriptor are decided separately, and both need a key ring. Data needs a
         // dataFileKey in the machine's configuration; the descriptor needs a cryptoState other
         // than empty or "none". A machine can therefore ask for an encrypted descriptor over
         // plain data.
         encryptData = cmd.keys() != nullptr &&
                       !VIRIGetText(ctx, VIRISlash(vmPath) + "qor/cfgState/val/dataFileKey").empty();
         std::string crypto = VIRIGetText(ctx, VIRISlash(vmPath) + "qor/cfgState/val/cryptoState");
         encryptDesc = cmd.keys() != nullptr && !crypto.empty() && crypto != "none";
         if (encryptData || encryptDesc) {
            op = DiskLib_AllocOpParams(encryptData);
            if (op == nullptr) {
               Log_Message("VIRI: Failed to create crypto param for new disk: %d\n", -1);
               cmd.Fail(VMDB_E_FAIL);
            } else {
               DiskLib_OpParamsSetKeys(op, cmd.keys());
            }
         }
      }
   } else if (hostif == "device") {
      std::string access = cmd.In("hostif/device/accessType").substr(0, 39);
      device = cmd.In("hostif/device/hostdev");
      // Only the two known access types are refused as not implemented in legacy form; an unknown
      // one falls through to the last branch and gets -6.
      if (legacy && (access == "wholeDisk" || access == "partition")) {
         cmd.Fail(VMDB_E_NOT_IMPLEMENTED);
      } else if (access == "wholeDisk") {
         params.kind = DISKLIB_KIND_FULL_DEVICE;
         params.device = device.c_str();
      } else if (access == "partition") {
         params.kind = DISKLIB_KIND_PARTITIONED_DEVICE;
         DiskLibError derr = PartitionList_FromDrive(device.c_str(), &partitions);
         if (!DiskLib_IsSuccess(derr)) {
            partitions = nullptr;
            cmd.LogLib("failed to get partition info on '%s'", device.c_str(), derr);
         } else {
            // Checks the request against the drive as it is now. params merely points at the list,
            // which is why the list is freed after the creation and not in this block.
            VmdbError err = SelectPartitions(ctx, partitions);
            if (err < 0) {
               cmd.Fail(err);
            }
            params.partitions = partitions;
         }
      } else {
         cmd.Fail(VMDB_E_INVALID_ARG);   /* no other access type: nothing is made */
      }
   } else {
      cmd.Fail(VMDB_E_INVALID_ARG);
   }
   // Comes after the checks above, so a request they refuse leaves no new directory behind.
   if (cmd.ok() && createDir) {
      VmdbError err = VIRIUtilFileMakeParentDir(file.c_str());
      if (err < 0) {
         cmd.Fail(err);
      }
   }
   Vmdb_SetCurrentPath(ctx, opPath);

   // Without progress both the function and its data are null, and the creation then has no way to
   // see a cancel.
   DiskLibProgressFunc fn = progress ? VIRIDiskLibProgressFunc : nullptr;
   void *fnData = progress ? progressCtx : nullptr;
   if (cmd.ok()) {
      DiskLibError derr = DiskLib_Create(&params, fn, fnData);
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to create disk '%s'", file.c_str(), derr);
      }
   }
   // The disk is first created plain and then re-encrypted in place with the machine's keys. The
   // commit is tried only after a successful start, and each step logs its own failure.
   if (cmd.ok() && encryptData) {
      DiskLibMigration *migration = nullptr;
      DiskLibError derr =
         DiskLib_ReencryptStart(file.c_str(), nullptr, op, nullptr, fn, fnData, &migration);
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to start encrypt disk '%s'", file.c_str(), derr);
      } else if (!DiskLib_IsSuccess(derr = DiskLib_ReencryptCommit(migration))) {
         cmd.LogLib("failed to commit encrypt disk '%s'", file.c_str(), derr);
      }
   }
   // The version is stamped while the descriptor can still be written as it is; its encryption
   // comes last, over the same open handle.
   if (cmd.ok() && cmd.Open(file, kOpenStampNew, "failed to open disk '%s'")) {
      DiskLibError derr = DiskLib_SetMetadata(cmd.handle(), "virtualHWVersion", version.c_str());
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to set DDB entry '%s'", "virtualHWVersion", derr);
      } else if (encryptDesc &&
                 !DiskLib_IsSuccess(derr = DiskLib_ReencryptDescriptor(cmd.handle(), cmd.keys()))) {
         Log_Message("VIRI: failed to encrypt disk descriptor: %s (%u).\n", DiskLib_ErrorText(derr),
                     derr);
         cmd.Keep(derr);
      }
   }
   cmd.Close();
   if (op != nullptr) {
      DiskLib_FreeOpParams(op);
   }
   if (partitions != nullptr) {
      PartitionList_Free(partitions);
   }
   // Some failures here have no library error, such as an op that could not be allocated. The
   // system's last error supplies the text for those, if there is one. In every other case Finish
   // answers, with VMDB_E_MESSAGE marking a library message.
   uint32_t last = PlatError_GetLast();
   if (cmd.status() == VMDB_E_FAIL && cmd.libError() == 0 && last != 0) {
      const char *text = Err_CodeToText(static_cast<Err_Number>(last));
      Log_Message("%s failed = %s (%u).\n", "VIRICbUtilDiskCreateDisk", text, last);
      VIRICmdReportResult(text, opPath, VMDB_E_FAIL, ctx);
   } else {
      cmd.Finish(VMDB_E_CANCELED, VMDB_E_MESSAGE);
   }
   Vmdb_FreeCtx(progressCtx);
}

/* ---- cloneDisk and renameDisk ---- */

void
VIRICbUtilDiskCloneDisk(VmdbCtx *ctx, const char *opPath)
{
   // Serves two commands. The operation element is <command>/op/<name>/, so "../../op" leads back
   // to the command's own "op", which names the one that was asked for.
   DiskCmd cmd(ctx, opPath);
   bool clone = VIRIGetText(ctx, "../../op") == "cloneDisk";
   std::string file = cmd.Required("file");
   std::string newFile = cmd.Required("newFile");
   cmd.UseMachine(true);
   if (!cmd.ok()) {
   } else if (clone) {
      if (cmd.Open(file, kOpenReadChain)) {
         DiskLibCreateParams params = {};
         // The parameters are derived from the open source, so the copy takes after it; cancelling
         // is offered only once they are known. The progress function can use ctx itself, because
         // UseMachine has put its path back on the operation element.
         DiskLibError derr = DiskLib_GetChildCreateParams(cmd.handle(), newFile.c_str(), &params);
         if (DiskLib_IsSuccess(derr)) {
            params.path = newFile.c_str();
            cmd.AllowCancel();
            derr = DiskLib_Clone(cmd.handle(), &params, VIRIDiskLibProgressFunc, ctx);
         }
         cmd.Check(derr);
      }
   } else {
      // Works by path, without an open handle, and offers neither progress nor cancel.
      DiskLibError derr = DiskLib_Rename(file.c_str(), newFile.c_str(), cmd.keys());
      cmd.Check(derr);
   }
   cmd.Close();
   cmd.Finish(VMDB_E_CANCELED);
}

/* ---- getDiskPartitions ---- */

void
VIRICbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string device = cmd.Required("hostdev");
   PartitionList *list = nullptr;
   if (cmd.ok()) {
      DiskLibError derr = PartitionList_FromDrive(device.c_str(), &list);
      if (!DiskLib_IsSuccess(derr)) {
         list = nullptr;
         cmd.LogLib("failed to get partition info on '%s'", device.c_str(), derr);
      }
   }
   // The partitions are published in one transaction, and the list is freed once its entries have
   // been written. A drive without partitions gives "done" and an empty array.
   if (list != nullptr) {
      VIRIOwnTxn txn(ctx);
      VmdbError err = txn.status();
      for (uint32_t i = 0; err >= 0 && i < list->count; i++) {
         err = PublishPartition(ctx, "out/partition/#", list->entries[i]);
      }
      err = txn.End(err);
      if (err < 0) {
         cmd.Fail(err);
      }
      PartitionList_Free(list);
   }
   cmd.Finish();
}

/* ---- defragmentDisk ---- */

void
VIRICbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *opPath)
{
   if (VIRISnapshotDefragment(ctx, opPath)) {
      return;   /* a machine with snapshots: the snapshot-aware defragmentation answered */
   }
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   bool progress = cmd.InBool("progress");
   cmd.UseMachine(true);
   std::string node = cmd.In("node");
   std::string cfgFile = cmd.In("cfgFile");
   KeyLocatorState *ring = nullptr;
   // This ring is for reading the undo information and is separate from cmd.keys(), which opens
   // the disk. Failing to load it is tolerated: Undopoint_Init then gets nullptr, and decides
   // whether it can do without.
   if (cmd.ok() && !cmd.vmPath().empty() &&
       VIRILoadKeyLocatorCache(ctx, cmd.vmPath().c_str(), &ring) < 0) {
      ring = nullptr;
   }
   Vmdb_SetCurrentPath(ctx, opPath);
   UndopointInfo *undo = nullptr;
   if (cmd.ok()) {
      undo = Undopoint_Init(cfgFile.c_str(), ring);
      if (undo == nullptr) {
         Log_Message("Unable to initialize undopoint info for %s\n", cfgFile.c_str());
         cmd.Fail(VMDB_E_INVALID_ARG);
      }
   }
   if (cmd.ok()) {
      // The redo-log directory is one setting for the whole process. The lock is held from the
      // change until the old value is back, so defragmentations run one after another and none
      // sees the directory of another machine.
      std::lock_guard<std::mutex> g(gRedoLogDirLock);
      char *dir = Undopoint_GetRedoLogDir(undo);
      char *previous = DiskLib_SetRedoLogDir(dir);
      char *configured = nullptr, *redo = nullptr;
      // With a device node the undo information decides which file is worked on: the configured
      // disk replaces in/file, and an existing redo log replaces that in turn. If the
      // configuration names a.vmdk and its redo file is there, the redo file is opened. Without a
      // node, in/file is used as given.
      if (!node.empty() &&
          Undopoint_GetDiskInfo(undo, node.c_str(), &configured, &redo, nullptr, nullptr)) {
         if (configured != nullptr && configured[0] != '\0') {
            file = configured;
         }
         if (redo != nullptr && redo[0] != '\0' && File_IsFile(redo)) {
            file = redo;
         }
      }
      free(configured);
      free(redo);
      if (cmd.Open(file, kOpenMaintain)) {
         cmd.AllowCancel();
         DiskLibError derr = DiskLib_Defragment(cmd.handle(), progress ? VIRIDiskLibProgressFunc
                                                                       : nullptr,
                                                ctx);
         cmd.Check(derr);
      }
      // Closed before the directory is switched back, so the disk is open only under the setting
      // it was opened with.
      cmd.Close();
      if (previous != nullptr) {   /* else the machine's directory stays set */
         free(DiskLib_SetRedoLogDir(previous));
         free(previous);
      }
      free(dir);
   }
   // The undo information was built with the ring, so it is released first.
   if (undo != nullptr) {
      Undopoint_Free(undo);
   }
   if (ring != nullptr) {
      KeyLocator_FreeState(ring);
   }
   cmd.Finish(VMDB_E_CANCELED);
}

/* ---- shrinkDisk, migrateDisk, growDisk ---- */

void
VIRICbUtilDiskShrinkDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   int32_t mode = cmd.InInt("shrinkMode");
   cmd.UseMachine(true);
   if (cmd.Open(file, kOpenShrink)) {
      // Mode 1 is not offered for cancelling; the other modes are. Progress is reported in both
      // cases.
      if (mode != 1) {
         cmd.AllowCancel();
      }
      DiskLibError derr = DiskLib_Shrink(cmd.handle(), VIRIDiskLibProgressFunc, ctx, nullptr,
                                         nullptr, static_cast<uint32_t>(mode));
      cmd.Check(derr);
   }
   cmd.Close();
   cmd.Finish(VMDB_E_CANCELED);
}

// Reads the capacity and encryption from the old disk, builds parameters for the new kind from
// them, and lets the library convert the file under the same name. The result counts only after
// the commit.
void
VIRICbUtilDiskMigrateDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   int32_t createType = cmd.InInt("createType");
   cmd.UseMachine(true);
   DiskLibInfo *info = nullptr;
   if (cmd.Open(file, kOpenInfoBase)) {
      DiskLibError derr = DiskLib_GetInfo(cmd.handle(), &info);
      if (!DiskLib_IsSuccess(derr)) {
         info = nullptr;
         cmd.Keep(derr);
      }
   }
   // DiskLib_Migrate takes the path and not a handle, so the information open must be gone before
   // it starts.
   cmd.Close();
   DiskLibCreateParams params = {};
   DiskLibOpParams *op = nullptr;
   if (info != nullptr) {
      params.kind = static_cast<uint32_t>(createType);
      params.capacity = info->capacity;
      params.path = file.c_str();
      // A null or empty ring means no crypto parameters. Otherwise they are allocated with the old
      // disk's own data flag, so a disk with encrypted data is asked to stay that way.
      if (cmd.keys() != nullptr && !KeySafeUserRing_IsEmpty(cmd.keys())) {
         op = DiskLib_AllocOpParams(info->dataEncrypted);
         if (op != nullptr) {
            DiskLib_OpParamsSetKeys(op, cmd.keys());
            params.opParams = op;
         }
      }
      // Four target kinds are taken: 2 and 7, whose rows in kKinds are not flat and which need a
      // grain size, and 3 and 8, which are flat and need none. A missing createType reads as 0 and
      // is refused with -6.
      if (createType == 2 || createType == 7) {
         params.grainSize = 128;
      } else if (createType != 3 && createType != 8) {
         Log_Message("Unsupported createType for MigrateDisk.\n");
         cmd.Fail(VMDB_E_INVALID_ARG);
      }
      DiskLib_FreeInfo(info);
   }
   if (cmd.ok()) {
      DiskLibMigration *migration = nullptr;
      DiskLibError derr = DiskLib_Migrate(file.c_str(), cmd.keys(), &params,
                                          VIRIDiskLibProgressFunc, ctx, &migration);
      if (DiskLib_IsSuccess(derr)) {
         derr = DiskLib_MigrateCommit(migration);
      }
      cmd.Check(derr);
   }
   // params holds a pointer to op, so it is freed only after the migration has ended, whether that
   // succeeded or not.
   if (op != nullptr) {
      DiskLib_FreeOpParams(op);
   }
   cmd.Finish(VMDB_E_CANCELED);
}

// Hands the work to the library by path, with no open of its own. The capacity is passed on
// exactly as given, without the division by 512 that createDisk does, so the two commands must not
// be assumed to share a unit.
void
VIRICbUtilDiskGrowDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   int64_t capacity = cmd.InInt64("capacity");
   bool updateGeometry = cmd.InBool("updateGeometry");
   cmd.UseMachine(true);
   if (cmd.ok()) {
      cmd.AllowCancel();
      // The library's flag has the opposite sense of the input: updateGeometry true is passed as
      // false.
      DiskLibError derr = DiskLib_Grow(file.c_str(), cmd.keys(), static_cast<uint64_t>(capacity),
                                       !updateGeometry, VIRIDiskLibProgressFunc, ctx);
      cmd.Check(derr);
   }
   cmd.Finish(VMDB_E_CANCELED);
}

/* ---- unlinkDisk, reparentDisk, convertHwVersion, adminAddHostDisks ---- */

void
VIRICbUtilDiskUnlinkDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   cmd.UseMachine(false);
   if (cmd.ok()) {
      DiskLibError derr = 0;
      // A disk that is already gone counts as deleted, so repeating the command is answered with
      // "done". Only a true failure brings back a library error to keep.
      if (VIRI_DeleteDisk(file.c_str(), cmd.keys(), &derr) < 0) {
         cmd.Keep(derr);
      }
   }
   cmd.Finish();
}

// Takes no machine, and so no keys: the last argument is nullptr.
void
VIRICbUtilDiskReparentDisk(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string child = cmd.Required("child");
   std::string parent = cmd.Required("parent");
   if (cmd.ok()) {
      DiskLibError derr = DiskLib_Reparent(child.c_str(), parent.c_str(), nullptr);
      cmd.Check(derr);
   }
   cmd.Finish();
}

// Used in two ways: as a command of its own, and called directly by VIRICbIssueConvertHwVersion on
// an element built for it. In both, the inputs must be in place below opPath beforehand.
void
VIRICbUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *opPath)
{
   DiskCmd cmd(ctx, opPath);
   std::string file = cmd.Required("file");
   cmd.UseMachine(false);
   file = cmd.Resolve(file);
   std::string version = std::to_string(StampVersion(cmd.InInt("hwVersion")));
   if (cmd.Open(file, kOpenStampChain)) {
      DiskLibError derr = DiskLib_SetMetadata(cmd.handle(), "virtualHWVersion", version.c_str());
      if (!DiskLib_IsSuccess(derr)) {
         cmd.LogLib("failed to set DDB entry '%s'", "virtualHWVersion", derr);
      }
   }
   cmd.Close();
   cmd.Finish();
}

void
VIRICbUtilDiskAdminAddHostDisks(VmdbCtx *ctx, const char *opPath)
{
   VIRICmdReportResult(nullptr, opPath, VMDB_S_OK, ctx);
}

/* ---- the shared helpers ---- */

VmdbError
VIRICbResolveDiskPath(VmdbCtx *ctx, const char *file, const char *vmPath, char **path)
{
   *path = nullptr;
   // Searches along the machine's fileSearchPath, with the directory of its configuration file as
   // the base for relative names. Without a configuration path there is no base and the answer is
   // -6. On success the caller owns *path; on failure it is null.
   std::string vm = VIRISlash(vmPath != nullptr ? vmPath : "");
   std::string search = VIRIGetText(ctx, vm + "qor/cfgState/val/opt/fileSearchPath");
   std::string cfgPath = VIRIGetText(ctx, vm + "cfgPath");
   if (cfgPath.empty()) {
      return VMDB_E_INVALID_ARG;
   }
   char *dir = nullptr;
   File_SplitDirBase(cfgPath.c_str(), &dir, nullptr);
   std::string d = VIRITake(dir);
   if (!File_FindFileInPath(file, search.c_str(), d.empty() ? "." : d.c_str(), path)) {
      free(*path);
      *path = nullptr;
      return VMDB_E_FILE_NOT_FOUND;
   }
   return VMDB_S_OK;
}

// The library calls this while it works. data must be a context whose current path is the
// operation element, as that is the only way the command is found. False tells the library to
// stop.
bool
VIRIDiskLibProgressFunc(void *data, uint64_t done, uint64_t total)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
   char opPath[VMDB_PATH_SIZE];
   bool cancel = false;
   // 300 of 400 gives 75. A total of 0 counts as finished, which also avoids a division by zero,
   // and the value is capped at 100 before it is written.
   uint64_t percent = total == 0 ? 100 : done * 100 / total;
   VmdbError err = Vmdb_GetCurrentPath(ctx, opPath);
   if (err >= 0) {
      err = VIRICmdSetProgress(ctx, opPath, static_cast<int32_t>(percent > 100 ? 100 : percent));
   }
   if (err >= 0) {
      err = Vmdb_GetBool(ctx, "../../cancel", &cancel);
   }
   // Trouble with the database is logged but does not stop the disk operation: cancel stays false
   // unless it was read as true.
   if (err < 0) {
      Log_Warning("%s failed: ret = %s\n", "VIRIDiskLibProgressFunc", Vmdb_GetErrorText(err));
   }
   return !cancel;
}

VmdbError
VIRI_DeleteDisk(const char *path, const KeySafeUserRing *keys, DiskLibError *libError)
{
   // On this path *libError is not written, so the caller has to give it a value first.
   if (path == nullptr || path[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   DiskLibError derr = DiskLib_Unlink(path, keys);
   // The aim is that the disk is gone, so a missing one is a success. Besides the library's own
   // not-found code, an error whose upper half is 2 or 3 counts as well: 131077 >> 16 is 2.
   if (DiskLib_IsSuccess(derr) || derr == DISKLIBERR_NOT_FOUND || (derr >> 16) == 2 ||
       (derr >> 16) == 3) {
      return VMDB_S_OK;
   }
   Log_Warning("VIRI_DeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", path,
               DiskLib_ErrorText(derr));
   if (libError != nullptr) {
      *libError = derr;
   }
   return VMDB_E_FAIL;
}

// Runs the conversion as if a client had asked for it: builds a command element, fills its inputs
// and calls the handler at once. The return value tells whether the request could be built. The
// outcome of the conversion is written into the element and goes away with it, leaving the log as
// its trace.
VmdbError
VIRICbIssueConvertHwVersion(VmdbCtx *ctx, const char *vmPath, const char *rootPath,
                            int32_t hwVersion, const char *file)
{
   VmdbCtx *clone = nullptr;
   // A context of its own keeps the caller's current path and transaction out of this.
   VmdbError err = VIRICloneCtx(ctx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      return err;
   }
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   err = Vmdb_SetCurrentPath(clone, rootPath);
   if (err >= 0) {
      // The transaction exists to be dropped. The handler can read the element through the same
      // context, and ending without a commit removes it, while the change made to the disk file
      // stays.
      err = Vmdb_BeginTransaction(clone);
   }
   bool inTxn = err >= 0;
   if (err >= 0) {
      err = Vmdb_NewArrayIndex(clone, "util/disk/cmd/##", index);
   }
   // The index is relative to the current path, which the handler moves, so the absolute path is
   // needed for opPath.
   if (err >= 0) {
      err = Vmdb_GetAbsPath(clone, index, element);
   }
   std::string e = VIRISlash(element);
   std::string op = e + "op/convertHwVersion/";
   if (err >= 0) {
      err = Vmdb_Set(clone, (e + "op").c_str(), "convertHwVersion");
   }
   if (err >= 0) {
      err = Vmdb_Set(clone, (op + "in/file").c_str(), file);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(clone, (op + "in/hwVersion").c_str(), hwVersion);
   }
   if (err >= 0) {
      err = Vmdb_Set(clone, (op + "in/vmPath").c_str(), vmPath);
   }
   if (err >= 0) {
      VIRICbUtilDiskConvertHwVersion(clone, op.c_str());
   }
   if (inTxn) {
      Vmdb_EndTransaction(clone, false);   /* nothing of the element stays */
   }
   Vmdb_FreeCtx(clone);
   return err;
}

// First collects the present devices, then stamps those that are disks. A disk that cannot be
// converted does not stop the rest, and the function still returns success; it fails only when the
// machine's configuration cannot be reached.
VmdbError
VIRIUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *rootPath, const char *vmPath,
                             int32_t hwVersion)
{
   std::string base = VIRISlash(vmPath) + "qor/cfgState/val/";
   VIRIKeepPath keep(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, base.c_str());
   if (err < 0) {
      return err;
   }
   std::vector<std::string> disks;   /* device paths, relative to base */
   // The two numbers are taken by value because FindDevice gets their addresses; the loop counters
   // outside cannot be changed through them.
   const auto addDevice = [&](const char *className, int32_t ctlr, int32_t unit) {
      char path[VMDB_PATH_SIZE];
      bool present = false;
      if (VmdbVmCfgUtil_FindDevice(ctx, className, &ctlr, &unit, path) == VMDB_S_OK &&
          Vmdb_GetBool(ctx, (VIRISlash(path) + "present").c_str(), &present) >= 0 && present) {
         disks.push_back(VIRISlash(path));
      }
   };
   // Two controllers with two units each, so at most four IDE devices.
   for (int32_t ctlr = 0; ctlr < 2; ctlr++) {
      for (int32_t unit = 0; unit < 2; unit++) {
         addDevice("ideDev", ctlr, unit);
      }
   }
   // An absent controller is skipped before its 16 units are tried. With all four present, 64 SCSI
   // devices can be found.
   for (int32_t ctlr = 0; ctlr < 4; ctlr++) {
      char path[VMDB_PATH_SIZE];
      bool present = false;
      if (VmdbVmCfgUtil_FindDevice(ctx, "scsiCtlr", nullptr, &ctlr, path) != VMDB_S_OK ||
          Vmdb_GetBool(ctx, (VIRISlash(path) + "present").c_str(), &present) < 0 || !present) {
         continue;
      }
      for (int32_t unit = 0; unit < 16; unit++) {
         addDevice("scsiDev", ctlr, unit);
      }
   }
   for (const std::string &dev : disks) {
      // The class names the branch that holds the subclass: for "scsiDev" it is
      // class/scsiDev/subclass. Devices of another subclass than "disk" have no disk file to stamp
      // and are passed over.
      std::string cls = VIRIGetText(ctx, dev + "class");
      std::string sub = dev + "class/" + cls + "/subclass";
      if (VIRIGetText(ctx, sub) != "disk") {
         continue;
      }
      std::string file = VIRIGetText(ctx, sub + "/disk/file");
      Log_Message("%s: %s converting '%s' to hwVersion %d.\n", "VIRIUtilDiskConvertHwVersion",
                  (base + dev).c_str(), file.c_str(), hwVersion);
      VIRICbIssueConvertHwVersion(ctx, vmPath, rootPath, hwVersion, file.c_str());
      // The device paths are relative to base, so the path is set again before the next one is
      // read.
      Vmdb_SetCurrentPath(ctx, base.c_str());
   }
   return VMDB_S_OK;
}
