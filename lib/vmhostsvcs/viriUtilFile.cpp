/*
 * viriUtilFile.cpp --
 *
 *    The file commands of the host utility table ("util/file/cmd/##/op"):
 *    where a path becomes writable, directory listings, moves, file
 *    status, making directories and splitting a file name; and the
 *    directory helpers the other host commands share. Host paths are
 *    POSIX paths; a path's volume is its mount point.
 */
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The error number of the last failure as the Windows error it stands for. */
int
VIRIUtilFileLastWinError(void)
{
   switch (errno) {
   case ENOENT: return 2;
   case ENOTDIR: return 3;
   case EXDEV: return 17;
   case EACCES:
   case EPERM: return 5;
   case ENOMEM: return 12;
   case EROFS: return 19;
   case EEXIST:
   case ENOTEMPTY: return 183;
   case ENAMETOOLONG: return 206;
   default: return errno;
   }
}

std::string
Text(VmdbCtx *ctx, const char *name)
{
   return VIRIGetText(ctx, name);
}

bool
Has(VmdbCtx *ctx, const char *name)
{
   char *value = nullptr;
   bool has = Vmdb_GetAlloc(ctx, nullptr, name, &value) >= 0 && value != nullptr;
   free(value);
   return has;
}

/* The last component of a path stripped of trailing slashes. */
std::string
LastComponent(const std::string &path)
{
   size_t end = path.find_last_not_of('/');
   if (end == std::string::npos) {
      return std::string();
   }
   size_t slash = path.rfind('/', end);
   return path.substr(slash + 1, end - slash);
}

/* The mount point holding path ("/" at worst). */
std::string
VolumeOf(const std::string &path)
{
   struct stat st;
   std::string cur = path;
   while (cur.size() > 1 && stat(cur.c_str(), &st) != 0) {
      size_t slash = cur.find_last_of('/', cur.find_last_not_of('/'));
      cur = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
   }
   if (stat(cur.c_str(), &st) != 0) {
      return "/";
   }
   dev_t dev = st.st_dev;
   while (cur.size() > 1) {
      size_t slash = cur.find_last_of('/');
      std::string parent = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
      struct stat pst;
      if (stat(parent.c_str(), &pst) != 0 || pst.st_dev != dev) {
         break;
      }
      cur = parent;
   }
   return cur;
}

void
VIRICbUtilFileGetWritablePath(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string in = Text(ctx, "in/path/");
   char *full = in.empty() ? nullptr : File_FullPath(in.c_str());
   if (full == nullptr) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   std::string path = full;
   free(full);
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   std::string volume = VolumeOf(path);
   std::string remaining;
   struct stat st;
   while (path != volume && path.size() > 1 && stat(path.c_str(), &st) != 0) {
      std::string last = LastComponent(path);
      remaining = remaining.empty() ? last : last + "/" + remaining;
      size_t slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
   }
   bool writable = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
   VmdbError err = Vmdb_SetBool(ctx, "out/writable/", writable);
   if (err >= 0 && !remaining.empty()) {
      err = Vmdb_Set(ctx, "out/remainingPath/", remaining.c_str());
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "out/existingPath/", path.c_str());
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

VmdbError
LsPublishSpace(VmdbCtx *ctx, const std::string &dir)
{
   VmdbError err = Vmdb_SetInt64(ctx, "out/bytesFree",
                                 static_cast<int64_t>(File_GetFreeSpace(dir.c_str())));
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "out/supportsLargeFiles",
                         File_SupportsFileSize(dir.c_str(), 4ULL << 30));
   }
   return err;
}

VmdbError
LsItem(VmdbCtx *ctx, uint32_t index, const char *type, const char *name)
{
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "out/item/#%.8x/type", index);
   VmdbError err = Vmdb_Set(ctx, path, type);
   if (err >= 0) {
      snprintf(path, sizeof path, "out/item/#%.8x/path", index);
      err = Vmdb_Set(ctx, path, name);
   }
   return err;
}

void
VIRICbUtilFileLs(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string dir = Text(ctx, "in/dir");
   std::string filter = Has(ctx, "in/filter") ? Text(ctx, "in/filter") : "*";
   bool listDirs = VIRIGetFlag(ctx, "in/listDirs");
   bool listFiles = VIRIGetFlag(ctx, "in/listFiles");
   Vmdb_Unset(ctx, "out/item");
   VmdbError err = VMDB_S_OK;
   const char *text = nullptr;
   std::string message;
   if (!dir.empty() && (listDirs || listFiles)) {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) {
         err = VMDB_E_FAIL;
         message = strerror(errno);
         text = message.c_str();
      } else {
         uint32_t dirIndex = 0, fileIndex = 0x80000000u;
         bool matched = false;
         struct dirent *entry;
         while (err >= 0 && (entry = readdir(d)) != nullptr) {
            if (fnmatch(filter.c_str(), entry->d_name, 0) != 0) {
               continue;
            }
            matched = true;
            struct stat st;
            std::string full = dir + "/" + entry->d_name;
            bool isDir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (isDir && listDirs) {
               err = LsItem(ctx, dirIndex++, "dir", entry->d_name);
            } else if (!isDir && listFiles) {
               err = LsItem(ctx, fileIndex++, "file", entry->d_name);
            }
         }
         closedir(d);
         if (err >= 0 && !matched) {
            VIRICmdSetDone(ctx, opPath);
            return;
         }
      }
   } else if (dir.empty() && listDirs) {
      /* The host has one logical drive: the root. */
      err = LsItem(ctx, 0, "dir", "/");
   }
   if (err >= 0) {
      err = LsPublishSpace(ctx, dir.empty() ? std::string("/") : dir);
   }
   if (err < 0) {
      Log_Message("%s failed: %s (%s)\n", "VIRICbUtilFileLs",
                  text != nullptr ? text : Vmdb_GetErrorText(err), dir.c_str());
   }
   VIRICmdReportResult(text, opPath, err, ctx);
}

void
VIRICbUtilFileMv(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   VmdbError err = VMDB_S_OK;
   if (Has(ctx, "in/src") && Has(ctx, "in/dst")) {
      err = VIRIUtilFileMove(Text(ctx, "in/src").c_str(), Text(ctx, "in/dst").c_str());
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilFileStat(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   VIRIUtilFileStatInfo info{};
   VmdbError err = VMDB_S_OK;
   if (Has(ctx, "in/path")) {
      err = VIRIUtilFileStat(Text(ctx, "in/path").c_str(), &info);
   }
   if (err >= 0) {
      const struct {
         const char *name;
         int64_t value;
      } numbers[] = {{"out/size", info.size},
                     {"out/atime", info.mtime},
                     {"out/mtime", info.mtime},
                     {"out/ctime", info.mtime}};
      for (const auto &n : numbers) {
         if (err >= 0) {
            err = Vmdb_SetInt64(ctx, n.name, n.value);
         }
      }
      const struct {
         const char *name;
         bool value;
      } flags[] = {{"out/isFifo", false}, {"out/isDir", info.isDir}, {"out/isChr", false},
                   {"out/isBlk", false},  {"out/isReg", info.isReg}, {"out/isLnk", false},
                   {"out/isSock", false}};
      for (const auto &f : flags) {
         if (err >= 0) {
            err = Vmdb_SetBool(ctx, f.name, f.value);
         }
      }
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilFileMkdir(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   VmdbError err = VMDB_S_OK;
   if (Has(ctx, "in/dir")) {
      err = VIRIUtilFileMakeDir(Text(ctx, "in/dir").c_str());
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilFileParse(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   if (!Has(ctx, "in/filename")) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   std::string name = Text(ctx, "in/filename");
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(name.c_str(), &dir, &base);
   std::string b = base != nullptr ? base : "";
   VmdbError err = Vmdb_Set(ctx, "out/dirname", dir != nullptr ? dir : "");
   free(dir);
   free(base);
   size_t dot = b.rfind('.');
   if (err >= 0) {
      err = Vmdb_Set(ctx, "out/suffix", dot == std::string::npos ? "" : b.substr(dot).c_str());
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "out/basename",
                     dot == std::string::npos ? b.c_str() : b.substr(0, dot).c_str());
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

}  // namespace

VmdbError
VIRIUtilFileErrorToVmdb(int winError, VmdbError defaultCode)
{
   switch (winError) {
   case 2: return VMDB_E_FILE_NOT_FOUND;
   case 3:
   case 17:
   case 18: return VMDB_E_BAD_PATH;
   case 5:
   case 12:
   case 19: return VMDB_E_ACCESS_DENIED;
   case 80:
   case 183: return VMDB_E_EXISTS;
   case 206: return VMDB_E_VM_PATH_TOO_LONG;
   default:
      Log_Message("Error code %d returned as fail.\n", winError);
      return defaultCode;
   }
}

VmdbError
VIRIUtilFileMakeDir(const char *path)
{
   if (File_CreateDirHierarchy(path)) {
      return VMDB_S_OK;
   }
   return VIRIUtilFileErrorToVmdb(VIRIUtilFileLastWinError(), VMDB_E_BAD_PATH);
}

VmdbError
VIRIUtilFileMakeParentDir(const char *filePath)
{
   char *dir = nullptr;
   File_SplitDirBase(filePath, &dir, nullptr);
   VmdbError err = dir == nullptr || dir[0] == '\0' ? VMDB_E_BAD_PATH : VIRIUtilFileMakeDir(dir);
   free(dir);
   return err;
}

VmdbError
VIRIUtilFileMove(const char *source, const char *destination)
{
   if (File_Move(source, destination)) {
      return VMDB_S_OK;
   }
   return VIRIUtilFileErrorToVmdb(VIRIUtilFileLastWinError(), VMDB_E_BAD_PATH);
}

VmdbError
VIRIUtilFileStat(const char *path, VIRIUtilFileStatInfo *info)
{
   *info = VIRIUtilFileStatInfo{};
   struct stat st;
   if (stat(path, &st) != 0) {
      return VMDB_E_BAD_PATH;
   }
   info->isDir = S_ISDIR(st.st_mode);
   info->isReg = !info->isDir;
   info->mtime = static_cast<int64_t>(st.st_mtime);
   info->size = info->isDir ? -1 : File_GetSizeByName(path);
   return VMDB_S_OK;
}

VmdbError
VIRIUtilFileRegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry)
{
   static const struct {
      const char *op;
      VIRICmdPlainFn fn;
   } rows[] = {
      {"getWritablePath", VIRICbUtilFileGetWritablePath},
      {"ls", VIRICbUtilFileLs},
      {"mv", VIRICbUtilFileMv},
      {"stat", VIRICbUtilFileStat},
      {"mkdir", VIRICbUtilFileMkdir},
      {"parse", VIRICbUtilFileParse},
   };
   bool impersonate = !VIRIIsSingleUser(ctx);
   VmdbError err = VIRICmdRegistry_SetPath(registry, ctx->hostPath);
   for (const auto &row : rows) {
      if (err < 0) {
         break;
      }
      err = VIRICmd_RegisterSimple(registry, (std::string("util/file/cmd/##/op/") + row.op).c_str(), row.fn,
                                   impersonate, false);
   }
   if (err < 0) {
      Log_Warning("%s failed: ret = %s\n", "VIRIUtilFileRegisterCallbacks",
                  Vmdb_GetErrorText(err));
   }
   return err;
}
