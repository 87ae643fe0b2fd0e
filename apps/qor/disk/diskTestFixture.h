/*
 * diskTestFixture.h --
 *
 *    Test support of the running machine's disks: configuration layers
 *    over a ".qor" in a fresh root, the disk library started, questions
 *    answered from a prepared list (each asked question recorded with its
 *    default), the identifiers of pending and posted messages, and every
 *    replaceable neighbour put back after the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/testHelpers/configFixture.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibEntry.h"
#include "disklib/diskLibOpen.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskDevice.h"
#include "qor/state/migrate.h"
#include "sync/userlock.h"
#include "user/msg.h"

struct DiskAsked {
   std::string id;
   int defaultAnswer;
};

/* Shared with the question handler, which may run on a disk library worker. */
struct DiskQuestions {
   std::mutex lock;
   std::vector<DiskAsked> asked;
   std::deque<int> answers;   /* empty: the default answer */
};
inline DiskQuestions diskQuestions;

inline int
DiskTestAnswer(const char *const *, int defaultAnswer, const char *msgId, const char *)
{
   std::lock_guard<std::mutex> guard(diskQuestions.lock);
   diskQuestions.asked.push_back({msgId != nullptr ? msgId : "", defaultAnswer});
   if (diskQuestions.answers.empty()) {
      return defaultAnswer;
   }
   int a = diskQuestions.answers.front();
   diskQuestions.answers.pop_front();
   return a;
}

class DiskTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n" +
               QorExtra());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      ASSERT_TRUE(DiskLib_Init());
      savedOptions_ = *DiskLib_Options();
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.question = DiskTestAnswer;
      Msg_SetHandlers(&cb);
      std::lock_guard<std::mutex> guard(diskQuestions.lock);
      diskQuestions.asked.clear();
      diskQuestions.answers.clear();
   }
   void TearDown() override
   {
      Disk_SetLibOps(nullptr);
      Disk_SetSleepHook(nullptr);
      HotPlug_SetOps(nullptr);
      Migrate_SetState(0, 0, false);
      *DiskLib_Options() = savedOptions_;
      DiskLib_Exit();
      ConfigFixture::TearDown();
   }
   /* Creates a disk of kind at path (adapter 3, no tracking); a failure fails the test. */
   static void CreateDisk(const std::string &path, uint32_t kind, uint64_t capacity)
   {
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = kind;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = path.c_str();
      p.capacity = capacity;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << path;
   }
   /* Creates child, a new disk over the chain whose top is parent (opened read only). */
   static void CreateChildDisk(const std::string &parent, const std::string &child)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                             nullptr, &h),
                0u)
         << parent;
      DiskLibCreateParams p = {};
      ASSERT_EQ(DiskLib_GetChildCreateParams(h, child.c_str(), &p), 0u);
      ASSERT_EQ(DiskLib_CreateChild(h, &p), 0u) << child;
      DiskLib_Close(h);
   }
   /* The disks the library has open. */
   static int OpenDiskCount()
   {
      int n = 0;
      DiskLib_ForEachOpenDisk([](DiskLibHandle *, void *data) { ++*static_cast<int *>(data); },
                              &n);
      return n;
   }
   /* An entry of the configuration file as saved (the dictionary reader), absent when none. */
   std::string SavedValue(const std::string &name, const char *absent = "(none)")
   {
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(dict, QorPath().c_str(), 0));
      char *s = Dictionary_GetStringFmt(dict, nullptr, "%s", name.c_str());
      std::string r = s != nullptr ? s : absent;
      free(s);
      Dictionary_Destroy(dict);
      return r;
   }
   /* Further lines of the test's ".qor". */
   virtual std::string QorExtra() { return ""; }

   void Answer(std::initializer_list<int> answers)
   {
      std::lock_guard<std::mutex> guard(diskQuestions.lock);
      diskQuestions.answers.insert(diskQuestions.answers.end(), answers);
   }
   std::vector<DiskAsked> Asked()
   {
      std::lock_guard<std::mutex> guard(diskQuestions.lock);
      return diskQuestions.asked;
   }
   void ClearAsked()
   {
      std::lock_guard<std::mutex> guard(diskQuestions.lock);
      diskQuestions.asked.clear();
   }
   /* The identifiers of the pending messages, which are dropped. */
   static std::vector<std::string> TakePending()
   {
      std::vector<std::string> ids;
      MsgList *list = Msg_GetAndResetList();
      for (MsgNode *n = list; n != nullptr; n = n->next) {
         ids.push_back(n->id);
      }
      Msg_FreeList(list);
      return ids;
   }
   std::vector<std::string> PostedIds()
   {
      std::vector<std::string> ids;
      for (const ConfigPosted &p : posted) {
         ids.push_back(p.id);
      }
      return ids;
   }

   DiskLibOptions savedOptions_ = {};
};

/* Tests of whole devices: the poll lock, no VMDB publication, no disk tick; every device freed. */
class DiskDevicesTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      static bool syncReady = (UserSync_Init(), true);   /* the poll lock */
      (void)syncReady;
      savedVmdb_ = Device_SetVmdbOps(&kNoVmdb);
      Config_SetLong(0, DISK_SETTING_TICK_MS);
   }
   void TearDown() override
   {
      Disk_FreeAll();
      Device_SetVmdbOps(savedVmdb_);
      DiskTest::TearDown();
   }
   static constexpr DeviceVmdbOps kNoVmdb = {nullptr, nullptr, nullptr, nullptr, nullptr};
   const DeviceVmdbOps *savedVmdb_ = nullptr;
};
