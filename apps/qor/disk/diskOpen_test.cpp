/*
 * diskOpen_test.cpp --
 *
 *    The chain open of the running machine: the recovery of every failure
 *    kind against a disk library double (messages, questions and their
 *    defaults, repair, the second open), the locked-disk retries of a
 *    migration source on a counted clock, and a damaged sparse disk that
 *    the real library reports inconsistent and the open repairs.
 */
#include "qor/disk/disk.h"

#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibCreate.h"
#include "qor/disk/diskTestFixture.h"
#include "testsupport/tempRoot.h"

namespace {

/* ---- The double ---- */

struct FakeLib {
   std::vector<DiskLibError> opens;   /* results in order; then success */
   std::vector<std::pair<std::string, uint32_t>> opened;
   DiskCheckReport report;
   bool haveReport = true;
   DiskLibError checkResult = 0;
   int repairs = 0;
   std::string parentHint = "parent.pqdk";
};
// The library operations are plain functions without a context argument, so they reach the running
// test's script through this pointer.
FakeLib *fake;
// Only its address is used, as a handle that is not null; the double never looks behind it.
int fakeHandle;

DiskLibError
FakeOpen(const char *path, uint32_t flags, const KeySafeUserRing *, DiskLibHandle **h)
{
   fake->opened.push_back({path, flags});
   // The index of this call selects its scripted result. Clearing opened therefore starts the
   // script again from its first entry, which the retry test relies on.
   size_t n = fake->opened.size() - 1;
   DiskLibError err = n < fake->opens.size() ? fake->opens[n] : DISKLIBERR_SUCCESS;
   *h = DiskLib_IsSuccess(err) ? reinterpret_cast<DiskLibHandle *>(&fakeHandle) : nullptr;
   return err;
}
DiskLibError FakeClose(DiskLibHandle *) { return 0; }
DiskLibError
FakeGetInfo(DiskLibHandle *, DiskLibInfo **info)
{
   *info = new DiskLibInfo{};
   (*info)->parentHint = strdup(fake->parentHint.c_str());
   return 0;
}
// Mirrors FakeGetInfo: the hint came from strdup and needs free, the structure came from new and
// needs delete.
void
FakeFreeInfo(DiskLibInfo *info)
{
   free(info->parentHint);
   delete info;
}
// Hands out a heap copy even when checkResult is a failure, so the open's failure path also has a
// report to free.
DiskLibError
FakeCheck(const char *, const KeySafeUserRing *, DiskCheckReport **report)
{
   *report = fake->haveReport ? new DiskCheckReport(fake->report) : nullptr;
   return fake->checkResult;
}
DiskLibError
FakeRepair(const char *, const KeySafeUserRing *, DiskCheckReport *)
{
   fake->repairs++;
   return 0;
}
void FakeFreeReport(DiskCheckReport *r) { delete r; }

// Disk_OpenChain and its helpers use only the first seven entries; a call through one of the two
// null entries would crash the test.
const DiskLibOps fakeOps = {FakeOpen,  FakeClose,  FakeGetInfo,    FakeFreeInfo,
                            FakeCheck, FakeRepair, FakeFreeReport, nullptr,
                            nullptr,   DiskLib_Sync};

// Sleeps are noted instead of waited for, so two minutes of retries take no time and their lengths
// can be compared.
std::vector<uint32_t> slept;
void CountSleep(uint32_t ms) { slept.push_back(ms); }

class DiskOpenTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      // Points at the member itself, so a test can assign a fresh FakeLib to lib_ and the double
      // sees it at once.
      fake = &lib_;
      Disk_SetLibOps(&fakeOps);
      slept.clear();
      Disk_SetSleepHook(CountSleep);
   }
   FakeLib lib_;
};

// A kind combined with a class. These two match the too-large and locked classes; the 0x2000 and
// 0x3000 used further down match neither and stand for other file errors.
const DiskLibError TOO_LARGE = 0x9000 | DISKLIBERR_FILEIO;
const DiskLibError LOCKED = 0x4000 | DISKLIBERR_FILEIO;

// One row of the table: the error of the first library open, what the check then reports, and what
// the user and the caller should see.
struct RecoveryCase {
   const char *name;
   DiskLibError error;
   uint32_t flags;
   /* The report of a kind-14 check. */
   bool needsRepair, cannotRepair, dataLost;
   // The only count that varies; the unreferenced count is 0 in every row, so this value alone
   // decides whether a question has counts.
   uint64_t entries;
   int answer;                        /* -1: the default */
   std::vector<std::string> messages;
   // Each entry pairs the message with its default button: 1 is No, for repairs that lose data,
   // and 0 is Yes.
   std::vector<DiskAsked> questions;
   int repairs;
   size_t opens;                      /* library opens made */
   bool opensInTheEnd;
};

// The script holds a single failure, so a second open succeeds. An open count of 2 thus shows that
// the recovery reached its second open, and 1 that the error was returned directly. A refused or
// impossible repair still leads to the second open.
TEST_F(DiskOpenTest, EachFailureKindIsRecoveredAsItsOwnCase)
{
   const RecoveryCase cases[] = {
      {"too large", TOO_LARGE, 0, false, false, false, 0, -1, {"disk.fileTooLarge"}, {}, 0, 1,
       false},
      {"too large, quiet", TOO_LARGE, DISK_OPEN_QUIET, false, false, false, 0, -1, {}, {}, 0, 1,
       false},
      {"other file error", 0x2000 | DISKLIBERR_FILEIO, 0, false, false, false, 0, -1, {}, {}, 0,
       1, false},
      {"newer version", DISKLIBERR_UNSUPPORTED_VERSION, 0, false, false, false, 0, -1,
       {"disk.unsupportedVersion"}, {}, 0, 1, false},
      {"not found", DISKLIBERR_NOT_FOUND, 0, false, false, false, 0, -1, {"disk.notFound"}, {},
       0, 1, false},
      {"not found, quiet", DISKLIBERR_NOT_FOUND, DISK_OPEN_QUIET, false, false, false, 0, -1, {},
       {}, 0, 1, false},
      {"kind 49", 49, 0, false, false, false, 0, -1, {"disk.cannotOpen49"}, {}, 0, 1, false},
      {"needs a key", DISKLIBERR_NEED_KEY, DISK_OPEN_QUIET, false, false, false, 0, -1,
       {"disk.needKey"}, {}, 0, 1, false},
      {"inconsistent, nothing to repair", DISKLIBERR_UNSUPPORTED_FORM, 0, false, false, false, 0,
       -1, {}, {}, 0, 2, true},
      {"inconsistent, cannot repair", DISKLIBERR_UNSUPPORTED_FORM, 0, true, true, false, 3, -1,
       {"disk.cannotRepair"}, {}, 0, 2, true},
      {"data lost with counts, yes", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, true, 3, 0, {},
       {{"disk.repairLoss", 1}}, 1, 2, true},
      {"data lost with counts, no", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, true, 3, 1, {},
       {{"disk.repairLoss", 1}}, 0, 2, true},
      {"data lost without counts", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, true, 0, -1, {},
       {{"disk.repairLossPlain", 1}}, 0, 2, true},
      {"counted, no data lost", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, false, 2, -1, {},
       {{"disk.repair", 0}}, 1, 2, true},
      {"counted, no data lost, no", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, false, 2, 1, {},
       {{"disk.repair", 0}}, 0, 2, true},
      {"nothing counted, no data lost", DISKLIBERR_UNSUPPORTED_FORM, 0, true, false, false, 0,
       -1, {}, {}, 1, 2, true},
      {"inconsistent, quiet", DISKLIBERR_UNSUPPORTED_FORM, DISK_OPEN_QUIET, true, false, false,
       0, -1, {}, {}, 1, 2, true},
   };
   for (const RecoveryCase &c : cases) {
      SCOPED_TRACE(c.name);
      lib_ = FakeLib{};
      lib_.opens = {c.error};
      // Filled by position: the three flags, the entry count, an unreferenced count of 0 and a
      // null last member.
      lib_.report = {c.needsRepair, c.cannotRepair, c.dataLost, c.entries, 0, nullptr};
      if (c.answer >= 0) {
         Answer({c.answer});
      }
      // Drops the questions of the previous row, which would otherwise be counted for this one.
      ClearAsked();
      DiskLibHandle *h = nullptr;
      DiskLibError err = Disk_OpenChain("/vm/disk.pqdk", c.flags, &h);
      EXPECT_EQ(TakePending(), c.messages);
      std::vector<DiskAsked> asked = Asked();
      // Has to stop the test on a mismatch, as the loop below indexes c.questions by the number of
      // questions asked.
      ASSERT_EQ(asked.size(), c.questions.size());
      for (size_t i = 0; i < asked.size(); i++) {
         EXPECT_EQ(asked[i].id, c.questions[i].id);
         EXPECT_EQ(asked[i].defaultAnswer, c.questions[i].defaultAnswer);
      }
      EXPECT_EQ(lib_.repairs, c.repairs);
      EXPECT_EQ(lib_.opened.size(), c.opens);
      EXPECT_EQ(DiskLib_IsSuccess(err), c.opensInTheEnd);
      EXPECT_EQ(h != nullptr, c.opensInTheEnd);
      // When nothing could be recovered, the caller gets the library's first error unchanged.
      if (!c.opensInTheEnd) {
         EXPECT_EQ(err, c.error);
      }
   }
}

TEST_F(DiskOpenTest, AFailedCheckIsReturnedAndAnUnwritableDiskIsNotChecked)
{
   lib_.opens = {DISKLIBERR_UNSUPPORTED_FORM};
   lib_.checkResult = DISKLIBERR_FILEIO | 0x3000;
   DiskLibHandle *h = nullptr;
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", 0, &h), lib_.checkResult);
   // The check's error replaces that of the open, and no second open follows.
   EXPECT_EQ(lib_.opened.size(), 1u);

   /* With flag 4, a file that cannot be written is refused before the check. */
   TempRoot dir;
   std::string path = dir.path("ro.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   chmod(path.c_str(), 0444);
   lib_ = FakeLib{};
   lib_.opens = {DISKLIBERR_UNSUPPORTED_FORM};
   // This report would be repaired without a question, so the repair count of 0 below shows that
   // the access test stopped the recovery before the check.
   lib_.report = {true, false, false, 0, 0, nullptr};
   EXPECT_EQ(Disk_OpenChain(path.c_str(), DISK_OPEN_CHECK_WRITABLE, &h),
             DISKLIBERR_UNSUPPORTED_FORM);
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.notWritable"});
   EXPECT_EQ(lib_.repairs, 0);
}

TEST_F(DiskOpenTest, AFailingParentIsOpenedAloneBeforeTheChainIsOpenedAgain)
{
   lib_.opens = {DISKLIBERR_PARENT_OPEN};
   DiskLibHandle *h = nullptr;
   EXPECT_EQ(Disk_OpenChain("/vm/child.pqdk", DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_ALWAYS, &h),
             DISKLIBERR_SUCCESS);
   // The full open fails, the child opens without the whole-chain flag, the parent opens with the
   // writable check added, and the child opens again with the first flags.
   std::vector<std::pair<std::string, uint32_t>> want = {
      {"/vm/child.pqdk", DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_ALWAYS},
      {"/vm/child.pqdk", DISK_OPEN_ALWAYS},
      {"/vm/parent.pqdk", DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_ALWAYS | DISK_OPEN_CHECK_WRITABLE},
      {"/vm/child.pqdk", DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_ALWAYS},
   };
   EXPECT_EQ(lib_.opened, want);

   /* A parent that fails ends the recovery with its error. */
   lib_ = FakeLib{};
   // The child alone opens, then its parent is not found. Three opens in total show that the child
   // is not tried a fourth time.
   lib_.opens = {DISKLIBERR_PARENT_OPEN, 0, DISKLIBERR_NOT_FOUND};
   EXPECT_EQ(Disk_OpenChain("/vm/child.pqdk", DISK_OPEN_QUIET, &h), DISKLIBERR_NOT_FOUND);
   EXPECT_EQ(lib_.opened.size(), 3u);
}

TEST_F(DiskOpenTest, ALockedDiskIsRetriedOnlyWhileThisProcessIsAMigrationSource)
{
   DiskLibHandle *h = nullptr;
   // More failures than the 16 attempts made below, so the lock outlasts the retries and the
   // script never falls back to success.
   lib_.opens.assign(40, LOCKED);
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", 0, &h), LOCKED);
   EXPECT_EQ(lib_.opened.size(), 1u);
   EXPECT_TRUE(slept.empty());

   // From here on the process counts as a migration source; the state stays set for the rest of
   // the test.
   Migrate_SetState(2, 1, false);
   lib_.opened.clear();
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", 0, &h), LOCKED);
   // The first attempt and the default of 15 retries.
   EXPECT_EQ(lib_.opened.size(), 16u);
   std::vector<uint32_t> want;
   for (uint32_t i = 1; i <= 15; i++) {
      want.push_back(1000 * i);
   }
   EXPECT_EQ(slept, want);

   /* The retries end when the lock is gone. */
   lib_ = FakeLib{};
   // The third attempt succeeds, after sleeps of one and two seconds.
   lib_.opens = {LOCKED, LOCKED};
   slept.clear();
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", 0, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(slept, (std::vector<uint32_t>{1000, 2000}));

   /* Another failure is not retried; a count of 0 makes one attempt. */
   lib_ = FakeLib{};
   lib_.opens = {DISKLIBERR_NOT_FOUND};
   slept.clear();
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", DISK_OPEN_QUIET, &h), DISKLIBERR_NOT_FOUND);
   EXPECT_EQ(lib_.opened.size(), 1u);
   // With a count of 0 even a locked disk gets no retry. slept is not cleared again from here, so
   // the last check on it covers the not-found case as well.
   Config_SetLong(0, DISK_SETTING_LOCKED_RETRIES);
   lib_ = FakeLib{};
   lib_.opens = {LOCKED, LOCKED};
   EXPECT_EQ(Disk_OpenChain("/vm/disk.pqdk", 0, &h), LOCKED);
   EXPECT_EQ(lib_.opened.size(), 1u);
   EXPECT_TRUE(slept.empty());
   TakePending();
}

/* ---- With the real library ---- */

class DiskOpenRealTest : public DiskTest {};

TEST_F(DiskOpenRealTest, ADamagedSparseDiskIsCheckedRepairedAndOpened)
{
   std::string path = root_.path("vm/damaged.pqdk");
   CreateDisk(path, DISKLIB_KIND_MONOLITHIC_SPARSE, 4096);
   std::string bytes = TestSupport_ReadFile(path);
   // 700 is 512 + 188, so the added bytes do not fill whole sectors; the size check at the end
   // looks for this remainder to be gone.
   bytes.append(700, 'z');   /* a partial grain at the end */
   ASSERT_TRUE(TestSupport_WriteFile(path, bytes));

   DiskLibHandle *h = nullptr;
   // Proves first that the damage gives the kind that starts the check; otherwise the open below
   // could succeed without any repair.
   ASSERT_EQ(DiskLib_ErrorKind(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr,
                                            &h)),
             DISKLIBERR_UNSUPPORTED_FORM);
   ASSERT_EQ(Disk_OpenChain(path.c_str(), DISK_OPEN_WHOLE_CHAIN, &h), DISKLIBERR_SUCCESS);
   // The repair ran silently, which is the case of a report with nothing counted and no data lost.
   EXPECT_TRUE(Asked().empty());
   ASSERT_NE(h, nullptr);
   DiskLib_Close(h);
   EXPECT_EQ(TestSupport_ReadFile(path).size() % 512, 0u);
}

}  // namespace
