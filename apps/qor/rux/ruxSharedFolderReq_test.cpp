/*
 * ruxSharedFolderReq_test.cpp --
 *
 *    Shared folder requests through the real dispatcher against the
 *    store double (folders per VM root path, changes finished by the
 *    test) and a small VMDB tree holding the sharing values: without a
 *    store, the refusals, changes answered when the store has finished,
 *    and the folder refresh sent to the guest's system agent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxFolderStore.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/testHelpers/folderStoreDouble.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

const char kRoot[] = "/vm/";

/* The body of opcodes 43 and 45: options, the name's length, the name, the host path. */
std::vector<uint8_t>
SetBody(uint8_t options, const std::string &name, const std::string &hostPath)
{
   std::vector<uint8_t> body = Words({options, (uint32_t)name.size(), 0});
   body.insert(body.end(), name.begin(), name.end());
   body.push_back(0);
   body.insert(body.end(), hostPath.begin(), hostPath.end());
   body.push_back(0);
   return body;
}

std::vector<uint8_t>
RemoveBody(const std::string &name)
{
   std::vector<uint8_t> body = Words({0, 0, 0, 0});
   body.insert(body.end(), name.begin(), name.end());
   body.push_back(0);
   return body;
}

std::vector<uint8_t>
EnableBody(uint8_t enable, uint8_t option)
{
   return {enable, option, 0, 0};
}

class RuxSharedFolderTest : public RuxAgentFixture {
protected:
   void SetUp() override
   {
      RuxAgentFixture::SetUp();
      gFolders = FolderStoreState();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      VmdbSchemaNode dir = {};
      dir.flags = 7;
      VmdbSchemaNode flag = dir;
      flag.type = VMDB_TYPE_BOOLEAN;
      flag.defaultValue = "0";
      for (const char *d : {"/vm/", "/vm/qor/", "/vm/qor/cfgState/", "/vm/qor/cfgState/val/"}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, d, &dir), 0) << d;
      }
      for (const char *b : {RUX_SHAREDFOLDERS_DISABLED_PATH, RUX_SHAREDFOLDERS_ENABLED_PATH}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, (std::string(kRoot) + b + "/").c_str(), &flag), 0);
      }
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &writer_), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(writer_, kRoot), 0);
      RuxServer_SetVmdbCtx(ctx_, kRoot);
   }
   void TearDown() override
   {
      RuxFolderStore_Set(nullptr);
      RuxServer_SetVmdbCtx(nullptr, nullptr);
      Vmdb_FreeCtx(writer_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
      RuxAgentFixture::TearDown();
   }
   bool GetBool(const char *path)
   {
      bool value = false;
      EXPECT_EQ(Vmdb_GetBool(writer_, path, &value), 0);
      return value;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   VmdbCtx *writer_ = nullptr;
};

TEST_F(RuxSharedFolderTest, WithoutAStoreTheCountIsZeroAndTheRestUnsupported)
{
   Send(Request(41, 1));
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0u);
   const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
      {42, Words({0, 0})},
      {43, SetBody(0, "docs", "/home/docs")},
      {44, RemoveBody("docs")},
      {45, SetBody(0, "docs", "/home/docs")},
      {100, EnableBody(1, 0)},
   };
   uint32_t cookie = 1;
   for (const auto &c : cases) {
      Send(Request(c.first, ++cookie, c.second));
      EXPECT_EQ(Error(conn_->Read()), RUX_E_NOT_SUPPORTED) << c.first;
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxSharedFolderTest, RefusalsByWhatTheStoreHolds)
{
   RuxFolderStore_Set(&kFolderStoreDouble);
   gFolders.folders[kRoot].push_back(MakeFolder("docs", "/home/docs", 3));
   gFolders.folders["/other/"].push_back(MakeFolder("music", "/home/music", 3));
   const struct {
      uint32_t opcode;
      std::vector<uint8_t> body;
      uint32_t error;
   } cases[] = {
      {45, SetBody(0, "docs", "/elsewhere"), RUX_E_ALREADY_EXISTS},
      {43, SetBody(0, "music", "/elsewhere"), RUX_E_NOT_FOUND},   /* another machine's */
      {44, RemoveBody("music"), RUX_E_FILE_NOT_FOUND},
      {43, {}, RUX_E_INVALID_ARG},
      {100, {}, RUX_E_INVALID_ARG},
      {45, Words({0, 300, 0}), RUX_E_INVALID_MESSAGE_BODY},
      {44, Words({0, 0}), RUX_E_INVALID_MESSAGE_BODY},
      {42, Words({0, 5}), RUX_E_INVALID_ARG},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      Send(Request(c.opcode, ++cookie, c.body));
      EXPECT_EQ(Error(conn_->Read()), c.error) << cookie;
   }
   EXPECT_TRUE(gFolders.changes.empty());
}

TEST_F(RuxSharedFolderTest, AnAddWhileSharingIsOffIsAnsweredWhenTheStoreHasFinished)
{
   RuxFolderStore_Set(&kFolderStoreDouble);
   GuestDouble &agent = Agent();
   Send(Request(45, 7, SetBody(RUX_SHAREDFOLDER_WRITE_ACCESS, "docs", "/home/docs")));
   EXPECT_TRUE(conn_->Quiet());
   FolderFinishAll();
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_EQ(Cookie(reply), 7u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(NextRequest(agent), "");

   Send(Request(41, 8));
   EXPECT_EQ(RuxServerMsg_GetU32(conn_->Read().data(), 51), 1u);
   Send(Request(42, 9, Words({0, 0})));
   reply = conn_->Read();
   std::string host = "/home/docs";
   std::string name = "docs";
   ASSERT_EQ(reply.size(), 65u + host.size() + name.size());
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), host.size());
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), name.size());
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 59), 7u);   /* enabled, read, write */
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data() + 63)), host);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data() + 64 + host.size())), name);

   Send(Request(44, 10, RemoveBody("docs")));
   EXPECT_TRUE(conn_->Quiet());
   FolderFinishAll();
   EXPECT_EQ(Error(conn_->Read()), 0u);
   EXPECT_TRUE(gFolders.folders[kRoot].empty());
}

TEST_F(RuxSharedFolderTest, AnAddWhileSharingIsOnRefreshesTheGuestFirst)
{
   RuxFolderStore_Set(&kFolderStoreDouble);
   ASSERT_EQ(Vmdb_SetBool(writer_, RUX_SHAREDFOLDERS_ENABLED_PATH, true), 0);
   GuestDouble &agent = Agent();
   Send(Request(45, 3, SetBody(0, "docs", "/home/docs")));
   FolderFinishAll();
   EXPECT_EQ(NextRequest(agent), WithNul(RUX_AGENT_CMD_FOLDER_REFRESH " 3"));
   EXPECT_TRUE(conn_->Quiet());
   Answer(agent, "0 0");
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_EQ(Cookie(reply), 3u);
   EXPECT_EQ(Error(reply), 0u);
}

TEST_F(RuxSharedFolderTest, EnablingStoresTheStateUnlessRunTimeOnlyAndRefreshesTheGuest)
{
   RuxFolderStore_Set(&kFolderStoreDouble);
   ASSERT_EQ(Vmdb_SetBool(writer_, RUX_SHAREDFOLDERS_DISABLED_PATH, true), 0);
   GuestDouble &agent = Agent();
   Send(Request(100, 1, EnableBody(1, RUX_SHAREDFOLDER_RUNTIME_ONLY)));
   EXPECT_EQ(NextRequest(agent), WithNul(RUX_AGENT_CMD_FOLDER_REFRESH " 3"));
   EXPECT_TRUE(GetBool(RUX_SHAREDFOLDERS_DISABLED_PATH));   /* unchanged */
   EXPECT_TRUE(gFolders.sharing[kRoot]);
   Answer(agent, "0 0");
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_EQ(Error(reply), 0u);

   Send(Request(100, 2, EnableBody(1, 0)));
   EXPECT_FALSE(GetBool(RUX_SHAREDFOLDERS_DISABLED_PATH));
   ASSERT_FALSE(NextRequest(agent).empty());
   Answer(agent, "0 0");
   EXPECT_EQ(Error(conn_->Read()), 0u);

   Send(Request(100, 3, EnableBody(0, 0)));   /* off: answered at once */
   reply = conn_->Read();
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_TRUE(GetBool(RUX_SHAREDFOLDERS_DISABLED_PATH));
   EXPECT_FALSE(gFolders.sharing[kRoot]);
   EXPECT_EQ(NextRequest(agent), "");

   gFolders.refuseSharing = true;
   Send(Request(100, 4, EnableBody(1, 0)));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_FAIL);
}

TEST_F(RuxSharedFolderTest, EnablingWithoutTheVmdbTreeFails)
{
   RuxFolderStore_Set(&kFolderStoreDouble);
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   Send(Request(100, 1, EnableBody(1, 0)));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_VMDB);
}

}  // namespace
