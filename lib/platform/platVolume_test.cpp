/*
 * platVolume_test.cpp --
 *
 *    Tests of the volume calls: volume roots in both path syntaxes, the
 *    file-system names and drive types of host file systems, free space
 *    and sector sizes, on the work disk and on a memory file system.
 */
#include "platform/platVolume.h"

#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Turns a result of PlatVolume_GetPathName into a std::string and frees it, since the call hands
// over a new string. NULL becomes "(null)", so a failed call shows up as a plain mismatch in
// EXPECT_EQ instead of a string built from a null pointer.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

/* A directory on the memory file system, or "" when there is none. */
std::string
ShmDir()
{
   // 0x01021994 is the statfs type of tmpfs. When /dev/shm is missing or of another type the
   // result is "", and the callers skip what is left of their test.
   struct statfs sfs;
   if (statfs("/dev/shm", &sfs) != 0 || sfs.f_type != 0x01021994) {
      return "";
   }
   // mkdtemp rewrites the X's in place, so the template has to be a writable array. The caller
   // removes the directory with rmdir.
   char templ[] = "/dev/shm/pqvol-XXXXXX";
   return mkdtemp(templ) != nullptr ? templ : "";
}

// Covers both separators and the "\\?\" prefixes. The root comes back with backslashes and the
// letter's case kept: "d:/x" gives "d:\", and "\\?\UNC\srv\sh\x" gives "\\srv\sh\".
TEST(PlatVolume, RootsOfWindowsPaths)
{
   TempRoot root;
   const struct {
      const char *path;
      const char *root;
   } cases[] = {
      {"C:\\vm\\a.cfg", "C:\\"},
      {"d:/x", "d:\\"},
      {"\\\\server\\share\\dir\\f", "\\\\server\\share\\"},
      {"\\\\?\\C:\\long\\path", "C:\\"},
      {"\\\\?\\UNC\\srv\\sh\\x", "\\\\srv\\sh\\"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.root, Take(PlatVolume_GetPathName(c.path))) << c.path;
   }
   // Paths that lie on no volume: a device path leaves ERROR_INVALID_NAME and the empty path
   // ERROR_INVALID_PARAMETER. A server without a share must give NULL too; its error is not
   // checked.
   EXPECT_EQ(nullptr, PlatVolume_GetPathName("\\\\.\\pipe\\x"));
   EXPECT_EQ(ERROR_INVALID_NAME, PlatError_GetLast());
   EXPECT_EQ(nullptr, PlatVolume_GetPathName("\\\\server"));
   EXPECT_EQ(nullptr, PlatVolume_GetPathName(""));
   EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatError_GetLast());
}

// The mount point under the temporary root differs from host to host, so it is proved by device
// numbers: the returned root must have the st_dev of the temporary root, and the directory above
// it must not. The path asked for does not exist on purpose.
TEST(PlatVolume, RootOfHostPathsIsTheMountPoint)
{
   TempRoot root;
   EXPECT_EQ("/", Take(PlatVolume_GetPathName("/")));
   /* The work disk's root (the temporary root lies on it or on its own mount). */
   std::string r = Take(PlatVolume_GetPathName(root.path("no/such/file").c_str()));
   ASSERT_EQ('/', r.back());
   struct stat a, b;
   ASSERT_EQ(0, stat(r.c_str(), &a));
   ASSERT_EQ(0, stat(root.path().c_str(), &b));
   EXPECT_EQ(a.st_dev, b.st_dev);
   if (r != "/") {
      // The search starts at size - 2 to step over the final '/': in "/mnt/work/" it finds the '/'
      // at index 4, which makes the parent "/mnt/". "/" has no parent, hence the condition around
      // this.
      std::string parent = r.substr(0, r.find_last_of('/', r.size() - 2) + 1);
      ASSERT_EQ(0, stat(parent.c_str(), &b));
      EXPECT_NE(a.st_dev, b.st_dev);
   }

   std::string shm = ShmDir();
   if (shm.empty()) {
      GTEST_SKIP() << "no memory file system at /dev/shm";
   }
   EXPECT_EQ("/dev/shm/", Take(PlatVolume_GetPathName((shm + "/file").c_str())));
   rmdir(shm.c_str());
}

// Feeds bare type numbers, so no such file system has to be mounted. The last row is a type
// outside the known ones and must come back as "UNKNOWN" on a fixed drive.
TEST(PlatVolume, FileSystemNames)
{
   const struct {
      int64_t type;
      const char *name;
      uint32_t drive;
   } cases[] = {
      {0xEF53, "NTFS", PLAT_DRIVE_FIXED},       {0x58465342, "NTFS", PLAT_DRIVE_FIXED},
      {0x9123683E, "NTFS", PLAT_DRIVE_FIXED},   {0x01021994, "NTFS", PLAT_DRIVE_RAMDISK},
      {0x4D44, "FAT32", PLAT_DRIVE_FIXED},      {0x9660, "CDFS", PLAT_DRIVE_CDROM},
      {0x6969, "NFS", PLAT_DRIVE_REMOTE},       {0xFF534D42, "SMB", PLAT_DRIVE_REMOTE},
      {0x12345678, "UNKNOWN", PLAT_DRIVE_FIXED},
   };
   for (const auto &c : cases) {
      uint32_t flags = 0, drive = 0;
      EXPECT_STREQ(c.name, PlatVolume_FileSystemOfType(c.type, &flags, &drive)) << c.type;
      EXPECT_EQ(c.drive, drive) << c.type;
      // The ACL flag must go with the name "NTFS" in both directions: set for those rows and clear
      // for FAT32, CDFS, the network types and the unknown one.
      bool acls = (flags & PLAT_FILE_PERSISTENT_ACLS) != 0;
      EXPECT_EQ(std::string(c.name) == "NTFS", acls) << c.type;
   }
}

TEST(PlatVolume, InformationFreeSpaceAndDriveType)
{
   TempRoot root;
   PlatVolumeInfo info;
   ASSERT_TRUE(PlatVolume_GetInformation(root.path().c_str(), &info));
   struct statfs sfs;
   ASSERT_EQ(0, statfs(root.path().c_str(), &sfs));
   EXPECT_STREQ(PlatVolume_FileSystemOfType((int64_t)sfs.f_type, nullptr, nullptr),
                info.fileSystemName);
   EXPECT_EQ((uint32_t)sfs.f_namelen, info.maxComponentLength);
   PlatVolumeInfo again;
   ASSERT_TRUE(PlatVolume_GetInformation("/", &again));

   uint64_t avail = 0, total = 0, freeBytes = 0;
   ASSERT_TRUE(PlatVolume_GetFreeSpaceEx(root.path().c_str(), &avail, &total, &freeBytes));
   struct statvfs svfs;
   ASSERT_EQ(0, statvfs(root.path().c_str(), &svfs));
   // statvfs counts f_blocks in units of f_frsize, not f_bsize, so the total is the product of
   // these two. Blocks reserved for the superuser count as free but not as available, hence avail
   // <= free <= total.
   EXPECT_EQ((uint64_t)svfs.f_blocks * svfs.f_frsize, total);
   EXPECT_LE(avail, freeBytes);
   EXPECT_LE(freeBytes, total);

   uint32_t perCluster = 0, sector = 0, freeClusters = 0, totalClusters = 0;
   ASSERT_TRUE(PlatVolume_GetFreeSpace(root.path().c_str(), &perCluster, &sector, &freeClusters,
                                       &totalClusters));
   EXPECT_GE(sector, 512u);
   // Holds for powers of two alone: 512 & 511 is 0, while 520 & 519 is 512.
   EXPECT_EQ(0u, sector & (sector - 1));
   EXPECT_GE(perCluster, 1u);
   EXPECT_GE(totalClusters, freeClusters);

   EXPECT_FALSE(PlatVolume_GetFreeSpaceEx(root.path("missing").c_str(), &avail, nullptr, nullptr));
   EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatError_GetLast());

   /* Drive types: a drive letter's root exists once used, a UNC root is remote. */
   EXPECT_EQ(PLAT_DRIVE_FIXED, PlatVolume_GetDriveType("C:\\"));
   // These directories are the host side of "\\srv\share\". "\\srv\other\" has none, so the same
   // call answers PLAT_DRIVE_NO_ROOT_DIR for it.
   ASSERT_EQ(0, mkdir(root.path("unc").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.path("unc/srv").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.path("unc/srv/share").c_str(), 0755));
   EXPECT_EQ(PLAT_DRIVE_REMOTE, PlatVolume_GetDriveType("\\\\srv\\share\\"));
   EXPECT_EQ(PLAT_DRIVE_NO_ROOT_DIR, PlatVolume_GetDriveType("\\\\srv\\other\\"));
   EXPECT_EQ(PLAT_DRIVE_NO_ROOT_DIR, PlatVolume_GetDriveType(root.path("missing/").c_str()));

   std::string shm = ShmDir();
   if (shm.empty()) {
      GTEST_SKIP() << "no memory file system at /dev/shm";
   }
   EXPECT_EQ(PLAT_DRIVE_RAMDISK, PlatVolume_GetDriveType((shm + "/").c_str()));
   /* A drive letter that stands for a directory on it takes its type. */
   mkdir(root.path("drives").c_str(), 0755);   /* made already by the use of C: */
   // The link makes R: a drive whose directory lies on tmpfs; both calls below must follow it to
   // the target's file system.
   ASSERT_EQ(0, symlink(shm.c_str(), root.path("drives/r").c_str()));
   EXPECT_EQ(PLAT_DRIVE_RAMDISK, PlatVolume_GetDriveType("R:\\"));
   ASSERT_TRUE(PlatVolume_GetInformation("R:\\", &info));
   EXPECT_STREQ("NTFS", info.fileSystemName);
   rmdir(shm.c_str());
}

}  // namespace
