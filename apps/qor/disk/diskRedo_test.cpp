/*
 * diskRedo_test.cpp --
 *
 *    Disks opened at power-on by their mode, with the real disk library
 *    on disks in a temporary root: a nonpersistent disk writes into a new
 *    redo log that power-off deletes, a persistent disk's leftover redo
 *    log is committed on the user's word, failed redo-log creations try
 *    fresh names, an undoable disk of a version-7 machine keeps its redo
 *    log; the BIOS geometry from partition tables written by sfdisk
 *    against an independent decoder, and crafted sectors 0.
 */
#include "qor/disk/diskRedo.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "disklib/diskLibCreate.h"
#include "file/file.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"

namespace {

// Carries one completion from the thread that runs the callback to the waiting test. It sits on
// the test's stack, so the test must see done before it returns.
struct Waiter {
   std::mutex lock;
   std::condition_variable cv;
   int code = 0;
   bool done = false;
};

// Stores the code before done and under the lock, so a waiter that sees done also sees the code. A
// completion that comes before the wait starts is not lost, because the wait tests done first.
void
Finished(int code, void *data)
{
   Waiter *w = static_cast<Waiter *>(data);
   std::lock_guard<std::mutex> g(w->lock);
   w->code = code;
   w->done = true;
   // Notified with the lock still held: the waiter can't return and destroy the Waiter while
   // notify_all is using its condition variable.
   w->cv.notify_all();
}

// Byte i is seed + 7 * i modulo 256, so the bytes repeat after 256 and the sectors of one pattern
// are alike. Two seeds less than 256 apart differ at every offset: Pattern(1, n) starts 1, 8, 15
// and Pattern(9, n) starts 9, 16, 23. A sector's content therefore tells which pattern was written
// there.
std::vector<uint8_t>
Pattern(uint8_t seed, size_t sectors)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(seed + i * 7);
   }
   return v;
}

// Gives a test one closed IDE device and a base disk whose first 16 sectors hold Pattern(1, 16).
// No mode is configured, so a test that needs a particular one sets it before opening.
class DiskRedoTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      device_ = new DiskDevice();
      snprintf(device_->name, sizeof device_->name, "ide0:0");
      device_->adapterKind = DISK_ADAPTER_IDE;
      device_->pool = Disk_NewPool();
      base_ = root_.path("vm/base.pqdk");
      CreateDisk(base_, DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
      WriteThrough(base_, 0, Pattern(1, 16));
      Config_SetBool(true, "ide0:0.present");
      // The name is relative; the opened file is later expected to equal the full path in base_.
      Config_SetString("base.pqdk", "ide0:0.fileName");
   }
   // Closes whatever the test left open. A test that closes the handle or frees openedFile itself
   // must set the field to null, or it would be released twice here.
   void TearDown() override
   {
      if (device_->handle != nullptr) {
         DiskLib_Close(device_->handle);
      }
      free(device_->openedFile);
      Disk_FreePool(device_->pool);
      delete device_;
      DiskTest::TearDown();
   }
   // Opens the disk with its parents, writes and closes again, so for a redo log the data lands in
   // the child and the base keeps its own. The data must be whole sectors. A failed ASSERT leaves
   // only this helper; the calling test runs on.
   static void WriteThrough(const std::string &path, uint64_t sector,
                            const std::vector<uint8_t> &data)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u) << path;
      ASSERT_EQ(DiskLib_WriteSectors(h, sector, data.size() / 512, data.data(), nullptr, nullptr),
                0u);
      DiskLib_Close(h);
   }
   // Reads from sector 0 through an open handle, so with a redo log open the result is the base
   // overlaid with the child's sectors. It uses EXPECT because ASSERT can't be used in a function
   // that returns a value.
   static std::vector<uint8_t> ReadThrough(DiskLibHandle *h, uint64_t sectors)
   {
      std::vector<uint8_t> v(sectors * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, sectors, v.data(), nullptr, nullptr), 0u);
      return v;
   }
   // A setting that is absent and one that is empty both come back as "", so the tests can't tell
   // a removed redo name from a cleared one.
   std::string Setting(const char *fmt)
   {
      char *v = Config_GetString(nullptr, fmt, device_->name);
      std::string s = v != nullptr ? v : "";
      free(v);
      return s;
   }
   /* A redo log of the base, by hand, holding data at sector 10. */
   std::string MakeLeftoverRedo(const std::vector<uint8_t> &data)
   {
      // The name is fixed, so an earlier leftover must be gone before the next call; the tests
      // that call this twice check the deletion first.
      std::string redo = root_.path("vm/base.pqdk.REDO_left");
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(base_.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
      DiskLibCreateParams p = {};
      // The child's parameters come from the open parent, and the child is created through the
      // same handle, so the parent is closed only after both calls.
      EXPECT_EQ(DiskLib_GetChildCreateParams(h, redo.c_str(), &p), 0u);
      EXPECT_EQ(DiskLib_CreateChild(h, &p), 0u);
      DiskLib_Close(h);
      WriteThrough(redo, 10, data);
      return redo;
   }

   DiskDevice *device_ = nullptr;
   std::string base_;
};

TEST_F(DiskRedoTest, ANonpersistentDiskWritesIntoANewRedoLogThatPowerOffDeletes)
{
   File_CreateDirHierarchy(root_.path("redo").c_str());
   Config_SetString("nonpersistent", "ide0:0.mode");
   Config_SetString(root_.path("redo").c_str(), DISK_SETTING_REDO_DIR);
   // The whole base file is kept as bytes, so the later comparison would also notice a change
   // outside the guest's sectors.
   std::string before = TestSupport_ReadFile(base_);

   bool goOn = true;
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   std::string redo = Setting(DISK_SLOT_REDO_FMT);
   // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
   // the name is left open.
   EXPECT_EQ(redo.rfind(root_.path("redo/base.pqdk.REDO"), 0), 0u) << redo;
   EXPECT_TRUE(File_PathExists(redo.c_str()));
   EXPECT_EQ(std::string(device_->openedFile), redo);
   EXPECT_TRUE(device_->isOpen);

   std::vector<uint8_t> data = Pattern(9, 4);
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(r, true, 5, 4, 512, data.data());
   Waiter w;
   // PENDING means the result arrives through Finished, so the request and the data buffer have to
   // stay alive until the wait below ends.
   ASSERT_EQ(Disk_QueueIO(device_, r, nullptr, Finished, &w), DISKLIBERR_PENDING);
   {
      std::unique_lock<std::mutex> g(w.lock);
      w.cv.wait(g, [&] { return w.done; });
   }
   AioMgr_FreeRequest(r);
   EXPECT_EQ(w.code, DISK_IO_DONE);
   ASSERT_EQ(DiskLib_Sync(device_->handle), 0u);
   std::vector<uint8_t> want = Pattern(1, 16);
   // The write covers sectors 5 to 8, bytes 2560 to 4607 of the expected 8192; the bytes around
   // them must still come from the base.
   std::copy(data.begin(), data.end(), want.begin() + 5 * 512);
   EXPECT_EQ(ReadThrough(device_->handle, 16), want);
   EXPECT_EQ(TestSupport_ReadFile(base_), before) << "the base is unchanged";

   // The child is closed before power-off handling deletes its file, and the handle is cleared for
   // TearDown.
   DiskLib_Close(device_->handle);
   device_->handle = nullptr;
   Disk_PowerOffRedo(DISK_MODE_NONPERSISTENT, device_, redo.c_str(), base_.c_str());
   EXPECT_FALSE(File_PathExists(redo.c_str()));
   EXPECT_EQ(Setting(DISK_SLOT_REDO_FMT), "");
   EXPECT_TRUE(Asked().empty());
}

TEST_F(DiskRedoTest, APersistentDisksLeftoverRedoLogIsCommittedBeforeItOpens)
{
   std::vector<uint8_t> changed = Pattern(77, 3);
   std::string redo = MakeLeftoverRedo(changed);
   // This setting is how the open finds the leftover.
   Config_SetString(redo.c_str(), "ide0:0.redo");
   std::vector<uint8_t> reference = Pattern(1, 16);
   std::copy(changed.begin(), changed.end(), reference.begin() + 10 * 512);

   Answer({1});   /* commit */
   bool goOn = true;
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   ASSERT_EQ(Asked().size(), 1u);
   EXPECT_EQ(Asked()[0].id, "disk.leftover");
   // Answer 2 keeps the redo log, as the third case below shows, so the default destroys nothing.
   EXPECT_EQ(Asked()[0].defaultAnswer, 2);
   EXPECT_FALSE(File_PathExists(redo.c_str()));
   EXPECT_EQ(Setting(DISK_SLOT_REDO_FMT), "");
   EXPECT_EQ(std::string(device_->openedFile), base_);
   // Only the base is open now, so finding seed 77 in sectors 10 to 12 shows that the data was
   // merged and not merely dropped with the redo log.
   EXPECT_EQ(ReadThrough(device_->handle, 16), reference);

   /* The answer "discard" deletes another leftover; the third keeps it and stops. */
   DiskLib_Close(device_->handle);
   device_->handle = nullptr;
   redo = MakeLeftoverRedo(Pattern(5, 1));
   Answer({0});
   EXPECT_TRUE(Disk_HandleLeftoverRedo(DISK_MODE_PERSISTENT, base_.c_str(), redo.c_str()));
   EXPECT_FALSE(File_PathExists(redo.c_str()));
   redo = MakeLeftoverRedo(Pattern(5, 1));
   Answer({2});
   EXPECT_FALSE(Disk_HandleLeftoverRedo(DISK_MODE_INDEP_PERSISTENT, base_.c_str(), redo.c_str()));
   EXPECT_TRUE(File_PathExists(redo.c_str()));
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.leftoverKept"});
   /* A nonpersistent disk's leftover goes without a question, unless a migration failed. */
   ClearAsked();
   // With a failed migration the call still returns true, so the open may proceed, but the file
   // stays. Once the state is cleared, the same call deletes it.
   Migrate_SetState(0, 0, true);
   EXPECT_TRUE(Disk_HandleLeftoverRedo(DISK_MODE_NONPERSISTENT, base_.c_str(), redo.c_str()));
   EXPECT_TRUE(File_PathExists(redo.c_str()));
   Migrate_SetState(0, 0, false);
   EXPECT_TRUE(Disk_HandleLeftoverRedo(DISK_MODE_NONPERSISTENT, base_.c_str(), redo.c_str()));
   EXPECT_FALSE(File_PathExists(redo.c_str()));
   EXPECT_TRUE(Asked().empty());
}

// Global because the createChild hook is a plain function with no argument for the test's data;
// the test must clear it before use.
std::vector<std::string> childNames;
// Records the requested name and creates nothing. The count goes into the error's second part, so
// the first call fails with 1 and the fifth with 5, and the returned error tells which attempt it
// came from.
DiskLibError
FailingChild(DiskLibHandle *, const DiskLibCreateParams *params)
{
   childNames.push_back(params->path);
   return DiskLib_MakeError(DISKLIBERR_NO_SPACE, (uint32_t)childNames.size());
}

TEST_F(DiskRedoTest, FiveFailedRedoLogCreationsUseFiveNames)
{
   // A copy of the current table with one entry replaced, so the other operations stay as they
   // were. It is local, so the table must be reset before the test returns; the checks in between
   // are EXPECTs, which don't leave early.
   DiskLibOps ops = *Disk_LibOps();
   ops.createChild = FailingChild;
   Disk_SetLibOps(&ops);
   childNames.clear();
   Config_SetString("independent-nonpersistent", "ide0:0.mode");
   EXPECT_EQ(Disk_OpenForDevice(device_, 0), DiskLib_MakeError(DISKLIBERR_NO_SPACE, 5));
   EXPECT_EQ(childNames.size(), 5u);
   // A set drops duplicates, so a size of 5 means that no name was tried twice.
   EXPECT_EQ(std::set<std::string>(childNames.begin(), childNames.end()).size(), 5u);
   for (const std::string &n : childNames) {
      EXPECT_FALSE(File_PathExists(n.c_str())) << n;
   }
   EXPECT_FALSE(device_->isOpen);
   EXPECT_EQ(device_->handle, nullptr);
   Disk_SetLibOps(nullptr);
}

TEST_F(DiskRedoTest, AnUndoableDiskKeepsItsRedoLogAtPowerOffFromVersion7)
{
   std::string redo = MakeLeftoverRedo(Pattern(3, 1));
   Config_SetString(redo.c_str(), "ide0:0.redo");
   // The device was never opened here: the handling works from the mode, the settings and the two
   // paths.
   Disk_PowerOffRedo(DISK_MODE_UNDOABLE, device_, redo.c_str(), base_.c_str());
   EXPECT_TRUE(File_PathExists(redo.c_str()));
   EXPECT_TRUE(Asked().empty());

   /* Before version 7 the user decides: keep, then discard. */
   Config_SetString("6", "config.version");
   Answer({2});
   Disk_PowerOffRedo(DISK_MODE_UNDOABLE, device_, redo.c_str(), base_.c_str());
   EXPECT_TRUE(File_PathExists(redo.c_str()));
   Answer({0});
   Disk_PowerOffRedo(DISK_MODE_UNDOABLE, device_, redo.c_str(), base_.c_str());
   EXPECT_FALSE(File_PathExists(redo.c_str()));
   // Two questions for three power-offs: the first one, before the version was set to 6, asked
   // nothing.
   ASSERT_EQ(Asked().size(), 2u);
   EXPECT_EQ(Asked()[0].id, "disk.powerOffUndoable");
   EXPECT_EQ(Asked()[0].defaultAnswer, 2);
}

TEST_F(DiskRedoTest, AGeometryTextWithAZeroIsRefusedAndTheDisksGeometryStays)
{
   Config_SetString("100,0,63", "ide0:0.geometry");
   bool goOn = true;
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.badGeometry"});
   // Kept from the open that refused the text, to compare with the geometry of the second open.
   uint32_t c = device_->biosCylinders, h = device_->biosHeads, s = device_->biosSectors;
   DiskLib_Close(device_->handle);
   device_->handle = nullptr;
   free(device_->openedFile);
   device_->openedFile = nullptr;
   Config_SetString("100,16,63", "ide0:0.geometry");
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_EQ(device_->biosCylinders, 100u);
   EXPECT_EQ(device_->biosHeads, 16u);
   EXPECT_EQ(device_->biosSectors, 63u);
   // The disk's own geometry is not 100, 16, 63, so the values checked above can only have come
   // from the setting. They describe 100800 sectors on a 2048-sector disk, so the text isn't held
   // to the capacity.
   EXPECT_FALSE(c == 100 && h == 16 && s == 63);
}

/* ---- BIOS geometry from sector 0 ---- */

bool
RunCommand(const std::string &command, std::string *out)
{
   // Output is appended to out, so a caller that reuses the string clears it first. The result is
   // true only when the command exits with status 0.
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return false;
   }
   char buf[256];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      *out += buf;
   }
   return pclose(p) == 0;
}

TEST(DiskGeometryTest, PartitionTablesOfSfdiskGiveTheDecodersGeometry)
{
   if (system("command -v sfdisk > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "sfdisk is not installed";
   }
   TempRoot root;
   // Sectors in one cylinder of 255 heads and 63 sectors per track: 16065.
   const uint64_t cyl = 255 * 63;
   struct {
      const char *name;
      uint64_t sectors;
      std::string script;
   } cases[] = {
      {"one partition to a cylinder's end", 4 * cyl, "start=63, size=" + std::to_string(cyl - 63) + ", type=83\n"},
      {"two partitions", 6 * cyl,
       "start=63, size=" + std::to_string(cyl - 63) + ", type=83\nstart=" + std::to_string(cyl) +
          ", size=" + std::to_string(2 * cyl) + ", type=7\n"},
      {"a partition that ends inside a cylinder", 4 * cyl, "start=63, size=2000, type=83\n"},
      {"two partitions that disagree", 4 * cyl,
       "start=63, size=2000, type=83\nstart=" + std::to_string(cyl) + ", size=" +
          std::to_string(cyl) + ", type=83\n"},
      {"beyond the CHS limit", 1100 * cyl,
       "start=2048, size=" + std::to_string(1099 * cyl) + ", type=83\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string img = root.path("disk.img");
      // The cases share one image name; opening with "wb" empties it, so no partition table
      // survives from the case before. truncate then extends it with zeros to the case's size.
      FILE *f = fopen(img.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fclose(f);
      ASSERT_EQ(truncate(img.c_str(), (off_t)(c.sectors * 512)), 0);
      std::string script = root.path("table.txt");
      ASSERT_TRUE(TestSupport_WriteFile(script, "label: dos\n" + c.script));
      std::string out;
      ASSERT_TRUE(RunCommand("sfdisk --no-reread --no-tell-kernel -q " + img + " < " + script +
                         " 2>&1",
                      &out))
         << out;
      out.clear();
      ASSERT_TRUE(RunCommand("python3 " MBR_GEOMETRY_SCRIPT " " + img, &out));
      // The decoder prints heads and sectors, with 0 heads when the table gives no geometry.
      unsigned heads = 0, sectors = 0;
      ASSERT_EQ(sscanf(out.c_str(), "%u %u", &heads, &sectors), 2) << out;
      std::string sector0(512, '\0');
      FILE *in = fopen(img.c_str(), "rb");
      ASSERT_NE(in, nullptr);
      ASSERT_EQ(fread(&sector0[0], 1, 512, in), 512u);
      fclose(in);
      uint32_t gc = 1, gh = 1, gs = 1;
      bool found = Disk_BiosGeometryFromMbr(reinterpret_cast<const uint8_t *>(sector0.data()),
                                            c.sectors, &gc, &gh, &gs);
      EXPECT_EQ(found, heads != 0);
      EXPECT_EQ(gh, heads);
      EXPECT_EQ(gs, sectors);
      // Cylinders are the capacity divided by one cylinder's sectors, rounded down: with 255 heads
      // and 63 sectors, 4 * cyl gives 64260 / 16065 = 4. Testing heads first avoids a division by
      // zero.
      EXPECT_EQ(gc, heads != 0 ? c.sectors / (heads * sectors) : 0);
   }
}

TEST(DiskGeometryTest, CraftedSectorsZeroGiveNoGeometry)
{
   struct {
      const char *name;
      // A plain function pointer is enough because the lambdas capture nothing. In the sector, 446
      // is the first partition entry; its byte 4 is the type, 5 the end head and 6 the end sector
      // in the low six bits, with two cylinder bits above.
      void (*make)(uint8_t *s);
      uint64_t capacity;
   } cases[] = {
      {"no signature", [](uint8_t *s) { s[446 + 4] = 0x83; s[446 + 5] = 15; s[446 + 6] = 63; },
       1000},
      {"no entries", [](uint8_t *s) { s[510] = 0x55; s[511] = 0xAA; }, 1000},
      {"end sector 0",
       [](uint8_t *s) {
          s[510] = 0x55;
          s[511] = 0xAA;
          s[446 + 4] = 0x83;
          s[446 + 5] = 0;
          // 0xC0 & 0x3F is 0, and CHS sectors count from 1, so this entry gives no sectors per
          // track.
          s[446 + 6] = 0xC0;   /* cylinder bits only */
       },
       1000},
      {"end head 255",
       [](uint8_t *s) {
          s[510] = 0x55;
          s[511] = 0xAA;
          s[446 + 4] = 0x83;
          // Heads count from 0, so an end head of 255 would mean 256 heads, one more than the 255
          // accepted.
          s[446 + 5] = 255;
          s[446 + 6] = 63;
       },
       1000},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      uint8_t sector[512] = {};
      c.make(sector);
      // Starting at 9 shows that a refusal writes zeros rather than leaving the outputs alone.
      uint32_t cy = 9, h = 9, s = 9;
      EXPECT_FALSE(Disk_BiosGeometryFromMbr(sector, c.capacity, &cy, &h, &s));
      EXPECT_EQ(cy, 0u);
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(s, 0u);
   }
   /* A valid entry on a disk too small for one cylinder: 0 cylinders, no fault. */
   uint8_t sector[512] = {};
   sector[510] = 0x55;
   sector[511] = 0xAA;
   sector[446 + 4] = 0x83;
   // End head 0 means one head and end sector 1 means one sector per track, so capacity 0 gives 0
   // / (1 * 1) = 0 cylinders. The result is still true, so a caller can't take true to mean a
   // nonzero cylinder count.
   sector[446 + 5] = 0;
   sector[446 + 6] = 1;
   uint32_t cy = 9, h = 9, s = 9;
   EXPECT_TRUE(Disk_BiosGeometryFromMbr(sector, 0, &cy, &h, &s));
   EXPECT_EQ(cy, 0u);
   EXPECT_EQ(h, 1u);
   EXPECT_EQ(s, 1u);
}

TEST(DiskGeometryTest, TheDefaultGeometryFollowsTheCapacity)
{
   struct {
      // Capacities are in sectors. 2097152 / (128 * 32) is exactly 512 cylinders; 4194304 / (255 *
      // 63) is 261 with 1339 sectors left over, which the geometry doesn't cover.
      uint64_t capacity;
      uint32_t c, h, s;
   } cases[] = {{20, 1, 1, 20},           {64, 1, 2, 32},          {2048, 1, 64, 32},
                {(1u << 21), 512, 128, 32}, {(1u << 22), 261, 255, 63}};
   for (const auto &k : cases) {
      uint32_t c, h, s;
      Disk_DefaultGeometry(k.capacity, &c, &h, &s);
      EXPECT_EQ(c, k.c) << k.capacity;
      EXPECT_EQ(h, k.h) << k.capacity;
      EXPECT_EQ(s, k.s) << k.capacity;
   }
}

}  // namespace

namespace {

TEST_F(DiskRedoTest, ShrinkAndReopenOfAnOpenDisk)
{
   bool goOn = true;
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_EQ(Disk_Shrink(device_), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(PostedIds().empty());
   EXPECT_TRUE(Disk_Reopen(device_));
   EXPECT_TRUE(device_->isOpen);
   // Reopening must give the same content, not just an open handle.
   EXPECT_EQ(ReadThrough(device_->handle, 16), Pattern(1, 16));

   /* A flat disk cannot shrink: an error names the device. */
   DiskLib_Close(device_->handle);
   device_->handle = nullptr;
   free(device_->openedFile);
   device_->openedFile = nullptr;
   CreateDisk(root_.path("vm/flat.pqdk"), DISKLIB_KIND_MONOLITHIC_FLAT, 64);
   Config_SetString("flat.pqdk", "ide0:0.fileName");
   ASSERT_TRUE(Disk_OpenAtPowerOn(device_, &goOn));
   // Only the kind is compared, since an error may carry a second part.
   EXPECT_EQ(DiskLib_ErrorKind(Disk_Shrink(device_)), DISKLIBERR_SHRINK_LEGACY);
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.shrinkLegacy"});
}

TEST_F(DiskRedoTest, AFailedOpenTellsTheUserAndMayGoOnWithoutTheDisk)
{
   /* The redo-log search fails for a disk that is not there: no open error is known. */
   Config_SetString("missing.pqdk", "ide0:0.fileName");
   // Starts true so that the false expected below must have been written by the call.
   bool goOn = true;
   EXPECT_FALSE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_FALSE(goOn);
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.openFailedDevice"});
   EXPECT_FALSE(device_->isOpen);
   /* Without the search the open itself fails, and its error is shown. */
   posted.clear();
   // Skipping the search lets the missing file reach the open itself, which changes the message
   // from the device's to the error's.
   Config_SetBool(true, DISK_SETTING_NO_REDO_SEARCH);
   EXPECT_FALSE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.openFailedError"});

   Config_SetBool(true, DISK_SETTING_ASK_ON_FAILURE);
   Answer({0});
   // The disk still fails to open and the result stays false; answer 0 only turns goOn true. A
   // caller therefore needs both values: the result for the disk, goOn for the power-on.
   EXPECT_FALSE(Disk_OpenAtPowerOn(device_, &goOn));
   EXPECT_TRUE(goOn);
   ASSERT_EQ(Asked().size(), 1u);
   EXPECT_EQ(Asked()[0].id, "disk.openFailedAsk");
   TakePending();
}

}  // namespace
