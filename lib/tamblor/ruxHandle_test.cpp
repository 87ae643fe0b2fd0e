// Tests of the handle table: lookups of every kind of bad value, deferred
// destruction while another thread holds a handle's lock, releases under a
// closed host, finding open VMs by path, and a concurrency stress.
#include "tamblor/ruxHandle.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dict/dictionary.h"
#include "tamblor/ruxPropertyList.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

class RuxHandleTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      RuxClient_SetVerbosity(0);
   }
   /* Whatever a test left alive goes now (its type data is the test's). */
   void TearDown() override
   {
      RuxClient_SetVerbosity(0);
      for (RuxHandle h : made_) {
         RuxHandleRecord *r = RuxHandle_Lookup(h, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
         if (r != nullptr) {
            r->typeData = nullptr;
            RuxHandle_QueueDestroy(r);
         }
      }
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
   }

   /* A root record of the type, with type data when given. */
   RuxHandle Make(int32_t type, void *data = nullptr)
   {
      RuxHandleRecord *r = RuxHandle_Alloc(type, nullptr, nullptr, nullptr);
      EXPECT_NE(r, nullptr);
      r->typeData = data;
      made_.push_back(r->handle);
      return r->handle;
   }

   std::vector<RuxHandle> made_;
};

TEST_F(RuxHandleTest, LookupsRefuseEveryKindOfBadValue)
{
   static int data;
   RuxHandle live = Make(RUX_HANDLETYPE_SNAPSHOT, &data);
   RuxHandle noData = Make(RUX_HANDLETYPE_SNAPSHOT);
   RuxHandle closed = Make(RUX_HANDLETYPE_JOB, &data);
   RuxHandle_Close(closed);
   RuxHandle freed = Make(RUX_HANDLETYPE_JOB);
   Rux_ReleaseHandle(freed);
   RuxHandle_DestroyPending();
   RuxHandle reused = Make(RUX_HANDLETYPE_JOB);   /* the same record, one generation on */
   ASSERT_NE(reused, freed);
   ASSERT_EQ(reused & 0xFFFFF, freed & 0xFFFFF);
   EXPECT_EQ(reused & 0xFF000000u, (uint32_t)RUX_HANDLE_TAG);
   uint32_t capacity = RuxHandleTable_Capacity();

   struct Case {
      const char *what;
      RuxHandle handle;
      int32_t expected;
      bool askData;
      bool found;
      bool logged;   /* with verbosity 0 */
   };
   const Case cases[] = {
      {"live, its type", live, RUX_HANDLETYPE_SNAPSHOT, true, true, false},
      {"live, any type", live, RUX_HANDLETYPE_NONE, false, true, false},
      {"stale generation", freed, RUX_HANDLETYPE_JOB, false, false, true},
      {"handle 0", 0, RUX_HANDLETYPE_NONE, false, false, false},
      {"index 0 with the tag", RUX_HANDLE_TAG, RUX_HANDLETYPE_NONE, false, false, false},
      {"index at the capacity", RUX_HANDLE_TAG | capacity, RUX_HANDLETYPE_NONE, false, false, false},
      {"index past the capacity", RUX_HANDLE_TAG | 0xFFFFF, RUX_HANDLETYPE_NONE, false, false, false},
      {"closed, plain", closed, RUX_HANDLETYPE_JOB, false, false, false},
      {"closed, zombie flag", closed, RUX_HANDLETYPE_JOB | (int32_t)RUX_HANDLE_ZOMBIE_OK, false, true,
       false},
      {"closed, type 1", closed, RUX_HANDLETYPE_NONE_OR_ZOMBIE, false, true, false},
      {"type mismatch", live, RUX_HANDLETYPE_JOB, false, false, false},
      {"no type data", noData, RUX_HANDLETYPE_SNAPSHOT, true, false, false},
      {"no type data, not asked", noData, RUX_HANDLETYPE_SNAPSHOT, false, true, false},
   };
   for (int verbosity : {0, 1}) {
      RuxClient_SetVerbosity(verbosity);
      for (const Case &c : cases) {
         LogCapture log;
         void *out = nullptr;
         RuxHandleRecord *r = RuxHandle_Lookup(c.handle, c.expected, c.askData ? &out : nullptr);
         EXPECT_EQ(r != nullptr, c.found) << c.what;
         if (c.found) {
            EXPECT_EQ(r->handle, c.handle) << c.what;
         }
         bool refusedQuietly = !c.found && !c.logged && !(c.askData && c.handle == noData);
         EXPECT_EQ(!log.Text().empty(), c.logged || (verbosity != 0 && refusedQuietly))
            << c.what << " at verbosity " << verbosity << ": " << log.Text();
         if (c.askData && c.found) {
            EXPECT_EQ(out, &data);
         }
      }
   }
   EXPECT_TRUE(RuxHandle_IsClosed(closed));
   EXPECT_TRUE(RuxHandle_IsClosed(freed));
   EXPECT_FALSE(RuxHandle_IsClosed(live));
   /* The API's validity check: open handles only. */
   EXPECT_TRUE(Rux_IsHandleValid(live));
   EXPECT_TRUE(Rux_IsHandleValid(reused));
   EXPECT_FALSE(Rux_IsHandleValid(closed));
   EXPECT_FALSE(Rux_IsHandleValid(freed));
   EXPECT_FALSE(Rux_IsHandleValid(RUX_INVALID_HANDLE));
   EXPECT_FALSE(Rux_IsHandleValid(RUX_HANDLE_TAG | 0xFFFFF));
}

TEST_F(RuxHandleTest, TheLastReleaseWaitsForTheThreadInsideTheLock)
{
   RuxHandle h = Make(RUX_HANDLETYPE_JOB);
   RuxHandleRecord *r = RuxHandle_Lookup(h, RUX_HANDLETYPE_JOB, nullptr);
   ASSERT_NE(r, nullptr);
   std::promise<void> locked, released;
   std::thread holder([&] {
      RuxHandle_Lock(r);
      locked.set_value();
      released.get_future().wait();
      RuxHandle_Unlock(r);   /* the last one out queues the record */
   });
   locked.get_future().wait();
   Rux_ReleaseHandle(h);
   EXPECT_EQ(r->flags & RUX_HANDLEFLAG_DESTROY_QUEUED, 0u);
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandle_Lookup(h, RUX_HANDLETYPE_JOB, nullptr), r) << "still alive";
   EXPECT_EQ(RuxHandleTable_LiveCount(), 1u);
   released.set_value();
   holder.join();
   EXPECT_NE(r->flags & RUX_HANDLEFLAG_DESTROY_QUEUED, 0u);
   EXPECT_EQ(RuxHandleTable_LiveCount(), 1u) << "destroyed only by the dispatcher's pass";
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
   EXPECT_EQ(RuxHandle_Lookup(h, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr), nullptr);
}

TEST_F(RuxHandleTest, ReferencesAndSharedLocks)
{
   RuxHandle root = Make(RUX_HANDLETYPE_VM);
   RuxHandleRecord *rootRecord = RuxHandle_Lookup(root, RUX_HANDLETYPE_VM, nullptr);
   RuxHandle parent = 0;
   RuxHandleRecord *child = RuxHandle_Alloc(RUX_HANDLETYPE_DEVICE, nullptr, rootRecord, &parent);
   ASSERT_NE(child, nullptr);
   EXPECT_EQ(parent, root);
   EXPECT_EQ(child->lockBlock, rootRecord->lockBlock);
   EXPECT_EQ(child->lockBlock->users.load(), 2);
   EXPECT_EQ(child->flags & RUX_HANDLEFLAG_ROOT, 0u);
   EXPECT_NE(rootRecord->flags & RUX_HANDLEFLAG_ROOT, 0u);

   Rux_AddRefHandle(root);
   EXPECT_EQ(rootRecord->refCount.load(), 2);
   Rux_ReleaseHandle(root);
   Rux_ReleaseHandle(root);
   RuxHandle_DestroyPending();
   /* The child keeps the shared block. */
   EXPECT_EQ(child->lockBlock->users.load(), 1);
   RuxHandle_Lock(child);
   RuxHandle_Unlock(child);
   {
      LogCapture log;
      Rux_ReleaseHandle(root);   /* one release too many */
      EXPECT_TRUE(log.Has("release of invalid handle")) << log.Text();
   }
   Rux_ReleaseHandle(child->handle);
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
}

TEST_F(RuxHandleTest, ReleasesUnderAClosedHostDoNothing)
{
   static int32_t hostData[4] = {1};
   RuxHandle host = Make(RUX_HANDLETYPE_HOST, hostData);
   RuxHandle vm = Make(RUX_HANDLETYPE_VM);
   RuxHandleRecord *vmRecord = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   vmRecord->ownerHost = host;
   Rux_AddRefHandle(host);   /* the VM's reference on its host */
   RuxHandle_Close(host);
   Rux_ReleaseHandle(vm);
   EXPECT_EQ(vmRecord->refCount.load(), 1);
   EXPECT_EQ(vmRecord->flags & RUX_HANDLEFLAG_DESTROY_QUEUED, 0u);
}

TEST_F(RuxHandleTest, OpenVMFromPathFindsLiveRecordsByVmdbAndConfigPath)
{
   TempRoot root;
   std::string config = root.path("vm.qor");
   ASSERT_TRUE(TestSupport_WriteFile(config, "x = \"1\"\n"));
   static int32_t hostData[4] = {1};
   RuxHandle host = Make(RUX_HANDLETYPE_HOST, hostData);
   RuxHandle vm = Make(RUX_HANDLETYPE_VM);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   r->vmdbPath = strdup("/vm/#a/");
   r->configPath = strdup(config.c_str());
   r->ownerHost = host;
   Rux_AddRefHandle(host);

   struct Case {
      const char *what;
      RuxHandle host;
      std::string path;
      int kind;
      bool found;
   };
   const Case cases[] = {
      {"VMDB path", 0, "/vm/#a/", RUX_PATHKIND_VMDB, true},
      {"VMDB path of the host", host, "/vm/#a/", RUX_PATHKIND_VMDB, true},
      {"another VMDB path", 0, "/vm/#b/", RUX_PATHKIND_VMDB, false},
      {"configuration path", 0, config, RUX_PATHKIND_CONFIG, true},
      {"the same file by another name", 0, root.path(".") + "/vm.qor", RUX_PATHKIND_CONFIG, true},
      {"another file", 0, root.path("other.qor"), RUX_PATHKIND_CONFIG, false},
      {"not a host", vm, "/vm/#a/", RUX_PATHKIND_VMDB, false},
      {"invalid UTF-8", 0, "/vm/\xff", RUX_PATHKIND_VMDB, false},
   };
   for (const Case &c : cases) {
      RuxHandle out = 0;
      int32_t before = r->refCount;
      EXPECT_EQ(RuxClient_OpenVMFromPath(c.host, c.path.c_str(), c.kind, RUX_HANDLETYPE_VM, &out),
                c.found)
         << c.what;
      if (c.found) {
         EXPECT_EQ(out, vm) << c.what;
         EXPECT_EQ(r->refCount.load(), before + 1) << c.what;
         Rux_ReleaseHandle(out);
      }
   }
   EXPECT_FALSE(RuxClient_OpenVMFromPath(0, nullptr, RUX_PATHKIND_VMDB, RUX_HANDLETYPE_VM, nullptr));
   RuxHandle_Close(vm);
   RuxHandle out = 0;
   EXPECT_FALSE(RuxClient_OpenVMFromPath(0, "/vm/#a/", RUX_PATHKIND_VMDB, RUX_HANDLETYPE_VM, &out));
}

TEST_F(RuxHandleTest, LoadConfigReadsTheConfigurationIntoTheRecord)
{
   TempRoot root;
   std::string config = root.path("vm.qor");
   ASSERT_TRUE(TestSupport_WriteFile(config, "displayName = \"one\"\nmemsize = \"256\"\n"));
   RuxHandle vm = Make(RUX_HANDLETYPE_VM);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   EXPECT_EQ(RuxHandle_LoadConfig(r), RUX_E_FAIL) << "no configuration path";
   r->configPath = strdup(root.path("missing.qor").c_str());
   EXPECT_EQ(RuxHandle_LoadConfig(r), RUX_E_FAIL);
   EXPECT_EQ(r->configDict, nullptr) << "a first load that fails keeps no dictionary";
   free(r->configPath);
   r->configPath = strdup(config.c_str());
   ASSERT_EQ(RuxHandle_LoadConfig(r), RUX_OK);
   EXPECT_NE(r->flags & RUX_HANDLEFLAG_CONFIG_OWNED, 0u);
   EXPECT_EQ(Dictionary_GetCount(r->configDict), 2);
   ASSERT_TRUE(TestSupport_WriteFile(config, "displayName = \"two\"\n"));
   ASSERT_EQ(RuxHandle_LoadConfig(r), RUX_OK);
   EXPECT_EQ(Dictionary_GetCount(r->configDict), 1) << "loaded afresh";
   free(r->configPath);
   r->configPath = strdup(root.path("missing.qor").c_str());
   EXPECT_EQ(RuxHandle_LoadConfig(r), RUX_E_FAIL);
}

bool
HasVmdbPath(RuxHandleRecord *record, void *arg)
{
   return record->vmdbPath != nullptr && strcmp(record->vmdbPath, (const char *)arg) == 0;
}

TEST_F(RuxHandleTest, FindFirstAddsAReference)
{
   RuxHandle a = Make(RUX_HANDLETYPE_VM);
   RuxHandle b = Make(RUX_HANDLETYPE_VM);
   RuxHandle_Lookup(a, RUX_HANDLETYPE_VM, nullptr)->vmdbPath = strdup("/a/");
   RuxHandleRecord *rb = RuxHandle_Lookup(b, RUX_HANDLETYPE_VM, nullptr);
   rb->vmdbPath = strdup("/b/");
   RuxHandleRecord *out = nullptr;
   EXPECT_TRUE(RuxHandle_FindFirst(RUX_HANDLETYPE_VM, HasVmdbPath, (void *)"/b/", &out));
   EXPECT_EQ(out, rb);
   EXPECT_EQ(rb->refCount.load(), 2);
   EXPECT_FALSE(RuxHandle_FindFirst(RUX_HANDLETYPE_JOB, HasVmdbPath, (void *)"/b/", &out));
   EXPECT_EQ(out, nullptr);
}

TEST_F(RuxHandleTest, SignalsAreAutoReset)
{
   RuxSignal s;
   ASSERT_TRUE(RuxSignal_Init(&s));
   EXPECT_FALSE(RuxSignal_IsSet(&s));
   RuxSignal_Set(&s);
   EXPECT_TRUE(RuxSignal_IsSet(&s));
   EXPECT_FALSE(RuxSignal_IsSet(&s)) << "the answer consumed it";
   RuxSignal_Set(&s);
   RuxSignal_Wait(&s);
   EXPECT_FALSE(RuxSignal_IsSet(&s));
   RuxSignal_Destroy(&s);
}

void
WaitForStop(RuxThread *thread)
{
   RuxSignal *started = (RuxSignal *)thread->clientData;
   EXPECT_TRUE(RuxThread_IsCurrent(thread));
   RuxSignal_Set(started);
   while (!thread->stop) {
      std::this_thread::yield();
   }
}

TEST_F(RuxHandleTest, WorkerThreadsStopWhenAsked)
{
   RuxSignal started;
   ASSERT_TRUE(RuxSignal_Init(&started));
   RuxThread *t = RuxThread_Start(WaitForStop, &started);
   ASSERT_NE(t, nullptr);
   RuxSignal_Wait(&started);
   EXPECT_FALSE(RuxThread_IsCurrent(t));
   RuxThread_Stop(t);
   RuxSignal_Destroy(&started);
}

/*
 * Eight threads share handles (look up, lock, reference, release) and
 * make and drop their own while a ninth runs the dispatcher's pass.
 */
TEST_F(RuxHandleTest, ConcurrentUseReturnsEveryRecord)
{
   const int kShared = 16;
   std::vector<RuxHandle> shared;
   for (int i = 0; i < kShared; i++) {
      shared.push_back(Make(RUX_HANDLETYPE_JOB));
   }
   std::atomic<bool> stop{false};
   std::thread dispatcher([&] {
      while (!stop) {
         RuxHandle_DestroyPending();
         std::this_thread::yield();
      }
   });
   std::vector<std::thread> workers;
   for (int w = 0; w < 8; w++) {
      workers.emplace_back([&, w] {
         for (int i = 0; i < 400; i++) {
            RuxHandle mine = 0;
            ASSERT_EQ(RuxPropertyList_Create(&mine), RUX_OK);
            RuxHandle s = shared[(w * 7 + i) % kShared];
            Rux_AddRefHandle(s);
            RuxHandleRecord *r = RuxHandle_Lookup(s, RUX_HANDLETYPE_JOB, nullptr);
            ASSERT_NE(r, nullptr);
            RuxHandle_Lock(r);
            RuxPropList_SetInt(&r->properties, w, i);   /* guarded by the shared lock */
            RuxHandleRecord *child = RuxHandle_Alloc(RUX_HANDLETYPE_DEVICE, nullptr, r, nullptr);
            RuxHandle_Unlock(r);
            ASSERT_NE(child, nullptr);
            Rux_ReleaseHandle(child->handle);
            Rux_ReleaseHandle(s);
            Rux_ReleaseHandle(mine);
         }
      });
   }
   for (std::thread &t : workers) {
      t.join();
   }
   for (RuxHandle s : shared) {
      Rux_ReleaseHandle(s);
   }
   stop = true;
   dispatcher.join();
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
}

}  // namespace
