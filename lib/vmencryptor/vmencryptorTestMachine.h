/*
 * vmencryptorTestMachine.h --
 *
 *    Shared by the encryptor's tests: a small machine over a real disk (a
 *    configuration naming its NVRAM file and one sparse disk written with
 *    the given bytes), and a key cache of a password. The caller has
 *    started the disk library.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"

/* dir/vm.qor, dir/vm.nvram and dir/disk.pqdk of data.size() / 512 sectors, of kind. */
inline void
VMEncryptorTest_WriteMachine(const std::string &dir, const std::string &nvram,
                             const std::string &data,
                             uint32_t kind = DISKLIB_KIND_MONOLITHIC_SPARSE)
{
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/vm.qor", "config.version = \"8\"\n"
                                                      "nvram = \"vm.nvram\"\n"
                                                      "scsi0.present = \"TRUE\"\n"
                                                      "scsi0:0.present = \"TRUE\"\n"
                                                      "scsi0:0.fileName = \"disk.pqdk\"\n"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/vm.nvram", nvram));
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = kind;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   std::string disk = dir + "/disk.pqdk";
   p.path = disk.c_str();
   p.capacity = data.size() / 512;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, p.capacity, data.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* A new key cache holding password (the caller destroys it). */
inline KeySafeUserRing *
VMEncryptorTest_PasswordRing(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password, "AES-128"), 0);
   return ring;
}
