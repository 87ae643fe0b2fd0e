// Tests of host-object handles: a disk made by the disk library opened
// read-only, its UUID written into the disk's metadata while the record
// keeps its own, the read-only and unrecognised properties of both kinds,
// and the open's errors.
#include "tamblor/ruxHostObject.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "tamblor/ruxProperty.h"
#include "testsupport/tempRoot.h"

namespace {

// Fixture for tests that work on real disk files. MakeDisk and ReadUuid go to the disk library
// directly, so a test can compare what a host-object handle answers with what the file itself
// holds.
class RuxHostObjectTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The ASSERT forms end the set-up on failure, so no test body runs against a disk library or
      // handle types that did not start.
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      RuxHostObject_InitType();
   }
   void TearDown() override
   {
      // Released handles may still wait to be destroyed, so they are drained before the count. A
      // count above 0 then means that a test kept a reference. The disk library is shut down last,
      // once no host object is left.
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
      DiskLib_Exit();
   }
   /* A monolithic sparse disk of 2048 sectors with a UUID and tools version. */
   std::string MakeDisk(const char *name)
   {
      std::string path = root_.path(name);
      // The braces zero every parameter that is not set below. The capacity is in sectors: 2048 of
      // them make 2048 * 512 = 1048576 bytes, the figure the property is checked against.
      DiskLibCreateParams p{};
      p.adapter = DISKLIB_ADAPTER_LSILOGIC;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.path = path.c_str();
      p.capacity = 2048;
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibHandle *h = nullptr;
      // Opened with no flags, not read-only, because metadata is written next. The handle is
      // closed before the path is returned, so the test's own open is the only one.
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_SetMetadata(h, "uuid", "60 00 c2 9a"), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_SetMetadata(h, "toolsVersion", "8193"), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_SetMetadata(h, "virtualHWVersion", "7"), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return path;
   }
   // Reads the UUID from the file through a fresh read-only open, past any host-object record,
   // which may hold an older value.
   std::string ReadUuid(const std::string &path)
   {
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h),
                DISKLIBERR_SUCCESS);
      char *value = nullptr;
      EXPECT_EQ(DiskLib_GetMetadata(h, "uuid", &value), DISKLIBERR_SUCCESS);
      // A null value becomes an empty string, since building a std::string from null is undefined;
      // the comparison in the test then fails in the ordinary way.
      std::string result = value != nullptr ? value : "";
      free(value);
      DiskLib_Close(h);
      return result;
   }
   TempRoot root_;
};

TEST_F(RuxHostObjectTest, ADiskAnswersFromItsRecordAndTakesANewUuidIntoItsMetadata)
{
   std::string path = MakeDisk("disk.pqdk");
   RuxHandle h = 0;
   ASSERT_EQ(RuxHostObject_Open(path.c_str(), RUX_HOST_OBJECT_DISK, &h), RUX_OK);
   char *file = nullptr, *uuid = nullptr, *device = nullptr;
   // The outs start at values unlike the expected ones where it matters: thin begins as true and
   // must come back false, so a getter that wrote nothing would be noticed.
   int32_t adapter = 0, hw = 0, tools = 0, type = -1;
   int64_t capacity = 0;
   bool thin = true;
   // One call reads nine properties as pairs of id and out pointer, up to the closing
   // RUX_PROPERTY_NONE. Each pointer must have the property's own type, as a variadic call checks
   // nothing. The strings belong to the caller, who frees them.
   ASSERT_EQ(Rux_GetProperties(h, RUX_PROPERTY_DEVICE_HOST_FILE, &file, RUX_PROPERTY_HOST_DISK_UUID,
                               &uuid, RUX_PROPERTY_HOST_DISK_DEVICE_PATH, &device,
                               RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE, &adapter,
                               RUX_PROPERTY_HOST_DISK_HWVERSION, &hw,
                               RUX_PROPERTY_HOST_DISK_TOOLS_VERSION, &tools,
                               RUX_PROPERTY_HOST_DISK_TYPE, &type, RUX_PROPERTY_HOST_DISK_CAPACITY,
                               &capacity, RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED, &thin,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(std::string(file), path);
   EXPECT_STREQ(uuid, "60 00 c2 9a");
   EXPECT_STREQ(device, "");
   EXPECT_EQ(adapter, (int32_t)DISKLIB_ADAPTER_LSILOGIC);
   EXPECT_EQ(hw, 7);
   EXPECT_EQ(tools, 8193);
   EXPECT_EQ(type, (int32_t)DISKLIB_KIND_MONOLITHIC_SPARSE);
   EXPECT_EQ(capacity, 2048 * 512);
   EXPECT_FALSE(thin);
   free(file);
   free(uuid);
   free(device);

   // This write goes to the disk's metadata and not to the record, so the handle and the file
   // differ from here on: 9a in the record, 9b in the file.
   ASSERT_EQ(Rux_SetProperties(h, RUX_PROPERTY_HOST_DISK_UUID, "60 00 c2 9b", RUX_PROPERTY_NONE),
             RUX_OK);
   /* The record keeps the value it was opened with. */
   ASSERT_EQ(Rux_GetProperties(h, RUX_PROPERTY_HOST_DISK_UUID, &uuid, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_STREQ(uuid, "60 00 c2 9a");
   free(uuid);
   // The handle is released and destroyed before the file is read again, so that ReadUuid sees the
   // disk after the host object has let it go.
   Rux_ReleaseHandle(h);
   RuxHandle_DestroyPending();
   EXPECT_EQ(ReadUuid(path), "60 00 c2 9b");
}

TEST_F(RuxHostObjectTest, ReadOnlyAndUnrecognisedPropertiesOfBothKinds)
{
   std::string disk = MakeDisk("disk.pqdk");
   std::string floppy = root_.path("boot.flp");
   // 1474560 bytes are 2880 sectors of 512, the size of a 1.44 MB floppy.
   ASSERT_TRUE(TestSupport_WriteFile(floppy, std::string(1474560, '\0')));
   RuxHandle d = 0, f = 0;
   ASSERT_EQ(RuxHostObject_Open(disk.c_str(), RUX_HOST_OBJECT_DISK, &d), RUX_OK);
   ASSERT_EQ(RuxHostObject_Open(floppy.c_str(), RUX_HOST_OBJECT_FLOPPY, &f), RUX_OK);
   // Each row tries one write. The handle is held by address so that the failure message can tell
   // the disk from the floppy. The tools version is readable on a disk, yet a write to it is
   // expected to be unrecognised, not read-only.
   const struct {
      RuxHandle *handle;
      int32_t id;
      int32_t type;
      RuxError expected;
   } cases[] = {
      {&d, RUX_PROPERTY_HOST_DISK_TOOLS_VERSION, RUX_PROPERTYTYPE_INTEGER,
       RUX_E_UNRECOGNIZED_PROPERTY},
      {&d, RUX_PROPERTY_HOST_DISK_HWVERSION, RUX_PROPERTYTYPE_INTEGER, RUX_E_READ_ONLY_PROPERTY},
      {&d, RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE, RUX_PROPERTYTYPE_INTEGER, RUX_E_READ_ONLY_PROPERTY},
      {&d, RUX_PROPERTY_HOST_DISK_CAPACITY, RUX_PROPERTYTYPE_INT64, RUX_E_READ_ONLY_PROPERTY},
      {&d, RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED, RUX_PROPERTYTYPE_BOOL,
       RUX_E_READ_ONLY_PROPERTY},
      {&d, RUX_PROPERTY_DEVICE_HOST_FILE, RUX_PROPERTYTYPE_STRING, RUX_E_READ_ONLY_PROPERTY},
      {&d, RUX_PROPERTY_HOST_DISK_DEVICE_PATH, RUX_PROPERTYTYPE_STRING, RUX_E_READ_ONLY_PROPERTY},
      {&f, RUX_PROPERTY_DEVICE_HOST_FILE, RUX_PROPERTYTYPE_STRING, RUX_E_READ_ONLY_PROPERTY},
      {&f, RUX_PROPERTY_HOST_DISK_UUID, RUX_PROPERTYTYPE_STRING, RUX_E_UNRECOGNIZED_PROPERTY},
      {&f, RUX_PROPERTY_HOST_DISK_HWVERSION, RUX_PROPERTYTYPE_INTEGER,
       RUX_E_UNRECOGNIZED_PROPERTY},
      {&f, RUX_PROPERTY_HOST_DISK_CAPACITY, RUX_PROPERTYTYPE_INT64, RUX_E_UNRECOGNIZED_PROPERTY},
   };
   for (const auto &c : cases) {
      RuxError err = RUX_OK;
      // The value's C type must match what the property's type takes from the variable arguments:
      // a 64-bit one needs the cast, while a bool is passed as int anyway.
      switch (c.type) {
      case RUX_PROPERTYTYPE_INTEGER: err = Rux_SetProperties(*c.handle, c.id, 1, 0); break;
      case RUX_PROPERTYTYPE_INT64: err = Rux_SetProperties(*c.handle, c.id, (int64_t)1, 0); break;
      case RUX_PROPERTYTYPE_BOOL: err = Rux_SetProperties(*c.handle, c.id, 1, 0); break;
      case RUX_PROPERTYTYPE_STRING: err = Rux_SetProperties(*c.handle, c.id, "x", 0); break;
      }
      EXPECT_EQ(err, c.expected) << (c.handle == &d ? "disk " : "floppy ") << c.id;
   }
   /* A floppy image reads its file and nothing else. */
   int64_t capacity = 0;
   EXPECT_EQ(Rux_GetProperties(f, RUX_PROPERTY_HOST_DISK_CAPACITY, &capacity, 0),
             RUX_E_UNRECOGNIZED_PROPERTY);
   int32_t tools = 0;
   EXPECT_EQ(Rux_GetProperties(f, RUX_PROPERTY_HOST_DISK_TOOLS_VERSION, &tools, 0),
             RUX_E_UNRECOGNIZED_PROPERTY);
   char *file = nullptr;
   ASSERT_EQ(Rux_GetProperties(f, RUX_PROPERTY_DEVICE_HOST_FILE, &file, 0), RUX_OK);
   EXPECT_EQ(std::string(file), floppy);
   free(file);
   // Only released here; TearDown destroys what is pending and checks that nothing is left.
   Rux_ReleaseHandle(d);
   Rux_ReleaseHandle(f);
}

TEST_F(RuxHostObjectTest, OpenRefusesBadArgumentsAndMissingFiles)
{
   // Starts at a value other than 0 to show that the open clears the out handle even when it
   // refuses the path.
   RuxHandle h = 7;
   EXPECT_EQ(RuxHostObject_Open(nullptr, RUX_HOST_OBJECT_DISK, &h), RUX_E_INVALID_ARG);
   EXPECT_EQ(h, 0u);
   // The file does not exist either, so the expected error also shows that the kind is judged
   // before the file is looked for.
   EXPECT_EQ(RuxHostObject_Open(root_.path("x").c_str(), 3, &h), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxHostObject_Open(root_.path("none.flp").c_str(), RUX_HOST_OBJECT_FLOPPY, &h),
             RUX_E_FILE_NOT_FOUND);
   // Only failure is required, since the code comes from the disk library's own error.
   EXPECT_NE(RuxHostObject_Open(root_.path("none.pqdk").c_str(), RUX_HOST_OBJECT_DISK, &h),
             RUX_OK);
   EXPECT_EQ(h, 0u);
   /* A handle without type data is refused by every slot. */
   RuxHandleRecord *bare = RuxHandle_Alloc(RUX_HANDLETYPE_HOST_OBJECT, nullptr, nullptr, nullptr);
   // Allocated straight from the handle table with null type data, a state that a successful open
   // does not give.
   ASSERT_NE(bare, nullptr);
   int32_t v = 0;
   EXPECT_EQ(RuxHostObject_GetInt(bare, RUX_PROPERTY_HOST_DISK_TYPE, &v), RUX_E_INVALID_ARG);
   Rux_ReleaseHandle(bare->handle);
}

} // namespace
