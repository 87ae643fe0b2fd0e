/*
 * sharedFolderStore_test.cpp --
 *
 *    The VM process's shared-folder store on the process's real database
 *    with the configuration request handler registered: an add, a change
 *    and a removal each made as a configuration request whose completion
 *    runs once when the handler has answered it, what the folder table and
 *    the configuration then hold, the sharing switch, and handles the
 *    store did not open.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxFolderStore.h"
#include "qor/tools/sharedFolderStore.h"
#include "qor/tools/sharedFolders.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> gDone;

void
RecordDone(void *, void *data, int status)
{
   gDone.push_back(status * 1000 + (int)(intptr_t)data);
}

class SharedFolderStoreTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
      gDone.clear();
      ASSERT_EQ(0, VmdbReq_PublishCfgState());
      ASSERT_TRUE(VmdbReq_RegisterRequestCallbacks());
      ASSERT_TRUE(SharedFolders_Init(nullptr));
      ASSERT_TRUE(SharedFolderStore_Install());
      store_ = RuxFolderStore_Get();
      ASSERT_NE(store_, nullptr);
      root_ = VmVmdb_GetVmRoot();
   }
   void TearDown() override
   {
      SharedFolderStore_Uninstall();
      SharedFolders_Exit();
      VmdbReq_UnregisterRequestCallbacks();
      ToolsFixture::TearDown();
   }
   /* Polls until the completions reach count (a bounded number of passes). */
   static void ServeUntil(size_t count)
   {
      for (int i = 0; i < 200 && gDone.size() < count; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      for (int i = 0; i < 5; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   /* Opens a change with its completion (tag as its data) registered. */
   RuxFolderChange Open(int tag)
   {
      RuxFolderChange change{};
      EXPECT_EQ(store_->openChange(root_.c_str(), &change), 0);
      EXPECT_EQ(store_->registerDone(&change, RecordDone, (void *)(intptr_t)tag), 0);
      return change;
   }
   RuxError Set(int tag, const char *name, const char *hostPath, bool writable,
                RuxFolderChange *out = nullptr)
   {
      bool exists = false;
      RuxFolderRecord existing{};
      EXPECT_EQ(store_->lookup(root_.c_str(), name, &exists, &existing), 0);
      RuxFolderChange change = Open(tag);
      if (out != nullptr) {
         *out = change;
      }
      return store_->submitSet(&change, &existing, hostPath, name, exists, writable);
   }
   uint32_t Count()
   {
      uint32_t n = 99;
      EXPECT_EQ(store_->count(root_.c_str(), &n), 0);
      return n;
   }
   static bool Shared(const char *name)
   {
      return SharedFolders_Find(name, strlen(name)) != nullptr;
   }

   const RuxFolderStoreOps *store_ = nullptr;
   std::string root_;
};

TEST_F(SharedFolderStoreTest, AddChangeAndRemoveEndThroughTheirRequests)
{
   EXPECT_EQ(Count(), 0u);
   RuxFolderChange change{};
   ASSERT_EQ(Set(1, "docs", "/srv/docs", true, &change), 0);
   RuxError error = -1;
   bool finished = true;
   ASSERT_EQ(store_->outcome(&change, &error, &finished), 0);
   EXPECT_FALSE(finished);   /* the handler has not answered yet */
   ServeUntil(1);
   ASSERT_EQ(gDone, std::vector<int>({1}));
   ASSERT_EQ(store_->outcome(&change, &error, &finished), 0);
   EXPECT_TRUE(finished);
   EXPECT_EQ(error, 0);

   ASSERT_EQ(Count(), 1u);
   RuxFolderRecord f{};
   ASSERT_EQ(store_->getAt(root_.c_str(), 0, &f), 0);
   EXPECT_STREQ(f.name, "docs");
   EXPECT_STREQ(f.hostPath, "/srv/docs");
   EXPECT_EQ(f.flags, (uint32_t)(RUX_SHAREDFOLDER_ENABLED | RUX_SHAREDFOLDER_READ_ACCESS |
                                 RUX_SHAREDFOLDER_WRITE_ACCESS));
   EXPECT_TRUE(Shared("docs"));
   EXPECT_EQ(store_->getAt(root_.c_str(), 1, &f), RUX_E_NOT_FOUND);
   char *configured = Config_GetString(nullptr, "sharedFolder0.guestName");
   EXPECT_STREQ(configured, "docs");   /* the request was committed into the configuration */
   free(configured);

   /* A change rewrites the folder's own entry: still one folder, read-only now. */
   ASSERT_EQ(Set(2, "docs", "/srv/other", false), 0);
   ServeUntil(2);
   ASSERT_EQ(gDone, std::vector<int>({1, 2}));
   ASSERT_EQ(Count(), 1u);
   ASSERT_EQ(store_->getAt(root_.c_str(), 0, &f), 0);
   EXPECT_STREQ(f.hostPath, "/srv/other");
   EXPECT_EQ(f.flags, (uint32_t)(RUX_SHAREDFOLDER_ENABLED | RUX_SHAREDFOLDER_READ_ACCESS));
   const SharedFolder *shared = SharedFolders_Find("docs", 4);
   ASSERT_NE(shared, nullptr);
   EXPECT_EQ(shared->hostPath, "/srv/other");
   EXPECT_FALSE(shared->writeAllowed);

   /* A second folder, then the first removed: the second moves down. */
   ASSERT_EQ(Set(3, "music", "/srv/music", true), 0);
   ServeUntil(3);
   ASSERT_EQ(Count(), 2u);
   bool exists = false;
   ASSERT_EQ(store_->lookup(root_.c_str(), "docs", &exists, &f), 0);
   ASSERT_TRUE(exists);
   RuxFolderChange removal = Open(4);
   ASSERT_EQ(store_->submitRemove(&removal, &f), 0);
   ServeUntil(4);
   ASSERT_EQ(gDone, std::vector<int>({1, 2, 3, 4}));
   ASSERT_EQ(Count(), 1u);
   ASSERT_EQ(store_->getAt(root_.c_str(), 0, &f), 0);
   EXPECT_STREQ(f.name, "music");
   EXPECT_FALSE(Shared("docs"));
   EXPECT_TRUE(Shared("music"));
   ASSERT_EQ(store_->lookup(root_.c_str(), "docs", &exists, &f), 0);
   EXPECT_FALSE(exists);
}

TEST_F(SharedFolderStoreTest, SharingOffEmptiesTheTableButKeepsTheFolders)
{
   ASSERT_EQ(Set(1, "docs", "/srv/docs", true), 0);
   ServeUntil(1);
   ASSERT_TRUE(Shared("docs"));
   ASSERT_TRUE(store_->setSharing(root_.c_str(), false));
   EXPECT_FALSE(Shared("docs"));
   EXPECT_EQ(Count(), 1u);
   EXPECT_EQ(Get(RUX_SHAREDFOLDERS_ENABLED_PATH), "0");
   ASSERT_TRUE(store_->setSharing(root_.c_str(), true));
   EXPECT_TRUE(Shared("docs"));
   EXPECT_EQ(Get(RUX_SHAREDFOLDERS_ENABLED_PATH), "1");
}

TEST_F(SharedFolderStoreTest, HandlesItDidNotOpenAreRefused)
{
   RuxError error = 0;
   bool finished = false;
   RuxFolderChange unknown{12345, 0};
   RuxFolderRecord folder{};
   EXPECT_NE(store_->outcome(&unknown, &error, &finished), 0);
   EXPECT_NE(store_->registerDone(&unknown, RecordDone, nullptr), 0);
   EXPECT_NE(store_->submitRemove(&unknown, &folder), 0);
   EXPECT_NE(store_->submitSet(&unknown, &folder, "/srv", "docs", false, true), 0);
   /* A change submitted once is not submitted again. */
   RuxFolderChange change{};
   ASSERT_EQ(Set(1, "docs", "/srv/docs", true, &change), 0);
   EXPECT_NE(store_->submitSet(&change, &folder, "/srv/docs", "docs", false, true), 0);
   ServeUntil(1);
   EXPECT_EQ(gDone, std::vector<int>({1}));
}

}  // namespace
