/*
 * platVolume.cpp --
 *
 *    Volume facts from statfs and statvfs. A volume root in Windows syntax
 *    ("X:\", "\\server\share\") maps to its directory under the machine
 *    root; a host path's volume is the mount point that holds it, found by
 *    walking up until the device number changes.
 */
#include "platform/platVolume.h"

#include "platform/platDevNode.h"
#include "platform/platError.h"
#include "platform/platHostPathInt.h"
#include "platform/platPath.h"
#include "platform/platRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

/* Host file-system types (linux/magic.h) this layer names. */
enum : int64_t {
   // Compared with f_type of statfs. The 64-bit underlying type keeps values with the top bit of
   // 32 set, such as FS_BTRFS, positive, as a 64-bit f_type delivers them.
   FS_EXT = 0xEF53,
   FS_XFS = 0x58465342,
   FS_BTRFS = 0x9123683E,
   FS_TMPFS = 0x01021994,
   FS_RAMFS = 0x858458F6,
   FS_ZFS = 0x2FC12FC1,
   FS_F2FS = 0xF2F52010,
   FS_JFS = 0x3153464A,
   FS_REISERFS = 0x52654973,
   FS_OVERLAY = 0x794C7630,
   FS_NTFS = 0x5346544E,
   FS_BCACHEFS = 0xCA451A4E,
   FS_MSDOS = 0x4D44,        /* vfat and msdos */
   FS_EXFAT = 0x2011BAB0,
   FS_ISO9660 = 0x9660,
   FS_UDF = 0x15013346,
   FS_NFS = 0x6969,
   FS_SMB = 0x517B,
   FS_CIFS = 0xFF534D42,
   FS_SMB2 = 0xFE534D42,
   FS_AFS = 0x5346414F,
   FS_CODA = 0x73757245,
   FS_NCP = 0x564C,
   FS_CEPH = 0x00C36400,
};

// The flags PlatVolume_FileSystemOfType starts from; a type reported as "NTFS" keeps them
// unchanged.
const uint32_t NTFS_FLAGS = PLAT_FILE_CASE_SENSITIVE_SEARCH | PLAT_FILE_CASE_PRESERVED_NAMES |
                            PLAT_FILE_UNICODE_ON_DISK | PLAT_FILE_PERSISTENT_ACLS |
                            PLAT_FILE_FILE_COMPRESSION;

bool
PlatVolumeIsSep(char c)
{
   return c == '\\' || c == '/';
}

// Looks at the first two characters only, so "c:foo" counts as well. p[1] is read only after a
// letter, which keeps an empty string from being read past its end.
bool
PlatVolumeIsDrive(const char *p)
{
   return ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':';
}

/* UNC as platPath reads it: two separators, at least one of them '\'. */
bool
PlatVolumeIsUnc(const char *p)
{
   // "//x" fails the last test and stays a host path, while "\\x", "\/x" and "/\x" pass.
   return PlatVolumeIsSep(p[0]) && PlatVolumeIsSep(p[1]) && (p[0] == '\\' || p[1] == '\\');
}

// The copy comes from strdup and is the caller's to free. The last error is set here, so callers
// can return the result as it is.
char *
PlatVolumeDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

/*
 * The Windows volume root of a path in Windows syntax ("X:\" or
 * "\\server\share\"), or "" for a host path. *bad is set for text that
 * names no volume (a device path, a UNC path without a share).
 */
std::string
PlatVolumeWindowsRoot(const char *path, bool *bad)
{
   *bad = false;
   const char *p = path;
   // The long prefix and the device prefix are tested before plain UNC because they also begin
   // with two backslashes; the UNC branch would take "?" or "." for a server.
   // "\\?\UNC\srv\share\x" loses 4 and then 4 more characters and goes on at "srv\share\x".
   if (PlatPath_HasLongPrefix(p)) {
      p += 4;
      if (strncasecmp(p, "UNC", 3) == 0 && PlatVolumeIsSep(p[3])) {
         p += 4;
         goto unc;
      }
   } else if (strncmp(p, "\\\\.\\", 4) == 0) {
      *bad = true;
      return "";
   } else if (PlatVolumeIsUnc(p)) {
      p += 2;
      goto unc;
   }
   // Also reached after a long prefix, so "\\?\C:\dir" gives "C:\". The letter keeps its case.
   // What is neither drive nor UNC falls through to "" with *bad false, which callers read as a
   // host path.
   if (PlatVolumeIsDrive(p)) {
      return std::string(1, p[0]) + ":\\";
   }
   return "";

// Entered with p behind the leading separators. A run of separators between server and share
// counts as one, so "\\srv\\share/x" gives "\\srv\share\"; "\\srv" has no share and "\\\srv\share"
// an empty server, and both set *bad.
unc: {
      std::string server, share;
      while (*p != '\0' && !PlatVolumeIsSep(*p)) {
         server += *p++;
      }
      while (PlatVolumeIsSep(*p)) {
         p++;
      }
      while (*p != '\0' && !PlatVolumeIsSep(*p)) {
         share += *p++;
      }
      if (server.empty() || share.empty()) {
         *bad = true;
         return "";
      }
      return "\\\\" + server + "\\" + share + "\\";
   }
}

/* The host directory a path stands for; "" with the last error when none. */
std::string
PlatVolumeHostPath(const char *path)
{
   std::string out = PlatHostPathOf(path);
   if (out.empty()) {
      return "";
   }
   // PlatVolumeParent needs an absolute path: a relative "a" would step straight to "/" and skip
   // the directories that hold it.
   if (out[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
         PlatError_SetFromErrno();
         return "";
      }
      out = std::string(cwd) + "/" + out;
   }
   return out;
}

/* The parent of an absolute host path ("/" stays "/"). */
std::string
PlatVolumeParent(const std::string &path)
{
   // Trailing separators are passed over first, or the parent of "/a/b/" would be "/a/b" instead
   // of "/a". Doubled ones inside stay: "/a//b" gives "/a/", which the next call handles the same
   // way.
   size_t end = path.size();
   while (end > 1 && path[end - 1] == '/') {
      end--;
   }
   size_t slash = path.rfind('/', end - 1);
   if (slash == std::string::npos || slash == 0) {
      return "/";
   }
   return path.substr(0, slash);
}

/* statfs of a path's host directory, with the last error on failure. */
bool
PlatVolumeStatfs(const char *path, struct statfs *sfs, std::string *hostOut = nullptr)
{
   std::string host = PlatVolumeHostPath(path);
   if (host.empty()) {
      return false;
   }
   if (statfs(host.c_str(), sfs) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   // Written on success only; a caller that needs another look at the directory gets the mapped
   // path without mapping it again.
   if (hostOut != nullptr) {
      *hostOut = host;
   }
   return true;
}

}  // namespace

// A pure mapping without any system call. Either out pointer may be null, and the name is a string
// literal that must not be freed. The cases change only what differs from the NTFS flags and the
// fixed drive set first.
const char *
PlatVolume_FileSystemOfType(int64_t hostType, uint32_t *flags, uint32_t *driveType)
{
   uint32_t f = NTFS_FLAGS;
   uint32_t drive = PLAT_DRIVE_FIXED;
   const char *name;

   switch (hostType) {
   // Memory file systems differ from the disk ones below only in the drive type.
   case FS_TMPFS:
   case FS_RAMFS:
      name = "NTFS";
      drive = PLAT_DRIVE_RAMDISK;
      break;
   case FS_EXT:
   case FS_XFS:
   case FS_BTRFS:
   case FS_ZFS:
   case FS_F2FS:
   case FS_JFS:
   case FS_REISERFS:
   case FS_OVERLAY:
   case FS_NTFS:
   case FS_BCACHEFS:
      name = "NTFS";
      break;
   case FS_MSDOS:
      name = "FAT32";
      f = PLAT_FILE_CASE_PRESERVED_NAMES | PLAT_FILE_UNICODE_ON_DISK;
      break;
   case FS_EXFAT:
      name = "exFAT";
      f = PLAT_FILE_CASE_PRESERVED_NAMES | PLAT_FILE_UNICODE_ON_DISK;
      break;
   // The read-only flag here and for UDF follows from the type alone; mount options are not
   // consulted.
   case FS_ISO9660:
      name = "CDFS";
      f = PLAT_FILE_UNICODE_ON_DISK | PLAT_FILE_READ_ONLY_VOLUME;
      drive = PLAT_DRIVE_CDROM;
      break;
   case FS_UDF:
      name = "UDF";
      f = PLAT_FILE_CASE_PRESERVED_NAMES | PLAT_FILE_UNICODE_ON_DISK | PLAT_FILE_READ_ONLY_VOLUME;
      drive = PLAT_DRIVE_CDROM;
      break;
   case FS_NFS:
      name = "NFS";
      f = PLAT_FILE_CASE_SENSITIVE_SEARCH | PLAT_FILE_CASE_PRESERVED_NAMES;
      drive = PLAT_DRIVE_REMOTE;
      break;
   case FS_SMB:
   case FS_CIFS:
   case FS_SMB2:
      name = "SMB";
      f = PLAT_FILE_CASE_PRESERVED_NAMES | PLAT_FILE_UNICODE_ON_DISK;
      drive = PLAT_DRIVE_REMOTE;
      break;
   case FS_AFS:
   case FS_CODA:
   case FS_NCP:
   case FS_CEPH:
      name = "NETFS";
      f = PLAT_FILE_CASE_SENSITIVE_SEARCH | PLAT_FILE_CASE_PRESERVED_NAMES;
      drive = PLAT_DRIVE_REMOTE;
      break;
   // An unlisted type still gets a name, flags and a fixed drive, so callers need no failure path
   // and can print the name unchecked.
   default:
      name = "UNKNOWN";
      f = PLAT_FILE_CASE_SENSITIVE_SEARCH | PLAT_FILE_CASE_PRESERVED_NAMES;
      break;
   }
   if (flags != nullptr) {
      *flags = f;
   }
   if (driveType != nullptr) {
      *driveType = drive;
   }
   return name;
}

// A path in Windows syntax is answered from its text alone, so "C:\missing\x" gives "C:\" whether
// or not it exists; only a host path reaches the file system. The result is the caller's to free,
// or null on failure.
char *
PlatVolume_GetPathName(const char *path)
{
   if (path == nullptr || *path == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   bool bad;
   std::string root = PlatVolumeWindowsRoot(path, &bad);
   if (bad) {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return nullptr;
   }
   if (!root.empty()) {
      return PlatVolumeDup(root);
   }

   std::string host = PlatVolumeHostPath(path);
   if (host.empty()) {
      return nullptr;
   }
   /* The nearest existing ancestor, then up while the device stays. */
   struct stat st;
   // The path need not exist yet: for "/mnt/d/new/file" with only "/mnt/d" present, two steps up
   // leave st holding the device of "/mnt/d". A failing "/" ends the walk, since its parent is
   // itself.
   while (stat(host.c_str(), &st) != 0) {
      if (host == "/") {
         PlatError_SetFromErrno();
         return nullptr;
      }
      host = PlatVolumeParent(host);
   }
   // st keeps the device found above while host climbs, and host is on that device at each turn.
   // With a mount at "/mnt/usb", the walk from "/mnt/usb/a" stops when "/mnt" shows another device
   // and returns "/mnt/usb/". A parent that cannot be read ends it too.
   for (;;) {
      if (host == "/") {
         return PlatVolumeDup("/");
      }
      std::string parent = PlatVolumeParent(host);
      struct stat pst;
      if (stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) {
         // The given path or a doubled separator can leave slashes at the end; they are cut so
         // that exactly one is added.
         while (host.size() > 1 && host.back() == '/') {
            host.pop_back();
         }
         return PlatVolumeDup(host + "/");
      }
      host = parent;
   }
}

/*
 * The drive type of a letter (lower case) whose directory under the root
 * is a link to a host device node (a user gives a CD-ROM or floppy drive
 * its letter so); PLAT_DRIVE_UNKNOWN for any other drive.
 */
static uint32_t
PlatVolumeNodeDriveType(char x)
{
   char *dir = PlatRoot_Path((std::string("drives/") + x).c_str());
   if (dir == nullptr) {
      return PLAT_DRIVE_UNKNOWN;
   }
   struct stat st;
   uint32_t type = PLAT_DRIVE_UNKNOWN;
   // lstat looks at the link itself, then stat at its target. A link to a directory is an ordinary
   // drive and stays unknown here, while a link whose target is missing still goes to
   // PlatDevNode_DriveTypeOf. The second call overwrites st, so the link test must come first.
   if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode) &&
       (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
      type = PlatDevNode_DriveTypeOf(dir);
   }
   free(dir);
   return type;
}

// Failures come back as drive types: PLAT_DRIVE_NO_ROOT_DIR when there is no such directory,
// PLAT_DRIVE_UNKNOWN when the directory is there but statfs fails.
uint32_t
PlatVolume_GetDriveType(const char *root)
{
   if (root == nullptr || *root == '\0') {
      return PLAT_DRIVE_NO_ROOT_DIR;
   }
   bool bad;
   std::string windowsRoot = PlatVolumeWindowsRoot(root, &bad);
   if (bad) {
      return PLAT_DRIVE_NO_ROOT_DIR;
   }
   if (windowsRoot.size() == 3 && windowsRoot[1] == ':') {
      // A linked device node is not a directory, so this has to precede the directory check, which
      // would answer PLAT_DRIVE_NO_ROOT_DIR. Setting bit 0x20 lowers the letter ('C' 0x43 becomes
      // 'c' 0x63), as the names under "drives" are lower case.
      uint32_t nodeType = PlatVolumeNodeDriveType((char)(windowsRoot[0] | 0x20));
      if (nodeType != PLAT_DRIVE_UNKNOWN) {
         return nodeType;
      }
   }
   std::string host = PlatVolumeHostPath(root);
   struct stat st;
   if (host.empty() || stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return PLAT_DRIVE_NO_ROOT_DIR;
   }
   // A share is remote whatever holds its directory; going on to statfs would report a fixed drive
   // for a share kept on a local disk.
   if (windowsRoot.size() > 2 && windowsRoot[0] == '\\') {
      return PLAT_DRIVE_REMOTE;
   }
   struct statfs sfs;
   if (statfs(host.c_str(), &sfs) != 0) {
      return PLAT_DRIVE_UNKNOWN;
   }
   uint32_t drive;
   PlatVolume_FileSystemOfType(static_cast<int64_t>(sfs.f_type), nullptr, &drive);
   return drive;
}

// info is written after the last step that can fail, so it is untouched when the result is false.
bool
PlatVolume_GetInformation(const char *root, PlatVolumeInfo *info)
{
   if (info == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   struct statfs sfs;
   std::string host;
   if (!PlatVolumeStatfs(root, &sfs, &host)) {
      return false;
   }
   uint32_t flags;
   const char *name = PlatVolume_FileSystemOfType(static_cast<int64_t>(sfs.f_type), &flags,
                                                  nullptr);
   // The bytes of f_fsid are copied out because its member names differ between C libraries; the
   // two halves are folded into the 32 bits of a serial number.
   int fsid[2];
   memcpy(fsid, &sfs.f_fsid, sizeof fsid);
   uint32_t serial = static_cast<uint32_t>(fsid[0]) ^ static_cast<uint32_t>(fsid[1]);
   // Zero comes from a file system that fills in no id, or from two equal halves. The device
   // number, folded likewise, then takes its place.
   if (serial == 0) {
      struct stat st;
      if (stat(host.c_str(), &st) != 0) {
         PlatError_SetFromErrno();
         return false;
      }
      serial = static_cast<uint32_t>(st.st_dev) ^ static_cast<uint32_t>(st.st_dev >> 32);
   }
   info->serialNumber = serial;
   info->maxComponentLength = static_cast<uint32_t>(sfs.f_namelen);
   info->fileSystemFlags = flags;
   snprintf(info->fileSystemName, sizeof info->fileSystemName, "%s", name);
   return true;
}

bool
PlatVolume_GetFreeSpaceEx(const char *path, uint64_t *availableToCaller, uint64_t *totalBytes,
                          uint64_t *freeBytes)
{
   std::string host = PlatVolumeHostPath(path);
   if (host.empty()) {
      return false;
   }
   struct statvfs svfs;
   if (statvfs(host.c_str(), &svfs) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   // statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is zero. With
   // 4096-byte units, 1000 blocks make 4096000 bytes, multiplied in 64 bits so that large volumes
   // do not wrap.
   uint64_t unit = svfs.f_frsize != 0 ? svfs.f_frsize : svfs.f_bsize;
   // f_bavail leaves out the blocks reserved for privileged users, f_bfree includes them, so the
   // available figure can be below the free one.
   if (availableToCaller != nullptr) {
      *availableToCaller = uint64_t{svfs.f_bavail} * unit;
   }
   if (totalBytes != nullptr) {
      *totalBytes = uint64_t{svfs.f_blocks} * unit;
   }
   if (freeBytes != nullptr) {
      *freeBytes = uint64_t{svfs.f_bfree} * unit;
   }
   return true;
}

/* The logical sector size of the block device behind dev; 512 when none. */
static uint32_t
PlatVolumeSectorSize(dev_t dev)
{
   char base[64];
   snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(dev), minor(dev));
   /* A partition has no queue of its own; its disk's is one level up. */
   const char *const tails[] = {"/queue/logical_block_size", "/../queue/logical_block_size"};
   // A whole disk answers at the first name, a partition at the second. A file system with no
   // block device, such as tmpfs, has neither and gets 512.
   for (const char *tail : tails) {
      std::string file = std::string(base) + tail;
      FILE *f = fopen(file.c_str(), "r");
      if (f == nullptr) {
         continue;
      }
      unsigned size = 0;
      int n = fscanf(f, "%u", &size);
      fclose(f);
      // Only powers of two from 512 up are taken: 4096 & 4095 is 0, but 520 & 519 is 512, so 520
      // is passed over. The caller divides by this size, so it must not be 0.
      if (n == 1 && size >= 512 && (size & (size - 1)) == 0) {
         return size;
      }
   }
   return 512;
}

bool
PlatVolume_GetFreeSpace(const char *root, uint32_t *sectorsPerCluster, uint32_t *bytesPerSector,
                        uint32_t *freeClusters, uint32_t *totalClusters)
{
   std::string host = PlatVolumeHostPath(root);
   if (host.empty()) {
      return false;
   }
   struct stat st;
   struct statvfs svfs;
   if (stat(host.c_str(), &st) != 0 || statvfs(host.c_str(), &svfs) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   uint32_t sector = PlatVolumeSectorSize(st.st_dev);
   uint64_t unit = svfs.f_frsize != 0 ? svfs.f_frsize : svfs.f_bsize;
   // Units of 4096 over 512-byte sectors give 8 sectors a cluster. A unit smaller than the sector
   // gives 1 rather than 0, which keeps clusterBytes from being a zero divisor.
   uint64_t perCluster = unit >= sector ? unit / sector : 1;
   uint64_t clusterBytes = perCluster * sector;
   // Block counts are turned into clusters through bytes, because the two sizes can differ: 1000
   // blocks of 1024 with 4096-byte sectors are 250 clusters. The free count is taken from
   // f_bavail, what an ordinary user can use.
   uint64_t freeUnits = uint64_t{svfs.f_bavail} * unit / clusterBytes;
   uint64_t totalUnits = uint64_t{svfs.f_blocks} * unit / clusterBytes;
   if (sectorsPerCluster != nullptr) {
      *sectorsPerCluster = static_cast<uint32_t>(perCluster);
   }
   if (bytesPerSector != nullptr) {
      *bytesPerSector = sector;
   }
   // The counts are capped instead of cut to their low 32 bits; with 4096-byte clusters that
   // begins at 16 TiB.
   if (freeClusters != nullptr) {
      *freeClusters = freeUnits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(freeUnits);
   }
   if (totalClusters != nullptr) {
      *totalClusters = totalUnits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(totalUnits);
   }
   return true;
}

/* ------------------------------------------------------------------ */
/* The drive table. */

/* The drive letters of the table, lower case, in order; C is made when missing. */
static bool
PlatVolumeDriveLetters(std::string *letters)
{
   // Made before the scan, so that a new root already has a drive to list.
   char *c = PlatRoot_EnsureDir("drives/c");
   if (c == nullptr) {
      return false;
   }
   free(c);
   char *dir = PlatRoot_Path("drives");
   if (dir == nullptr) {
      return false;
   }
   letters->clear();
   for (char x = 'a'; x <= 'z'; x++) {
      std::string path = std::string(dir) + "/" + x;
      struct stat st;
      // stat follows links, so a letter linked to a directory counts here; one linked to a device
      // node is no directory and needs the second test.
      if ((stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
          PlatVolumeNodeDriveType(x) != PLAT_DRIVE_UNKNOWN) {
         letters->push_back(x);
      }
   }
   free(dir);
   return true;
}

/* Copies a list of NUL-terminated entries plus the final NUL; 0 with 122 when it does not fit. */
static uint32_t
PlatVolumePutList(const std::vector<std::string> &entries, char *buffer, uint32_t size,
                  uint32_t *needed)
{
   std::string list;
   for (const std::string &e : entries) {
      list += e;
      list.push_back('\0');
   }
   list.push_back('\0');
   *needed = (uint32_t)list.size();
   // *needed is already set, so a null or short buffer still tells the caller the size. It counts
   // the final NUL: "C:\" and "D:\" need 4 + 4 + 1 = 9 bytes.
   if (buffer == nullptr || size < list.size()) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return 0;
   }
   memcpy(buffer, list.data(), list.size());
   return (uint32_t)list.size();
}

// A list that fits returns its length without the final NUL, one that does not the size with it:
// for two drives 8 or 9. A result above size therefore means the buffer was too small, and 0 that
// the drive table could not be read.
uint32_t
PlatVolume_GetLogicalDriveStrings(uint32_t size, char *buffer)
{
   std::string letters;
   if (!PlatVolumeDriveLetters(&letters)) {
      return 0;
   }
   std::vector<std::string> roots;
   for (char x : letters) {
      roots.push_back(std::string(1, (char)(x - 'a' + 'A')) + ":\\");
   }
   uint32_t needed;
   uint32_t stored = PlatVolumePutList(roots, buffer, size, &needed);
   // PlatVolumePutList has set an error, but the needed size is a regular answer here, so the
   // error is taken back.
   if (stored == 0) {
      PlatError_SetLast(ERROR_SUCCESS);
      return needed;
   }
   return stored - 1;
}

// A null name lists the drives and devices, any other name gives its one target. Unlike
// PlatVolume_GetLogicalDriveStrings, a buffer that is too small gives 0 with the last error set
// and no size.
uint32_t
PlatVolume_QueryDosDevice(const char *name, char *buffer, uint32_t size)
{
   std::string letters;
   if (!PlatVolumeDriveLetters(&letters)) {
      return 0;
   }
   std::vector<std::string> entries;
   if (name == nullptr) {
      for (char x : letters) {
         entries.push_back(std::string(1, (char)(x - 'a' + 'A')) + ":");
      }
      // The first call only asks for the size, the second fills the string. The walk goes from
      // entry to entry and stops at the empty one; if either call yields nothing, the drives alone
      // are listed.
      uint32_t needed = 0;
      (void)PlatDevNode_ListNames(nullptr, 0, &needed);
      std::string devices(needed, '\0');
      if (needed != 0 && PlatDevNode_ListNames(devices.data(), needed, nullptr) != 0) {
         for (const char *d = devices.c_str(); *d != '\0'; d += strlen(d) + 1) {
            entries.push_back(d);
         }
      }
   } else {
      // Only a letter and a colon with nothing after them is a drive; "C:\" goes to
      // PlatDevNode_NodeOf instead. An empty name fails at the first test, before name[1] is read.
      char x = (char)(name[0] | 0x20);
      bool drive = x >= 'a' && x <= 'z' && name[1] == ':' && name[2] == '\0';
      char *node = drive ? nullptr : PlatDevNode_NodeOf(name);
      // An empty node stands for a SCSI port, whose number is read from the fifth character on:
      // for "SCSI2:" atoi stops at the colon and gives "\Device\ScsiPort2".
      if (node != nullptr) {
         /* A device: its node, a SCSI port the port device of its number. */
         entries.push_back(*node != '\0' ? std::string("\\??\\") + node
                                          : "\\Device\\ScsiPort" + std::to_string(atoi(name + 4)));
         free(node);
         uint32_t needed;
         return PlatVolumePutList(entries, buffer, size, &needed);
      }
      // Reached by a drive whose letter is not in the table and by a name that is neither drive
      // nor device.
      if (!drive || letters.find(x) == std::string::npos) {
         PlatError_SetLast(ERROR_FILE_NOT_FOUND);
         return 0;
      }
      char *host = PlatRoot_Path((std::string("drives/") + x).c_str());
      if (host == nullptr) {
         return 0;
      }
      entries.push_back(std::string("\\??\\") + host);
      free(host);
   }
   uint32_t needed;
   return PlatVolumePutList(entries, buffer, size, &needed);
}
