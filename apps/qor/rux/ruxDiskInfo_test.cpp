/*
 * ruxDiskInfo_test.cpp --
 *
 *    The disk information request (opcode 48) on a machine whose disks
 *    are open: a sparse disk's capacity in bytes, its allocated bytes, its
 *    kind and its descriptor path; a nonpersistent disk names its redo
 *    log, the chain's newest link; a CD-ROM slot has no disk information.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"

using namespace ruxtest;

namespace {

// The test creates sparse disks, describes them in the configuration, opens them and asks for
// their information through the dispatcher. It compares each reply field by field with what was
// created. The order matters: files and configuration entries come first, then the disks are
// defined and checked, and only then does the server answer.
class RuxDiskInfoTest : public DiskDevicesTest {
protected:
   void SetUp() override
   {
      DiskDevicesTest::SetUp();
      ASSERT_TRUE(Sock_Startup());
   }
   void AddDisk(const char *slot, const char *file, const char *mode)
   {
      CreateDisk(root_.path(std::string("vm/") + file), DISKLIB_KIND_MONOLITHIC_SPARSE, 4096);
      Config_SetBool(true, "%s.present", slot);
      Config_SetString(file, "%s.fileName", slot);
      Config_SetString(mode, "%s.mode", slot);
   }
   // Two zero words put the slot name at offset 8 of the body, followed by its NUL.
   static std::vector<uint8_t> Name(const std::string &slot)
   {
      std::vector<uint8_t> body = Words({0, 0});
      body.insert(body.end(), slot.begin(), slot.end());
      body.push_back(0);
      return body;
   }
};

uint64_t
U64(const std::vector<uint8_t> &m, size_t at)
{
   // The low word comes first. The high word is widened before the shift, so its bits are not
   // lost: low 0x200000 and high 0 give 2097152.
   return (uint64_t)RuxServerMsg_GetU32(m.data(), at + 4) << 32 | RuxServerMsg_GetU32(m.data(), at);
}

TEST_F(RuxDiskInfoTest, AnOpenDiskAnswersItsSizesKindAndNewestFile)
{
   AddDisk("ide0:0", "a.pqdk", "persistent");
   AddDisk("ide0:1", "b.pqdk", "nonpersistent");
   Config_SetBool(true, "ide1:0.present");
   Config_SetString("atapi-cdrom", "ide1:0.deviceType");
   ASSERT_TRUE(Disk_DefineAll());
   ASSERT_TRUE(Disk_RunChecks());
   ServerUp(true);
   {
      // The inner block ends the machine and the connection before the server is taken down below.
      RunningVm vm;
      PairConnection c(true);
      struct Case {
         const char *slot;
         std::string file;
      };
      // The redo log's name is read from the configuration after the disks were opened, and copied
      // into the case before it is freed.
      char *redo = Config_GetString(nullptr, "ide0:1.redo");
      ASSERT_NE(redo, nullptr);
      const std::vector<Case> cases = {{"ide0:0", root_.path("vm/a.pqdk")}, {"ide0:1", redo}};
      free(redo);
      for (const Case &k : cases) {
         SCOPED_TRACE(k.slot);
         Deliver(c.conn, Request(48, 4, Name(k.slot)));
         std::vector<uint8_t> reply = c.Read();
         // 51 bytes of header plus two 8-byte sizes, the kind and the path length, 4 bytes each,
         // make 75; the path follows.
         ASSERT_GE(reply.size(), 75u);
         EXPECT_EQ(Error(reply), 0u);
         // The disk was created with 4096 sectors of 512 bytes, so the capacity is 2097152 bytes.
         EXPECT_EQ(U64(reply, 51), 4096u * 512);
         uint64_t allocated = U64(reply, 59);
         EXPECT_GT(allocated, 0u);
         // A new sparse disk takes less room than its capacity, which tells the two sizes apart.
         EXPECT_LT(allocated, 4096u * 512);
         EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 67), (uint32_t)DISKLIB_KIND_MONOLITHIC_SPARSE);
         uint32_t length = RuxServerMsg_GetU32(reply.data(), 71);
         // The length leaves out the NUL, which is still sent as the last byte.
         ASSERT_EQ(reply.size(), 75u + length + 1);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data()) + 75, length), k.file);
         EXPECT_EQ(reply.back(), 0);
      }
      Deliver(c.conn, Request(48, 5, Name("ide1:0")));
      EXPECT_EQ(Error(c.Read()), (uint32_t)RUX_E_FAIL);
   }
   ServerUp(false);
}

}  // namespace
