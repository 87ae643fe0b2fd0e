/*
 * diskLibFile.cpp --
 *
 *    File helpers shared by the public operations, the chain and link
 *    layers and the extent back ends (disklib/diskLibInt.h): open flags to
 *    file access, new files under the permission rule, the space a
 *    creation needs per volume, progress of long copies, the I/O manager
 *    of an extent file, synchronous reads and the VHD footer's byte order.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "disklib/diskLibInt.h"
#include "file/fileIO.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "platform/platFile.h"
#include "platform/platPath.h"
#include "platform/platVolume.h"

// Write access is the default and is left out only for a read-only open. A read-only open with
// neither write-through nor lock gives 0.
uint32_t
DiskLibFileAccess(uint32_t openFlags)
{
   uint32_t access = 0;
   if ((openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      access |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if ((openFlags & DISKLIB_OPEN_WRITE_THROUGH) != 0) {
      access |= FILEIO_OPEN_SYNC;
   }
   // Locking needs both the library-wide option and the flag of this open; either one alone leaves
   // the file unlocked.
   if (DiskLib_Options()->diskLocking && (openFlags & DISKLIB_OPEN_LOCK) != 0) {
      access |= FILEIO_OPEN_LOCK;
   }
   return access;
}

/* The mode of a template file, masked with 0666; 0600 (logged) when it cannot be read. */
static int
DiskLibTemplateMode(const char *templatePath)
{
   // A missing template path is treated like an unreadable one, so both end in the private mode
   // below.
   uint32_t attributes = templatePath != nullptr ? PlatFile_GetAttributes(templatePath)
                                                 : PLAT_INVALID_FILE_ATTRIBUTES;
   if (attributes == PLAT_INVALID_FILE_ATTRIBUTES) {
      Log_Message("DISKLIB: no template \"%s\" to copy the permissions of; using 0600\n",
                  templatePath != nullptr ? templatePath : "(none)");
      return 0600;
   }
   return (attributes & PLAT_FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

// Makes an empty file and closes it again; whoever needs its contents opens it afterwards. The
// three built-in rules differ only in the mode they pass on.
DiskLibError
DiskLib_CreateFile(const char *path, const char *templatePath, bool exclusive)
{
   // One integer option holds either one of the built-in rule numbers or the address of a
   // function.
   uintptr_t rule = DiskLib_Options()->createFileFunc;
   int mode;
   switch (rule) {
   case DISKLIB_CREATE_LEGACY:
      mode = 0600;
      break;
   case DISKLIB_CREATE_POSIX_UMASK:
      mode = 0666;
      break;
   case DISKLIB_CREATE_POSIX_CLONE:
      mode = DiskLibTemplateMode(templatePath);
      break;
   default:
      // Whatever is not a built-in rule is called as a function, so the option must never hold
      // another number. The function does the whole creation, and its result is returned without a
      // log line.
      return reinterpret_cast<DiskLibCreateFileFn>(rule)(path, templatePath, exclusive);
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_WRITE,
                                    exclusive ? FILEIO_OPEN_CREATE_SAFE
                                              : FILEIO_OPEN_CREATE_EMPTY,
                                    mode);
   if (res != FILEIO_SUCCESS) {
      // The conversion comes before the logging because a general file error takes its cause from
      // the last system error, which logging could change.
      DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB: cannot create \"%s\": %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   FileIO_CloseDescriptor(&fd);
   return DISKLIBERR_SUCCESS;
}

// Space is summed per volume, since files on one volume draw on the same free space. Files of 1000
// and 500 sectors on one volume give a single entry of 1500.
void
DiskLibAddSpaceNeeded(DiskLibSpaceList *list, const char *path, uint64_t sectors)
{
   char *root = File_GetVolumeRoot(path);
   // The root is copied before it is freed. Paths whose root cannot be found share one entry with
   // an empty volume name.
   std::string volume = root != nullptr ? root : "";
   free(root);
   for (DiskLibSpaceEntry &e : *list) {
      if (e.volume == volume) {
         e.sectors += sectors;
         return;
      }
   }
   list->push_back({volume, sectors});
}

// Counts finished bytes in sectors of 512 and calls the progress function only now and then. Once
// cancelled, further calls neither count nor report. A part of a sector is dropped in each call,
// so 1000 bytes count as one sector.
void
DiskLibProgressAdd(DiskLibProgress *progress, uint64_t bytes)
{
   if (progress == nullptr || progress->cancelled) {
      return;
   }
   /* Completions may add from several threads: one atomic step per piece. */
   uint64_t step = progress->step != 0 ? progress->step : 1;
   uint64_t sectors = bytes / 512;
   // The old value comes back from the same atomic step, so each thread owns its own stretch from
   // before to now and a step boundary falls into exactly one of them.
   uint64_t before = progress->done.fetch_add(sectors);
   uint64_t now = before + sectors;
   // Reports when a step boundary is crossed or the total is reached. With a step of 100, going
   // from 90 to 110 reports, while going from 110 to 130 stays silent unless the total is reached.
   if (sectors < step && now / step <= before / step && now < progress->total) {
      return;
   }
   // This runs without a lock, so the function may be called from several threads at once and may
   // see the counts out of order. Returning false cancels.
   if (progress->fn != nullptr && !progress->fn(progress->data, now, progress->total)) {
      progress->cancelled = true;
   }
}

void
DiskLibWaitDone(void *data, DiskLibError result)
{
   DiskLibWait *w = static_cast<DiskLibWait *>(data);
   // Notifying with the lock held keeps the waiter from returning, and perhaps destroying the wait
   // object, before notify_all has finished.
   std::lock_guard<std::mutex> hold(w->lock);
   w->result = result;
   w->done = true;
   w->cv.notify_all();
}

DiskLibError
DiskLibWaitFor(DiskLibWait *w)
{
   std::unique_lock<std::mutex> hold(w->lock);
   // The condition covers a result that arrived before the wait began as well as a spurious
   // wakeup. The flag is not cleared here, so an object that is used again must be reset first.
   w->cv.wait(hold, [w] { return w->done; });
   return w->result;
}

// The prefix is compared with case, and a null path counts as local.
bool
DiskLibIsRemotePath(const char *path)
{
   return path != nullptr && strncmp(path, "http://", 7) == 0;
}

namespace {

/* Whether path's volume is a network file system (its requests may need a reconnect). */
bool
DiskLibOnNetworkVolume(const char *path)
{
   char *root = File_GetVolumeRoot(path);
   // A volume without a known root counts as local.
   bool remote = root != nullptr && PlatVolume_GetDriveType(root) == PLAT_DRIVE_REMOTE;
   free(root);
   return remote;
}

}  // namespace

// The tests go from special to general: a remote path wins over a network volume, and the buffered
// flag matters only when neither applies.
const char *
DiskLibAioMgrForPath(const char *path, uint32_t openFlags)
{
   const DiskLibOptions *o = DiskLib_Options();
   const char *name;
   if (DiskLibIsRemotePath(path)) {
      // The name may be null here, as with the other options; the last line then falls back to
      // "Simple".
      name = o->remoteAioMgrName;
   } else if (o->reconnectAioMgrName != nullptr && DiskLibOnNetworkVolume(path)) {
      // The option is tested first, so the volume is not looked up when no reconnecting manager is
      // configured.
      name = o->reconnectAioMgrName;
   } else if ((openFlags & DISKLIB_OPEN_BUFFERED) != 0) {
      name = o->bufferedAioMgrName;
   } else {
      name = o->unbufferedAioMgrName;
   }
   return name != nullptr ? name : "Simple";
}

namespace {

// These point to the innermost active scope object of the current thread. An open on another
// thread does not see them.
thread_local DiskLibSharedFile *sharedFile = nullptr;
thread_local DiskLibFileShares *fileShares = nullptr;

/* Opens path through manager name; when that fails and is not the buffered manager, retries so. */
AioMgrError
OpenThrough(AioMgrFile **file, const char *path, const char *name, uint32_t fileFlags)
{
   AioMgrError err = AioMgr_Open(file, path, fileFlags, 0, name);
   const char *buffered = DiskLib_Options()->bufferedAioMgrName;
   if (buffered == nullptr) {
      buffered = "Simple";
   }
   // Names are compared without case, so a failed open is not repeated through the same manager.
   // After a retry the caller gets the second error, and the first is found only in the log.
   if (!AioMgr_IsSuccess(err) && strcasecmp(name, buffered) != 0) {
      Log_Message("DISKLIB: opening \"%s\" through \"%s\" failed (%s); trying \"%s\"\n", path,
                  name, AioMgr_ErrorTextNoMsgId(err), buffered);
      err = AioMgr_Open(file, path, fileFlags, 0, buffered);
   }
   return err;
}

}  // namespace

// While this object lives, opens of the same path on this thread may duplicate fd. Both pointers
// are kept as they are, so the path and the descriptor must outlive the object.
DiskLibSharedFile::DiskLibSharedFile(const char *path, const FileIODescriptor *fd)
   : path(path), fd(fd), outer(sharedFile)
{
   sharedFile = this;
}

DiskLibSharedFile::~DiskLibSharedFile()
{
   // Restoring the outer object works only if nested objects end in reverse order and on the
   // thread that made them.
   sharedFile = outer;
}

// Device and inode identify the file, so different spellings of a path and links to one file get
// the same key. If the file cannot be examined, the path itself is the key, and the differing
// prefixes keep the two sorts apart.
std::string
DiskLibFileKey(const std::string &path)
{
   char *host = PlatPath_ToHost(path.c_str());
   struct stat st;
   bool known = host != nullptr && stat(host, &st) == 0;
   free(host);
   return known ? "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                : "name " + path;
}

// The strings must be keys from DiskLibFileKey, because Open looks files up by that key. Nothing
// is opened yet, and duplicates fall together into one entry.
DiskLibFileShares::DiskLibFileShares(std::vector<std::string> files) : outer_(fileShares)
{
   for (std::string &f : files) {
      held_.emplace(std::move(f), Held());
   }
   fileShares = this;
}

DiskLibFileShares::~DiskLibFileShares()
{
   for (auto &entry : held_) {
      AioMgr_Close(entry.second.file);
   }
   fileShares = outer_;
}

// The return value says whether the request was dealt with, not whether it succeeded; on true,
// *err holds the result. False means the caller must open the file itself.
bool
DiskLibFileShares::Open(AioMgrFile **file, const char *path, const char *manager,
                        uint32_t fileFlags, AioMgrError *err)
{
   if (held_.empty()) {
      return false;
   }
   auto it = held_.find(DiskLibFileKey(path));
   if (it == held_.end()) {
      return false;
   }
   Held &h = it->second;
   if (h.file == nullptr) {
      AioMgrFile *opened = nullptr;
      *err = OpenThrough(&opened, path, manager, fileFlags);
      if (!AioMgr_IsSuccess(*err)) {
         // The failure is final for this request, so true is returned to keep the caller from
         // trying the same open again. Nothing is stored, and a later request starts afresh.
         return true;
      }
      h.file = AioMgr_Share(opened);
      h.fileFlags = fileFlags;
      // This is the manager that was asked for, even if OpenThrough fell back to the buffered one,
      // so the same request matches next time.
      h.manager = manager;
   } else if (h.fileFlags != fileFlags || strcasecmp(h.manager.c_str(), manager) != 0) {
      // A file held with other flags or another manager does not fit, and the caller gets a
      // separate open.
      return false;
   }
   *file = AioMgr_Share(h.file);
   *err = AIOMGR_SUCCESS;
   return true;
}

// Tries the cheapest way first: a duplicate of the thread's shared descriptor, then a file held by
// the active shares, then an open of its own.
AioMgrError
DiskLibOpenExtentFile(AioMgrFile **file, const char *path, uint32_t openFlags,
                      uint32_t fileFlags)
{
   const char *name = DiskLibAioMgrForPath(path, openFlags);
   const DiskLibSharedFile *shared = sharedFile;
   // The paths must match as text, the chosen manager must be "Simple", and the flags must agree
   // apart from the lock bit. If the duplication itself fails, the ordinary ways below are still
   // tried.
   if (shared != nullptr && shared->path != nullptr && shared->fd != nullptr &&
       strcmp(shared->path, path) == 0 && strcasecmp(name, "Simple") == 0 &&
       (shared->fd->flags & ~(uint32_t)FILEIO_OPEN_LOCK) == fileFlags &&
       AioMgr_IsSuccess(AioMgr_OpenDuplicate(file, shared->fd, fileFlags))) {
      return AIOMGR_SUCCESS;
   }
   AioMgrError err;
   // err is set only when Open returns true.
   if (fileShares != nullptr && fileShares->Open(file, path, name, fileFlags, &err)) {
      return err;
   }
   return OpenThrough(file, path, name, fileFlags);
}

std::string
DiskLibExtentFilePath(const std::string &name, const char *directory)
{
   // Names that already stand alone are returned unchanged: those starting with a slash or
   // backslash, those with a drive such as "C:", and remote ones. The test for an empty name must
   // precede the look at its first character.
   if (directory == nullptr || *directory == '\0' || name.empty() || name[0] == '/' ||
       name[0] == '\\' || (name.size() > 1 && name[1] == ':') || DiskLibIsRemotePath(name.c_str())) {
      return name;
   }
   std::string dir = directory;
   // One trailing separator is removed so that the join does not double it: "C:\vm\" and "a.vmdk"
   // give "C:\vm\a.vmdk".
   if (dir.back() == '/' || dir.back() == '\\') {
      dir.pop_back();
   }
   return dir + "\\" + name;
}

// Takes what lies between the first and the last quote, so RW 100 FLAT "a.vmdk" 0 yields a.vmdk,
// and quotes inside the name are kept.
bool
DiskLibSpecFileName(const char *spec, std::string *name)
{
   const char *first = spec != nullptr ? strchr(spec, '"') : nullptr;
   const char *last = spec != nullptr ? strrchr(spec, '"') : nullptr;
   // Equal pointers mean a single quote, and null means there is none. In both cases *name is left
   // as it was.
   if (first == nullptr || first == last) {
      return false;
   }
   name->assign(first + 1, last - first - 1);
   return true;
}

DiskLibError
DiskLibReadAt(void *buffer, AioMgrFile *file, uint64_t length, uint64_t offset)
{
   // The entry holds its length in 32 bits, so a single read must stay below 4 GB.
   AioMgrIovec entry = {buffer, (uint32_t)length};
   AioMgrError aerr = AioMgr_Queue(file, &entry, 1, false, offset, length, nullptr, nullptr,
                                   nullptr);
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(aerr);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: read of %llu bytes at %llu failed: %s\n",
                  (unsigned long long)length, (unsigned long long)offset,
                  DiskLib_ErrorText(err));
   }
   return err;
}

// The swap is unconditional and so assumes a little-endian host.
static uint32_t
DiskLibBe32(uint32_t v)
{
   return __builtin_bswap32(v);
}

static uint64_t
DiskLibBe64(uint64_t v)
{
   return __builtin_bswap64(v);
}

// Swapping twice restores the bytes, so the same function serves for both directions. The cookie
// is compared as bytes and needs no swap.
void
DiskLibSwapVhdFooter(DiskLibVhdFooter *f)
{
   f->features = DiskLibBe32(f->features);
   f->formatVersion = DiskLibBe32(f->formatVersion);
   f->dataOffset = DiskLibBe64(f->dataOffset);
   f->timeStamp = DiskLibBe32(f->timeStamp);
   f->creatorVersion = DiskLibBe32(f->creatorVersion);
   f->creatorHost = DiskLibBe32(f->creatorHost);
   f->originalSize = DiskLibBe64(f->originalSize);
   f->currentSize = DiskLibBe64(f->currentSize);
   f->geometry = DiskLibBe32(f->geometry);
   f->diskType = DiskLibBe32(f->diskType);
}

// Reads the footer from the end of the file and turns it to host order. It does not check that the
// bytes are a footer at all; DiskLibProbeVhdFooter looks at the cookie.
DiskLibError
DiskLibReadVhdFooter(AioMgrFile *file, DiskLibVhdFooter *footer)
{
   uint64_t size = 0;
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(file, &size));
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (size <= 511) {
      return DISKLIBERR_FAILED;
   }
   // A footer may be 512 or 511 bytes long, and the file size tells which. Sizes 1049088 and
   // 1049087 both give offset 1048576, with 512 and 511 bytes to read.
   uint64_t at = size % 512 == 0 ? size - 512 : size - 511;
   // After a read of 511 bytes the last byte keeps this zero.
   memset(footer, 0, sizeof *footer);
   err = DiskLibReadAt(footer, file, size - at, at);
   if (DiskLib_IsSuccess(err)) {
      DiskLibSwapVhdFooter(footer);
   }
   return err;
}

// An error means the file could not be read or is shorter than 511 bytes or just that long.
// Success with *found false means it was read but does not end in the footer of a fixed disk.
DiskLibError
DiskLibProbeVhdFooter(AioMgrFile *file, DiskLibVhdFooter *footer, bool *found)
{
   *found = false;
   DiskLibVhdFooter f;
   DiskLibError err = DiskLibReadVhdFooter(file, &f);
   // The type can be compared directly because the footer is already in host order. Other VHD
   // types are not reported as found.
   if (DiskLib_IsSuccess(err) && f.diskType == DISKLIB_VHD_FIXED &&
       memcmp(f.cookie, DISKLIB_VHD_FOOTER_COOKIE, 8) == 0) {
      *found = true;
      // The caller may pass null to learn only whether a footer is there. Its own structure is
      // written only when one was found.
      if (footer != nullptr) {
         *footer = f;
      }
   }
   return err;
}
