/*
 * platClusterFs_test.cpp --
 *
 *    Tests of the cluster-file-system stand-in: which paths lie on a
 *    marked volume, and raw device mappings written, read back byte for
 *    byte and refused when they are damaged or already there.
 */
#include "platform/platClusterFs.h"

#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Each test builds its files below a TempRoot of its own and works on real paths. The first marks
// a directory as a volume and asks which paths lie on it, the second writes a mapping and reads it
// back, and the third plants broken mapping texts that the reader must refuse. Where an error
// number matters, it is read straight after the failing call, before another call can replace it.
TEST(PlatClusterFsTest, PathsBelowAMarkedDirectoryLieOnTheVolume)
{
   TempRoot root;
   ASSERT_EQ(mkdir(root.path("vol").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root.path("vol/vm").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root.path("plain").c_str(), 0755), 0);
   // Nothing is marked yet, so the answer is no; the same path appears in the table below with the
   // opposite answer.
   EXPECT_FALSE(PlatClusterFs_IsOnVolume(root.path("vol/vm/disk.pqdk").c_str()));
   ASSERT_TRUE(PlatClusterFs_MarkVolume(root.path("vol").c_str()));
   // disk.pqdk is never created, yet it counts as on the volume because its directory vol/vm
   // exists. vol/missing/x has no existing parent directory and counts as outside, although its
   // text begins with vol.
   struct Case {
      const char *relative;
      bool onVolume;
   } cases[] = {
      {"vol", true},          {"vol/", true},           {"vol/vm", true},
      {"vol/vm/disk.pqdk", true}, {"vol/missing/x", false}, {"plain/disk.pqdk", false},
      {"plain", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(PlatClusterFs_IsOnVolume(root.path(c.relative).c_str()), c.onVolume)
         << c.relative;
   }
   EXPECT_FALSE(PlatClusterFs_IsOnVolume(""));
   EXPECT_FALSE(PlatClusterFs_MarkVolume(root.path("nothing").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
}

TEST(PlatClusterFsTest, AMappingNamesItsDeviceAndMode)
{
   TempRoot root;
   std::string map = root.path("disk-device.pqdk");
   ASSERT_TRUE(PlatClusterFs_CreateMapping(map.c_str(), "\\\\.\\PhysicalDrive3",
                                           PLAT_CLUSTERFS_MAP_PHYSICAL));
   // The file is three lines in a fixed order, each ended by a line feed, with the device name
   // written unescaped.
   EXPECT_EQ(TestSupport_ReadFile(map), "# raw device mapping\nmode = physical\n"
                            "device = \\\\.\\PhysicalDrive3\n");
   char *device = nullptr;
   uint32_t mode = 9;
   ASSERT_TRUE(PlatClusterFs_ReadMapping(map.c_str(), &device, &mode));
   EXPECT_STREQ(device, "\\\\.\\PhysicalDrive3");
   EXPECT_EQ(mode, (uint32_t)PLAT_CLUSTERFS_MAP_PHYSICAL);
   // The reader hands over a heap string that the caller must free.
   free(device);

   // An existing mapping is not replaced, even when another device is asked for.
   EXPECT_FALSE(PlatClusterFs_CreateMapping(map.c_str(), "/dev/other", 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   // A line feed inside the device name would split the line-based file, so such a name is
   // refused.
   EXPECT_FALSE(PlatClusterFs_CreateMapping(root.path("x").c_str(), "a\nb", 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_FALSE(PlatClusterFs_CreateMapping(root.path("no/x").c_str(), "/dev/sda", 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
}

TEST(PlatClusterFsTest, DamagedMappingsAreRefused)
{
   TempRoot root;
   std::string path = root.path("m");
   // In order: an empty file, no device line, an unknown mode, an empty device name, a last line
   // without its line feed, an extra line and a wrong first line.
   const char *damaged[] = {
      "",
      "# raw device mapping\nmode = virtual\n",
      "# raw device mapping\nmode = other\ndevice = /dev/sda\n",
      "# raw device mapping\nmode = virtual\ndevice = \n",
      "# raw device mapping\nmode = virtual\ndevice = /dev/sda",
      "# raw device mapping\nmode = virtual\ndevice = /dev/sda\nextra\n",
      "some file\nmode = virtual\ndevice = /dev/sda\n",
   };
   for (const char *text : damaged) {
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
      char *device = nullptr;
      uint32_t mode = 0;
      EXPECT_FALSE(PlatClusterFs_ReadMapping(path.c_str(), &device, &mode)) << text;
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA) << text;
      // A refused read leaves device null, so the loop has nothing to free.
      EXPECT_EQ(device, nullptr);
   }
   ASSERT_TRUE(TestSupport_WriteFile(
      path, "# raw device mapping\nmode = virtual\ndevice = /srv/backing.img\n"));
   char *device = nullptr;
   uint32_t mode = 9;
   ASSERT_TRUE(PlatClusterFs_ReadMapping(path.c_str(), &device, &mode));
   EXPECT_STREQ(device, "/srv/backing.img");
   EXPECT_EQ(mode, (uint32_t)PLAT_CLUSTERFS_MAP_VIRTUAL);
   free(device);
   // A missing file has its own error number, which lets callers tell it from a damaged one.
   EXPECT_FALSE(PlatClusterFs_ReadMapping(root.path("none").c_str(), &device, &mode));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

}  // namespace
