/*
 * viriSnapshotTree.cpp --
 *
 *    The snapshot tree of a managed machine as clients see it under the
 *    machine's "snapshot/" (replaced as a whole on every publication, the
 *    relations between snapshots as element paths), its MRU list, and the
 *    snapshot commands of a machine that are not forwarded to its VM
 *    process: screenshots, missing files, the MRU list, consolidation of a
 *    powered-off machine, clones and the snapshot-aware defragmentation.
 *    A running machine's tree is read, and its MRU list set, through the
 *    automation client's handle of it when the client has one; clones are
 *    made through that handle too (VIRIAutomationOps).
 *    Also what both snapshot files share: the machine's information record,
 *    the progress callback, the generation number, internal command paths
 *    and the reload request.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/policyPath.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "snapshot/snapshot.h"
#include "sync/atomic.h"
#include "user/msg.h"
#include "vmhostsvcs/viriInt.h"

namespace {

// A type value outside the four known ones is published as "undefined", so an entry with an
// unfamiliar type doesn't stop the tree from being published.
const char *
VIRISnapshotTypeWord(int type)
{
   switch (type) {
   case SNAPSHOT_TYPE_POWERED_OFF: return "poweredOff";
   case SNAPSHOT_TYPE_POWERED_ON: return "poweredOn";
   case SNAPSHOT_TYPE_SUSPENDED: return "suspended";
   case SNAPSHOT_TYPE_SCREENSHOT: return "screenshot";
   default: return "undefined";
   }
}

/* A new element of the array pattern (absolute, '/'-ended) in *element. */
VmdbError
VIRINewElement(VmdbCtx *ctx, const std::string &pattern, std::string *element)
{
   // The index comes back as a path, which is then made absolute so it stays usable after the
   // current path moves. On failure *element keeps its former content, so callers must test the
   // result before using it.
   char index[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, pattern.c_str(), index);
   if (err >= 0) {
      err = Vmdb_GetAbsPath(ctx, index, abs);
   }
   if (err >= 0) {
      *element = VIRISlash(abs);
   }
   return err;
}

// Null text is stored as an empty string, so optional texts such as a description can be passed
// straight from the snapshot library's structures.
VmdbError
VIRISetText(VmdbCtx *ctx, const std::string &path, const char *value)
{
   return Vmdb_Set(ctx, path.c_str(), value != nullptr ? value : "");
}

/* Fills one "snapshot/tree/#" element; paths holds every element's path. */
VmdbError
VIRIPublishEntry(VmdbCtx *ctx, const SnapshotTreeEntry &e, const std::string &at,
                 const std::vector<std::string> &paths)
{
   // The unsigned UID is stored bit for bit in a signed field, so one above 0x7FFFFFFF shows as
   // negative. The commands cast it back to uint32_t when they read it, which restores the value.
   VmdbError err = Vmdb_SetInt(ctx, (at + "snapshotUID").c_str(), static_cast<int32_t>(e.uid));
   if (err >= 0) {
      err = VIRISetText(ctx, at + "displayName", e.displayName);
   }
   if (err >= 0) {
      err = VIRISetText(ctx, at + "description", e.description);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (at + "type").c_str(), VIRISnapshotTypeWord(e.type));
   }
   if (err >= 0) {
      err = Vmdb_SetInt64(ctx, (at + "createTime").c_str(), e.createTime);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (at + "hasIndependentDisks").c_str(), e.hasIndependentDisk);
   }
   // The library gives relations as indices into the entry array, while clients get the element
   // paths found at those indices. An entry whose firstChild is 1 gets paths[1] as its
   // "firstChild".
   const struct {
      const char *name;
      int index;
   } relations[] = {{"parent", e.parent}, {"sibling", e.nextSibling}, {"firstChild", e.firstChild}};
   for (const auto &r : relations) {
      // A negative index means there is no such relation. It leaves the field unset, as does an
      // index past the end of the list.
      if (err >= 0 && r.index >= 0 && r.index < static_cast<int>(paths.size())) {
         err = Vmdb_Set(ctx, (at + r.name).c_str(), paths[r.index].c_str());
      }
   }
   std::string element;
   for (const SnapshotStringList *c = e.cloneList; c != nullptr && err >= 0; c = c->next) {
      err = VIRINewElement(ctx, at + "clones/#", &element);
      if (err >= 0) {
         err = VIRISetText(ctx, element + "cfgFile", c->str);
      }
   }
   for (int i = 0; i < e.numVPlays && err >= 0; i++) {
      err = VIRINewElement(ctx, at + "replays/#", &element);
      if (err >= 0) {
         err = VIRISetText(ctx, element + "sessionName", e.vplays[i].sessionName);
      }
      if (err >= 0) {
         err = VIRISetText(ctx, element + "filename", e.vplays[i].fileName);
      }
   }
   // The list is gathered first and written in one loop below. The order is the snapshot's state
   // file, its memory file, the disk files, the auxiliary disk files and then the replay files.
   // Duplicates are not removed.
   std::vector<std::string> files;
   // An entry without a state file contributes neither that file nor a memory file name, because
   // the second is derived from the first.
   if (e.fileName != nullptr && e.fileName[0] != '\0') {
      files.push_back(e.fileName);
      files.push_back(VIRITake(Snapshot_GetMemFileName(e.fileName)));
   }
   // The loop variable is a copy of each list head, so walking it leaves the entry's own lists as
   // they were for the caller to free.
   for (const SnapshotStringList *l : {e.diskFiles, e.auxDiskFiles}) {
      for (; l != nullptr; l = l->next) {
         files.push_back(l->str != nullptr ? l->str : "");
      }
   }
   for (int i = 0; i < e.numVPlays; i++) {
      files.push_back(e.vplays[i].fileName != nullptr ? e.vplays[i].fileName : "");
   }
   for (const std::string &f : files) {
      if (err >= 0) {
         err = VIRINewElement(ctx, at + "filenames/#", &element);
      }
      if (err >= 0) {
         err = VIRISetText(ctx, element + "path", f.c_str());
      }
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (at + "clientFlags/").c_str(), static_cast<int32_t>(e.clientFlags));
   }
   // The tier array has no count. It ends at the first zero, and a null pointer stands for no
   // tiers at all.
   for (const uint32_t *t = e.tiers; t != nullptr && *t != 0 && err >= 0; t++) {
      err = VIRINewElement(ctx, at + "tiers/#", &element);
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, (element + "uid").c_str(), static_cast<int32_t>(*t));
      }
   }
   return err;
}

/* The VM path at the head of an op path ("/vm/#<key>/"), "" when there is none. */
std::string
VIRISnapshotVMPathOf(const char *opPath)
{
   std::string p = opPath != nullptr ? opPath : "";
   if (p.compare(0, 5, "/vm/#") != 0) {
      return "";
   }
   // The search starts behind the "#", so the slash found is the one that closes the key:
   // "/vm/#ab12/cmd/##1_2/op/x/" gives "/vm/#ab12/". A path that stops before that slash gives "".
   size_t end = p.find('/', 5);
   return end == std::string::npos ? "" : p.substr(0, end + 1);
}

/* ---- the extra commands ---- */

/* The machine's information, or the command answered with the failure (false). */
bool
VIRIEnterSnapshotCmd(VmdbCtx *ctx, const char *opPath, VIRISnapshotVMInfo *info)
{
   // On false the command has already been answered, so the caller must return without reporting
   // again. Either way the caller's info object keeps whatever key ring was loaded and frees it in
   // its destructor.
   VmdbError err = VIRISnapshotGetVMInfo(ctx, opPath, info);
   if (err < 0) {
      VIRICmdReportResult(nullptr, opPath, err, ctx);
      return false;
   }
   return true;
}

/* A snapshotSetMRU handed to the automation client; its completion owns the context clone. */
struct VIRISnapshotMRUJob {
   // Owned by the job once it has been accepted. If the automation client refuses the job,
   // VIRISnapshotSetMRU frees the context itself.
   VmdbCtx *ctx;
   std::string opPath;
   std::string vmPath;
};

// Ends a snapshotSetMRU job: it publishes the tree again whether or not the job succeeded, answers
// the command from the job's error, and then frees the context clone and the job.
void
VIRISnapshotSetMRUDone(void *data, uint64_t error)
{
   auto *job = static_cast<VIRISnapshotMRUJob *>(data);
   // The ring is loaded anew because the one used by the command belonged to a local
   // VIRISnapshotVMInfo and was freed when the handler returned.
   KeyLocatorState *ring = nullptr;
   VIRILoadKeyLocatorCache(job->ctx, job->vmPath.c_str(), &ring);
   // With no machine object given, the tree is read from the files and not through the automation
   // client. Its result is ignored: the answer depends on the job's error alone.
   VIRISnapshotPublishTree(job->ctx, ring, job->vmPath.c_str(), nullptr, nullptr);
   if (ring != nullptr) {
      KeyLocator_FreeState(ring);
   }
   Vmdb_SetCurrentPath(job->ctx, job->opPath.c_str());
   std::string message;
   VmdbError err = VIRISnapshotMakeRuxError(
      VMDB_S_OK, error, &message, "@&!*@*@(msg.snapshot.error.setmru)Error setting MRU: ");
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), job->opPath.c_str(), err,
                       job->ctx);
   // The context goes last but one: the report still needs it, and deleting the job first would
   // lose the only pointer to it here.
   Vmdb_FreeCtx(job->ctx);
   delete job;
}

// Builds the list from the command's items, then either hands it to the automation client, whose
// completion answers later, or writes it to the machine's files and answers at once.
void
VIRISnapshotSetMRU(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   int32_t n = 0;
   Vmdb_GetInt(ctx, "in/maxItems", &n);
   // Slots without an item stay 0, and publication stops at the first 0. With maxItems 4 and items
   // at index 0 (UID 7) and 2 (UID 9) the list is {7, 0, 9, 0}, of which only 7 is published. A
   // negative maxItems counts as an empty list.
   std::vector<uint32_t> uids(n > 0 ? static_cast<size_t>(n) : 0, 0);
   for (const std::string &at : VIRIArrayElements(ctx, VIRISlash(opPath) + "in/item/#")) {
      int32_t index = -1, uid = 0;
      Vmdb_GetInt(ctx, (at + "index").c_str(), &index);
      Vmdb_GetInt(ctx, (at + "snapshotUID").c_str(), &uid);
      /* Only indices inside the list are stored; any other is skipped. */
      if (index >= 0 && index < n) {
         uids[index] = static_cast<uint32_t>(uid);
      }
   }
   /* A running machine's list is set by a job of the automation client's handle of it. */
   const VIRIAutomationOps *ops = VIRIGetAutomationOps();
   // Each condition that fails, including a machine managed by policy, leads to the direct write
   // further down.
   if (info.execState == "poweredOn" && ops != nullptr && ops->setSnapshotMRU != nullptr &&
       !PolicyPath_IsManagedVM(info.cfgPath.c_str())) {
      VmdbCtx *clone = nullptr;
      // The job outlives this call, so it gets a context of its own. If cloning fails, the direct
      // write is used instead.
      if (VIRICloneCtx(ctx, 15, &clone) >= 0) {
         auto *job = new VIRISnapshotMRUJob{clone, opPath, info.vmPath};
         // True means the job was accepted. From then on the completion frees both job and clone
         // and sends the answer, so neither may be touched here.
         if (ops->setSnapshotMRU(info.cfgPath.c_str(), n > 0 ? n : 0, uids.data(),
                                 VIRISnapshotSetMRUDone, job)) {
            return;
         }
         Vmdb_FreeCtx(clone);
         delete job;
      }
   }
   SnapshotError serr = Snapshot_SetMRU(info.cfgPath.c_str(), info.keyRing, nullptr,
                                        n > 0 ? n : 0, uids.data());
   std::string message;
   VmdbError err = VIRISnapshotMakeError(
      serr, VMDB_S_OK, &message,
      "@&!*@*@(msg.snapshot.error.setinfoMRU)Error setting snapshot MRU entries: ");
   // Only the MRU part is published again, since setting it changes nothing else in the tree. It
   // happens only after the files were updated, so clients don't see a list that wasn't saved.
   if (err >= 0) {
      err = VIRISnapshotPublishMRU(ctx, info.vmPath.c_str(), n > 0 ? n : 0, uids.data());
   }
   Vmdb_SetCurrentPath(ctx, opPath);
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
}

// Asks the snapshot library for the first file it can't use and names it in "out/". A file that is
// simply absent counts as a finding and is answered with success, while a file that exists but
// can't be opened is answered with an error.
void
VIRISnapshotCheckMissing(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   bool disksRW = false;
   Vmdb_GetBool(ctx, "in/disksRW", &disksRW);
   SnapshotMissingFile *missing = nullptr;
   // The flag before the result pointer is false only for a read-only configuration whose caller
   // did not set in/disksRW.
   SnapshotError serr = Snapshot_CheckMissingFiles(info.cfgPath.c_str(), info.keyRing, nullptr,
                                                   !info.readOnly || disksRW, &missing);
   std::string message;
   VmdbError err = VMDB_S_OK;
   // A named file takes precedence over the library's overall error, which is looked at only when
   // no file was named.
   if (missing != nullptr && missing->path != nullptr) {
      static const char *const kTypes[] = {"disk", "snapshot", "config"};
      // The kind is an index into kTypes: 0 is "disk", 1 "snapshot" and 2 "config". It is
      // range-checked first, so an unfamiliar kind becomes "unknown" and doesn't read past the
      // array.
      const char *type = missing->kind >= 0 && missing->kind < 3 ? kTypes[missing->kind] : "unknown";
      err = Vmdb_Set(ctx, "out/filename", missing->path);
      if (err >= 0) {
         err = Vmdb_Set(ctx, "out/fileType", type);
      }
      uint32_t kind = SnapshotErrorKind(missing->err);
      // Deliberately empty: when writing the "out/" fields failed, that error must not be replaced
      // by the classification below.
      if (err < 0) {
      } else if (kind == SNAPSHOT_DISKLIB || kind == SNAPSHOT_NOPERM ||
                 kind == SNAPSHOT_DUPLICATEDISK) {
         Log_Message("Cannot open %s of type %s: %s.\n", missing->path, type,
                     Snapshot_ErrorText(missing->err));
         err = VIRISnapshotMakeError(missing->err, VMDB_S_OK, &message,
                                     "@&!*@*@(msg.snapshot.error.noperm)Unable to open file "
                                     "\"%s\": ",
                                     missing->path);
      } else if (kind == SNAPSHOT_NOTFOUND) {
         // err stays at success here, so the client learns of the missing file from out/filename
         // and out/fileType.
         Log_Message("Missing virtual disk %s of type %s\n", missing->path, type);
      } else {
         Log_Message("CheckMissing: Error on file %s, type %s (%d,%s).\n", missing->path,
                     type, kind, Snapshot_ErrorText(missing->err));
         err = VIRISnapshotMakeError(missing->err, VMDB_S_OK, &message,
                                     "@&!*@*@(msg.snapshot.error.unknown)Unable to open file "
                                     "\"%s\": ",
                                     missing->path);
      }
   } else if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
      err = VIRISnapshotMakeError(serr, VMDB_S_OK, &message, "%s", "");
      Log_Message("Check for missing files failed: %s\n", message.c_str());
   }
   // Freed only now because the log lines and messages above use its path.
   if (missing != nullptr) {
      Snapshot_FreeMissingFile(missing);
   }
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
}

// Points the snapshot data at a new location for a file, typically one named by checkMissingFiles.
// On success the answer is left to the reload command that it queues.
void
VIRISnapshotSupplyMissingFile(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   // The files of a running machine must not be rewritten behind its back, so the command is
   // refused before any input is read.
   if (info.execState == "poweredOn") {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_BAD_STATE, ctx);
      return;
   }
   std::string file = VIRIGetText(ctx, "in/filename");
   std::string type = VIRIGetText(ctx, "in/fileType");
   std::string newFile = VIRIGetText(ctx, "in/newFilename");
   int kind = -1;
   // Case is ignored, and "disk" and "snapshot" both map to kind 1. Any other word leaves -1 and
   // is refused as an invalid argument.
   if (strcasecmp(type.c_str(), "snapshot") == 0 || strcasecmp(type.c_str(), "disk") == 0) {
      kind = 1;
   } else if (strcasecmp(type.c_str(), "config") == 0) {
      kind = 2;
   }
   if (kind < 0) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   SnapshotMissingFile missing = {};
   // The record lives on the stack and borrows the buffer of the local string, so file must
   // outlive the call and the record must not go to Snapshot_FreeMissingFile.
   missing.path = &file[0];
   missing.kind = kind;
   SnapshotError serr =
      Snapshot_UpdateFilePath(info.cfgPath.c_str(), info.keyRing, nullptr, &missing, newFile.c_str());
   std::string message;
   VmdbError err = VIRISnapshotMakeError(
      serr, VMDB_S_OK, &message,
      "@&!*@*@(msg.snapshot.error.supplyFile)Cannot update snapshot data: ");
   if (err < 0) {
      VIRICmdReportResult(message.c_str(), opPath, err, ctx);
      return;
   }
   VMHSVMBumpGenerationNo(info.vmPath.c_str(), ctx);
   VIRISnapshotRequestReload(opPath, ctx, VMDB_S_OK, nullptr);
}

// Fits VIRISnapshotProgress to the library's callback form. The data pointer must be the command's
// context, and a return of false asks the operation to stop.
bool
VIRISnapshotProgressFn(void *data, int percent)
{
   return VIRISnapshotProgress(static_cast<VmdbCtx *>(data), percent);
}

void
VIRISnapshotPoweredOffConsolidate(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   if (info.execState == "poweredOn") {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_BAD_STATE, ctx);
      return;
   }
   // Marks the command element, two levels above the op path, as cancellable. VIRISnapshotProgress
   // later looks for "cancel" on the same element. Both paths are relative, so the current path
   // must be the op path.
   Vmdb_SetBool(ctx, "../../allowCancel", true);
   SnapshotError serr = Snapshot_Consolidate(info.cfgPath.c_str(), info.keyRing, nullptr,
                                             VIRISnapshotProgressFn, ctx);
   std::string message;
   VmdbError err = VIRISnapshotMakeError(
      serr, VMDB_S_OK, &message,
      "@&!*@*@(msg.snapshot.error.consolidate)Unable to clean up deleted files. ");
   // The generation number and the reload follow a failure too, unlike in supplyMissingFile. The
   // error and its text travel with the reload request, so there is no separate report here.
   VMHSVMBumpGenerationNo(info.vmPath.c_str(), ctx);
   VIRISnapshotRequestReload(opPath, ctx, err, message.empty() ? nullptr : message.c_str());
}

// Makes a full or linked clone of a machine, keeping the machine marked busy throughout, and
// publishes its tree again on success.
void
VIRISnapshotClone(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   // The mark is cleared near the end, so nothing in between may return early. That is why errors
   // are carried in err down to the common tail.
   VIRISetBusy(ctx, info.vmPath.c_str(), opPath, true);
   Vmdb_SetCurrentPath(ctx, opPath);
   std::string newCfg = VIRIGetText(ctx, "in/newCfgFilename");
   std::string name = VIRIGetText(ctx, "in/newDisplayname");
   int32_t uid = 0;
   bool linked = false, createDir = false;
   Vmdb_GetInt(ctx, "in/snapshotUID", &uid);
   Vmdb_GetBool(ctx, "in/linked", &linked);
   Vmdb_GetBool(ctx, "in/createDir", &createDir);
   VmdbError err = newCfg.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   std::string message;
   std::string madeDir;
   if (err >= 0 && createDir) {
      char *dir = nullptr;
      File_SplitDirBase(newCfg.c_str(), &dir, nullptr);
      std::string d = VIRITake(dir);
      // The directory is remembered only if it did not exist before. The cleanup after a failed
      // clone therefore leaves a directory the user already had alone, even an empty one.
      if (!d.empty() && !File_PathExists(d.c_str())) {
         madeDir = d;
      }
      err = VIRIUtilFileMakeParentDir(newCfg.c_str());
   }
   if (err >= 0) {
      Vmdb_SetBool(ctx, "../../allowCancel", true);
      /* The clone is made through the automation client's handle when it has one. */
      const VIRIAutomationOps *ops = VIRIGetAutomationOps();
      uint64_t serr = 0, ruxErr = 0;
      // A false result means the automation client did not take the clone on, and it is then made
      // locally. After true, serr and ruxErr hold the outcome and there is no second attempt.
      if (ops == nullptr || ops->cloneVM == nullptr ||
          !ops->cloneVM(info.cfgPath.c_str(), info.keyRing, static_cast<uint32_t>(uid), linked,
                        newCfg.c_str(), name.c_str(), VIRISnapshotProgressFn, ctx, &serr,
                        &ruxErr)) {
         serr = VIRISnapshotCloneLocal(info.cfgPath.c_str(), info.keyRing,
                                       static_cast<uint32_t>(uid), linked, newCfg.c_str(),
                                       name.c_str(), VIRISnapshotProgressFn, ctx);
      } else if (ruxErr != 0 && SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
         // A failure known only from ruxErr is turned into a snapshot error, because the message
         // and status below are built from serr alone and would otherwise report success.
         serr = SnapshotMakeError(SNAPSHOT_TAMBLORFILE);
      }
      Vmdb_SetCurrentPath(ctx, opPath);
      err = VIRISnapshotMakeError(serr, VMDB_S_OK, &message,
                                  "@&!*@*@(msg.snapshot.error.clone)Cloning failed: ");
   }
   // Only an empty directory is removed, so files that a failed clone left behind keep their
   // directory.
   if (err < 0 && !madeDir.empty()) {
      File_DeleteEmptyDirectory(madeDir.c_str());
   }
   if (err >= 0) {
      // Lets the clone lists in the published tree catch up. Its result is ignored, as the clone
      // itself has already succeeded.
      VIRISnapshotPublishTree(ctx, info.keyRing, info.vmPath.c_str(), nullptr, nullptr);
   }
   VIRISetBusy(ctx, info.vmPath.c_str(), opPath, false);
   Vmdb_SetCurrentPath(ctx, opPath);
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
}

// Fetches the images of the suspended state or of one snapshot and writes one "out/#" element for
// each display, with its position and whether it is the primary one.
void
VIRISnapshotGetScreenshot(VmdbCtx *ctx, const char *opPath)
{
   VIRISnapshotVMInfo info;
   if (!VIRIEnterSnapshotCmd(ctx, opPath, &info)) {
      return;
   }
   std::string type = VIRIGetText(ctx, "in/type");
   // Zeroed so that the common release at the end also works when no image was fetched.
   ItemArray shots = {};
   SnapshotError serr = SnapshotMakeError(SNAPSHOT_SUCCESS);
   VmdbError err = VMDB_S_OK;
   if (type == "suspend") {
      serr = Snapshot_GetSuspendedScreenshotEx(info.cfgPath.c_str(), info.keyRing, nullptr, &shots);
   } else if (type == "snapshot") {
      int32_t uid = 0;
      Vmdb_GetInt(ctx, "in/type/snapshot/snapshotUID", &uid);
      /* The screenshot of a snapshot comes from the automation client's handle of the machine. */
      const VIRIAutomationOps *ops = VIRIGetAutomationOps();
      // There is no local fallback here, unlike for clones and the MRU list: without the
      // automation client the answer is "file not found".
      if (ops == nullptr ||
          ops->getSnapshotScreenshot(info.cfgPath.c_str(), static_cast<uint32_t>(uid), &shots) != 0) {
         err = VMDB_E_FILE_NOT_FOUND;
      }
   } else {
      err = VMDB_E_NOT_IMPLEMENTED;
   }
   std::string message;
   // An unknown UID is not treated as a failure. The command then succeeds with no "out/#"
   // elements, because the block below requires full success.
   if (err >= 0 && SnapshotErrorKind(serr) != SNAPSHOT_UNKNOWNUID) {
      err = VIRISnapshotMakeError(serr, VMDB_S_OK, &message,
                                  "@&!*@*@(msg.snapshot.error.screenshot)Error retrieving "
                                  "screenshot: ");
   }
   if (err >= 0 && SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
      // The array carries its size in bytes, so the count is a division: 120 bytes of 40-byte
      // items give 3. An array never filled has item size 0, and the test avoids dividing by it.
      size_t count = shots.itemSize != 0 ? shots.buf.size / shots.itemSize : 0;
      const SnapshotScreenshot *all = reinterpret_cast<const SnapshotScreenshot *>(shots.buf.storage);
      for (size_t i = 0; i < count && err >= 0; i++) {
         const SnapshotScreenshot *s = &all[i];
         std::string at;
         err = VIRINewElement(ctx, VIRISlash(opPath) + "out/#", &at);
         if (err >= 0) {
            err = Vmdb_SetBinary(ctx, (at + "screenshotData").c_str(), s->imageData,
                                 static_cast<size_t>(s->imageLength));
         }
         if (err >= 0) {
            err = Vmdb_SetInt(ctx, (at + "displayID").c_str(), s->displayId);
         }
         if (err >= 0) {
            err = Vmdb_SetBool(ctx, (at + "isPrimary").c_str(), s->isPrimary != 0);
         }
         if (err >= 0) {
            err = Vmdb_SetInt(ctx, (at + "positionX").c_str(), s->positionX);
         }
         if (err >= 0) {
            err = Vmdb_SetInt(ctx, (at + "positionY").c_str(), s->positionY);
         }
      }
   }
   Snapshot_FreeScreenshots(&shots);
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
}

}  // namespace

/* The process-wide counter of internal command elements; worker threads take from it too. */
static Atomic_uint32 viriSnapshotCmdCounter;

// Collects what a snapshot command needs to know about its machine. On success the context's
// current path is the op path, which lets the handlers read relative paths such as "in/type".
VmdbError
VIRISnapshotGetVMInfo(VmdbCtx *ctx, const char *opPath, VIRISnapshotVMInfo *info)
{
   *info = VIRISnapshotVMInfo();
   info->vmPath = VIRISnapshotVMPathOf(opPath);
   if (info->vmPath.empty()) {
      return VMDB_E_INVALID_ARG;
   }
   // Checked before anything else is read, so machines with too old a configuration get "not
   // implemented" from every command that enters through here.
   if (!VMHSVMSnapshotsSupported(ctx, info->vmPath.c_str())) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   bool flag = false;
   Vmdb_GetBool(ctx, (info->vmPath + "qor/cfgState/val/undopoint/disabled").c_str(), &flag);
   info->undoDisabled = flag;
   // Reset so that a failed read of the next value can't pick up the one before.
   flag = false;
   Vmdb_GetBool(ctx, (info->vmPath + "qor/readOnlyCfg").c_str(), &flag);
   info->readOnly = flag;
   info->execState = VIRIGetText(ctx, info->vmPath + "qor/execState/val/");
   info->cfgPath = VIRIGetText(ctx, info->vmPath + "cfgPath");
   VmdbError err = Vmdb_SetCurrentPath(ctx, opPath);
   if (err >= 0) {
      // The ring now belongs to info, whose destructor frees it. It must not be used after info
      // goes out of scope.
      err = VIRILoadKeyLocatorCache(ctx, info->vmPath.c_str(), &info->keyRing);
   }
   return err;
}

VIRISnapshotVMInfo::~VIRISnapshotVMInfo()
{
   if (keyRing != nullptr) {
      KeyLocator_FreeState(keyRing);
   }
}

// Snapshots need configuration version 8 or later: 8 passes and 7 does not. The version starts at
// 0, which counts as unsupported.
bool
VMHSVMSnapshotsSupported(VmdbCtx *ctx, const char *vmPath)
{
   int32_t version = 0;
   Vmdb_GetInt(ctx, (std::string(vmPath) + "qor/cfgVersion").c_str(), &version);
   return version >= 8;
}

// Tells what the last publication said, not what is in the files now. VIRISnapshotPublishTree sets
// this path only when the tree has a valid current entry.
bool
VMHSVMHasCurrentSnapshot(VmdbCtx *ctx, const char *vmPath)
{
   return !VIRIGetText(ctx, std::string(vmPath) + "snapshot/current").empty();
}

// Called repeatedly during long operations. It stores the percentage and returns whether to go on,
// finding its command through the context's current path, which must therefore still be the op
// path.
bool
VIRISnapshotProgress(VmdbCtx *ctx, int percent)
{
   char opPath[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, opPath);
   if (err >= 0) {
      err = VIRICmdSetProgress(ctx, opPath, percent);
   }
   bool cancel = false;
   if (err >= 0) {
      err = Vmdb_GetBool(ctx, "../../cancel", &cancel);
   }
   // A failure to report progress is logged but lets the operation continue. Only a cancel flag
   // that was actually read as true stops it.
   if (err < 0) {
      Log_Message("VIRISnapshotProgress failed: ret = %s\n", Vmdb_GetErrorText(err));
      return true;
   }
   return !cancel;
}

void
VMHSVMBumpGenerationNo(const char *vmPath, VmdbCtx *ctx)
{
   std::string path = std::string(vmPath) + "qor/cfgState/val/generationNo";
   int32_t n = 0;
   // The number is raised only if it can be read, so a machine without one doesn't get one here.
   if (Vmdb_GetInt(ctx, path.c_str(), &n) >= 0) {
      Vmdb_SetInt(ctx, path.c_str(), n + 1);
   }
}

// Chooses the path for an internal command on the same machine. The new name keeps the first part
// of the calling command's name where that name has the known form.
VmdbError
VIRISnapshotNewCmdPath(VmdbCtx *ctx, const char *opPath, std::string *out)
{
   std::string vmPath = VIRISnapshotVMPathOf(opPath);
   // Two levels up from the op path is the command's element:
   // "/vm/#k/cmd/##1A_3/op/snapshotClone/" leads to "/vm/#k/cmd/##1A_3/".
   std::string element = VIRIResolve(opPath, "../..");
   if (vmPath.empty() || element.empty()) {
      return VMDB_E_INVALID_ARG;
   }
   // Removes the closing slash and keeps what follows the last "#", which is "1A_3" in that
   // example.
   std::string last = element.substr(0, element.size() - 1);
   last = last.substr(last.rfind('#') + 1);
   unsigned first = 0, second = 0;
   char extra = 0;
   // The trailing %c makes the match exact: with any text after the second number sscanf returns
   // 3, not 2. The second pattern accepts names that this function made itself.
   if (sscanf(last.c_str(), "%X_%X%c", &first, &second, &extra) == 2 ||
       sscanf(last.c_str(), "%X_u%X%c", &first, &second, &extra) == 2) {
      // With first 0x1A and a counter of 5 the result is "cmd/##1A_u5/". The "u" keeps such names
      // apart from the plain form, and the atomic counter gives concurrent threads different
      // numbers. The longest name has 25 characters and fits the buffer.
      uint32_t n = Atomic_FetchAdd32(&viriSnapshotCmdCounter, 1);
      char name[64];
      snprintf(name, sizeof name, "cmd/##%X_u%X/", first, n);
      *out = vmPath + name;
      return VMDB_S_OK;
   }
   // A name of any other form gives nothing to build on, so the database picks the element.
   return VIRINewElement(ctx, vmPath + "cmd/##", out);
}

// Queues an internal reloadCfgState command that carries the original command's path, status and
// error text. The original is answered here only if the queueing fails.
void
VIRISnapshotRequestReload(const char *opPath, VmdbCtx *ctx, VmdbError status, const char *text)
{
   // The fields are written in one transaction, so that the reload command doesn't appear with its
   // inputs only partly filled in.
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   std::string cmd;
   if (err >= 0) {
      err = VIRISnapshotNewCmdPath(ctx, opPath, &cmd);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (cmd + "op").c_str(), "reloadCfgState");
   }
   std::string in = cmd + "op/reloadCfgState/in/";
   if (err >= 0) {
      err = Vmdb_Set(ctx, (in + "cmd").c_str(), VIRIResolve(opPath, "../..").c_str());
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (in + "cmdRet").c_str(), status);
   }
   if (err >= 0 && text != nullptr) {
      err = Vmdb_Set(ctx, (in + "cmdErrText").c_str(), text);
   }
   err = txn.End(err);
   if (err < 0) {
      // The command's own failure takes precedence over the failure to queue. If the operation
      // itself went well, the queueing error is reported, without text.
      VIRICmdReportResult(status < 0 ? text : nullptr, opPath, status < 0 ? status : err, ctx);
   }
}

// Replaces the published MRU list as a whole. It runs on its own after snapshotSetMRU and also
// inside VIRISnapshotPublishTree, within that function's transaction.
VmdbError
VIRISnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int count, const uint32_t *uids)
{
   VIRIKeepPath keep(ctx);
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   std::string base = std::string(vmPath) + "snapshot/mru/";
   if (err >= 0) {
      // Removes the old items first, or a shorter new list would leave some behind. The result is
      // ignored because there may be nothing to remove yet.
      Vmdb_Unset(ctx, base.c_str());
      err = Vmdb_SetInt(ctx, (base + "maxItems").c_str(), count);
   }
   // A UID of 0 ends the list early: count 4 with {7, 9, 0, 0} publishes maxItems 4 and two items.
   for (int i = 0; i < count && uids[i] != 0 && err >= 0; i++) {
      std::string at;
      err = VIRINewElement(ctx, base + "item/#", &at);
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, (at + "index").c_str(), i);
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, (at + "snapshotUID").c_str(), static_cast<int32_t>(uids[i]));
      }
   }
   err = txn.End(err);
   if (err < 0) {
      Log_Message("VIRISnapshotPublishMRU failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   return err;
}

// Reads the machine's snapshot tree and replaces everything under "snapshot/" in one transaction.
// vm may be null and then counts as offline. *message is filled only when the result is
// VMDB_E_MESSAGE.
VmdbError
VIRISnapshotPublishTree(VmdbCtx *ctx, KeyLocatorState *ring, const char *vmPath,
                        VIRIManagedVM *vm, std::string *message, KeySafeUserRing *userKeys)
{
   VIRIKeepPath keep(ctx);
   std::string base = vmPath;
   std::string cfgPath = VIRIGetText(ctx, base + "cfgPath");
   std::string execState = VIRIGetText(ctx, base + "qor/execState/val/");
   bool online = vm != nullptr && vm->state == VIRI_VM_ONLINE;
   bool fromRunning = online && !execState.empty();
   // A value under "new" means a change of the execution state is under way. The state derived
   // from the files must not interfere with it.
   bool pending = !VIRIGetText(ctx, base + "qor/execState/new").empty();
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   SnapshotTree *tree = nullptr;
   if (err >= 0) {
      /* A running machine's tree is read through the automation client's handle of it. */
      const VIRIAutomationOps *ops = VIRIGetAutomationOps();
      uint64_t ruxErr = 0;
      // A true result means the automation client answered, even if with a failure, and the files
      // are then not tried. A false result leaves tree null and leads to the direct read below.
      if (fromRunning && ops != nullptr && ops->getSnapshotTree != nullptr &&
          ops->getSnapshotTree(cfgPath.c_str(), ring, &tree, &ruxErr)) {
         Log_Message("VIRI: snapshot tree of %s read through the automation client\n",
                     cfgPath.c_str());
         if (ruxErr != 0 || tree == nullptr) {
            const char *text = ops->errorText(ruxErr);
            Log_Message("Snapshot_GetTree(%s) failed: %s.\n", cfgPath.c_str(),
                        text != nullptr ? text : "");
            if (tree != nullptr) {
               Snapshot_FreeTree(tree);
               // Cleared after freeing, because the common tail frees any tree that is still set.
               tree = nullptr;
            }
            if (message != nullptr) {
               *message = text != nullptr ? text : "";
            }
            err = VMDB_E_MESSAGE;
         }
      }
      SnapshotError serr = SnapshotMakeError(SNAPSHOT_SUCCESS);
      // Covers machines that are not running and those the automation client did not handle.
      if (err >= 0 && tree == nullptr) {
         serr = Snapshot_GetTree(cfgPath.c_str(), ring, userKeys, &tree);
      }
      uint32_t kind = SnapshotErrorKind(serr);
      if (kind != SNAPSHOT_SUCCESS) {
         Log_Message("Snapshot_GetTree(%s) failed: %s.\n", cfgPath.c_str(), Snapshot_ErrorText(serr));
         // A locked file is expected while the machine runs or another update is going on. Nothing
         // has been written at this point, so the tree published earlier stays, and the caller
         // gets success.
         if (((kind == SNAPSHOT_FILEIO || kind == SNAPSHOT_ENCFILE) && SnapshotErrorCode(serr) == 4) ||
             kind == SNAPSHOT_LOCKED) {
            Log_Message("Ignoring: locked implies running VM or concurrent/future update\n");
            return txn.End(VMDB_S_OK, false);
         }
         if (message != nullptr) {
            *message = VIRITake(Msg_LocalizeCopy(Snapshot_ErrorMsg(serr)));
         }
         err = VMDB_E_MESSAGE;
      }
   }
   // The execution state is taken from the files only if the machine is offline, not marked as
   // powered on and has no change pending. In other cases the files could contradict the real
   // state.
   if (err >= 0 && !online && execState != "poweredOn" && !pending) {
      const char *state = tree->hasSuspendState ? "suspended" : "poweredOff";
      err = Vmdb_Set(ctx, (base + "qor/execState/val").c_str(), state);
      if (err >= 0) {
         Log_Message("VIRI: Transitioned qor/execState/val to %s\n", state);
         err = Vmdb_SetBool(ctx, (base + "qor/caps/hasIndependentDisks").c_str(),
                            tree->hasIndependentDisk);
      }
   }
   std::vector<std::string> paths;
   if (err >= 0) {
      // This also removes "snapshot/mru", which is why the MRU list has to be published again at
      // the end.
      Vmdb_Unset(ctx, (base + "snapshot").c_str());
      // All elements are created before any is filled, since an entry may refer to a later one, as
      // a parent does to its first child. After this loop paths[i] belongs to entries[i].
      for (int i = 0; i < tree->numEntries && err >= 0; i++) {
         std::string at;
         err = VIRINewElement(ctx, base + "snapshot/tree/#", &at);
         paths.push_back(at);
      }
   }
   for (int i = 0; err >= 0 && i < tree->numEntries; i++) {
      err = VIRIPublishEntry(ctx, tree->entries[i], paths[i], paths);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (base + "snapshot/needsConsolidate").c_str(), tree->needsConsolidate);
   }
   // A tree without a current snapshot has a negative index. The path then stays unset, which
   // VMHSVMHasCurrentSnapshot reads as "none".
   if (err >= 0 && tree->current >= 0 && tree->current < static_cast<int>(paths.size())) {
      err = Vmdb_Set(ctx, (base + "snapshot/current").c_str(), paths[tree->current].c_str());
   }
   if (err >= 0 && !paths.empty()) {
      err = Vmdb_Set(ctx, (base + "snapshot/top").c_str(), paths[0].c_str());
   }
   // The initializer runs even after an earlier failure, when tree may be null, so it needs its
   // own test. The loops above check err before they touch the tree.
   for (const SnapshotStringList *c = tree != nullptr ? tree->cloneOf : nullptr;
        c != nullptr && err >= 0; c = c->next) {
      std::string at;
      err = VIRINewElement(ctx, base + "snapshot/cloneOf/#", &at);
      if (err >= 0) {
         err = VIRISetText(ctx, at + "cfgFile", c->str);
      }
   }
   if (err >= 0) {
      err = VIRISnapshotPublishMRU(ctx, vmPath, tree->mruCount, tree->mru);
   }
   if (tree != nullptr) {
      Snapshot_FreeTree(tree);
   }
   err = txn.End(err);
   if (err < 0) {
      Log_Message("VIRISnapshotPublishTree failed: %s\n",
                  err == VMDB_E_MESSAGE && message != nullptr ? message->c_str()
                                                              : Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
VMHSVMLoadSnapshot(VmdbCtx *ctx, VIRIManagedVM *vm, KeyLocatorState *keys,
                   KeySafeUserRing *userKeys)
{
   // The first ring available wins: the caller's, then the one cached for the machine, then the
   // owner's. It is only borrowed and not freed here.
   KeyLocatorState *ring = keys != nullptr ? keys
                           : vm->keyCache != nullptr ? vm->keyCache
                                                     : vm->owner->keyRing;
   std::string message;
   VmdbError err = VIRISnapshotPublishTree(ctx, ring, vm->path, vm, &message, userKeys);
   if (err < 0) {
      Log_Message("VMHSVMLoadSnapshot failed: %s\n",
                  err == VMDB_E_MESSAGE && !message.empty() ? message.c_str()
                                                            : Vmdb_GetErrorText(err));
   }
   return err;
}

// Returns false, with nothing answered, if the input names no machine or one without snapshot
// support, leaving the command to the caller. Once it returns true the command has been answered,
// whether with success or failure.
bool
VIRISnapshotDefragment(VmdbCtx *ctx, const char *opPath)
{
   std::string vmPath = VIRIGetText(ctx, VIRISlash(opPath) + "in/vmPath");
   if (vmPath.empty() || !VMHSVMSnapshotsSupported(ctx, VIRISlash(vmPath).c_str())) {
      return false;
   }
   vmPath = VIRISlash(vmPath);
   Vmdb_SetCurrentPath(ctx, opPath);
   std::string node = VIRIGetText(ctx, "in/node");
   int32_t threshold = 0;
   Vmdb_GetInt(ctx, "in/threshold", &threshold);
   if (node.empty()) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return true;
   }
   // Filled by hand because the machine is named by in/vmPath and not by the op path that
   // VIRISnapshotGetVMInfo would use. The destructor still frees the key ring.
   VIRISnapshotVMInfo info;
   info.vmPath = vmPath;
   info.execState = VIRIGetText(ctx, vmPath + "qor/execState/val/");
   info.cfgPath = VIRIGetText(ctx, vmPath + "cfgPath");
   VmdbError err = VIRILoadKeyLocatorCache(ctx, vmPath.c_str(), &info.keyRing);
   if (err >= 0 && info.execState == "poweredOn") {
      err = VMDB_E_BAD_STATE;
   }
   // The reads above used other paths, while "../../allowCancel" and the progress callback need
   // the op path as the current one.
   Vmdb_SetCurrentPath(ctx, opPath);
   std::string message;
   if (err >= 0) {
      Vmdb_SetBool(ctx, "../../allowCancel", true);
      SnapshotError serr =
         Snapshot_DefragmentDisks(info.cfgPath.c_str(), info.keyRing, nullptr, node.c_str(),
                                  static_cast<uint32_t>(threshold), VIRISnapshotProgressFn, ctx);
      err = VIRISnapshotMakeError(serr, VMDB_S_OK, &message,
                                  "@&!*@*@(msg.snapshot.error.defrag)Defragmentation failed: ");
   }
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
   return true;
}

VmdbError
VIRISnapshot_RegisterCallbacks(VIRIManagedVM *vm)
{
   const struct {
      const char *op;
      VIRICmdPlainFn fn;
      // Set for the consolidation and the clone, the two commands here that report progress and
      // can be cancelled while they run.
      bool async;
   } rows[] = {
      {"getScreenshot", VIRISnapshotGetScreenshot, false},
      {"checkMissingFiles", VIRISnapshotCheckMissing, false},
      {"supplyMissingFile", VIRISnapshotSupplyMissingFile, false},
      {"snapshotSetMRU", VIRISnapshotSetMRU, false},
      {"poweredOffConsolidate", VIRISnapshotPoweredOffConsolidate, true},
      {"snapshotClone", VIRISnapshotClone, true},
   };
   bool impersonate = !VIRIIsSingleUser(vm->owner);
   // Has to come first, as the patterns registered below are relative to the machine's path.
   VmdbError err = VIRICmdRegistry_SetPath(vm->registry, vm->path);
   for (const auto &row : rows) {
      // The first failure ends the registration. Rows registered before it are not taken back
      // here, and the caller gets the error.
      if (err < 0) {
         break;
      }
      err = VIRICmd_RegisterSimple(vm->registry, (std::string("cmd/##/op/") + row.op).c_str(),
                                   row.fn, impersonate, row.async);
   }
   if (err < 0) {
      Log_Message("VIRISnapshot_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   return err;
}
