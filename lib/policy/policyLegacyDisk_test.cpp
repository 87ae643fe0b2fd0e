/*
 * policyLegacyDisk_test.cpp --
 *
 *    Tests of the disk test of older configurations: presence, a missing
 *    device type and the disk types without case.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include "dict/dictionary.h"

namespace {

// Feeds small configuration texts to Policy_IsLegacyDisk and compares the answer with the one
// stored beside each text. Every text is loaded into a dictionary of its own, so no entry of one
// case can reach the next.
struct Case {
   const char *text;
   bool disk;
};

}  // namespace

TEST(PolicyLegacyDiskTest, APresentDeviceOfADiskTypeOrOfNoTypeIsADisk)
{
   // "disk2" shows that a type must match in full, and the last two texts show that a disk type
   // alone is not enough without a true present entry.
   const Case cases[] = {
      {"ide0:0.present = \"TRUE\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"disk\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"RAWDISK\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"plainDisk\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"Ata-HardDisk\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"scsi-hardDisk\"\n", true},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"cdrom-image\"\n", false},
      {"ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"disk2\"\n", false},
      {"ide0:0.present = \"FALSE\"\nide0:0.deviceType = \"disk\"\n", false},
      {"ide0:0.deviceType = \"disk\"\n", false},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(dict, c.text, 0, false));
      EXPECT_EQ(Policy_IsLegacyDisk(dict, "ide0:0"), c.disk) << c.text;
      // No text has entries for this second device, so the answer must stay false whatever the
      // first one is.
      EXPECT_FALSE(Policy_IsLegacyDisk(dict, "ide0:1")) << c.text;
      Dictionary_Destroy(dict);
   }
}
