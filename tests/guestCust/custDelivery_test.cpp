/*
 * custDelivery_test.cpp --
 *
 *    The customization package's delivery against the guest's file server
 *    (tests/guestFileServer, a second process serving the guest's
 *    files from a directory of the test) behind a guest double that is the tools' system agent: the
 *    package named in the policy state arrives in the guest byte for byte,
 *    the run request follows, the guest's reports through command 55 are
 *    published into the policy state, and the package, its value and its
 *    setting are gone afterwards. The failures publish their state and
 *    error and leave command 55 unregistered.
 */
#include "qor/tools/custDelivery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "policy/imgCust.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/tools/fileServerLink.h"
#include "qor/tools/toolsConst.h"
#include "testsupport/guestDouble.h"

namespace {

class CustDeliveryTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      GuestRpcFixture::SetUp();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(PolicyTest_DeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Policy_CreateStateWithFile(ctx_, POLICY_TEST_BASE, root_.path("vm.pqpl").c_str(),
                                           nullptr, &state_),
                0);
      CustStatus_SetPolicyState(state_);
      guest_ = root_.path("guest");
      ASSERT_EQ(mkdir(guest_.c_str(), 0755), 0);
      package_ = root_.path("custom package.pqem");
   }
   void TearDown() override
   {
      Cust_Exit();
      CustStatus_SetPolicyState(nullptr);
      server_.reset();
      agent_.reset();
      Policy_DestroyState(state_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
      GuestRpcFixture::TearDown();
   }

   /* The package value of the policy state. */
   void Name(const std::string &path)
   {
      ASSERT_TRUE(PolicyImcSetDynamicValue(state_, CUST_VALUE_PACKAGE, path.c_str(), nullptr));
      Config_SetString(path.c_str(), "%s", CUST_SETTING_PACKAGE);
   }
   std::string Package()
   {
      char *path = nullptr;
      EXPECT_TRUE(PolicyImcFindDynamicValue(state_, CUST_VALUE_PACKAGE, &path));
      std::string out = path != nullptr ? path : "<none>";
      free(path);
      return out;
   }

   /* A customization step of the policy state: "status|description", "<none>" when absent. */
   std::string Step(const char *name)
   {
      char element[VMDB_PATH_SIZE];
      std::string pattern = std::string(POLICY_TEST_BASE) + "metadata/imgCustData/imgCustState/#";
      VmdbError rc = Vmdb_GetNextSibling(ctx_, pattern.c_str(), element);
      while (rc == 0) {
         std::string e = element;
         if (e.back() != '/') {
            e += '/';
         }
         char value[300] = "";
         if (Vmdb_Get(ctx_, (e + "name").c_str(), value, sizeof value) >= 0 &&
             std::string(value) == name) {
            int32_t status = -1;
            EXPECT_GE(Vmdb_GetInt(ctx_, (e + "status").c_str(), &status), 0);
            EXPECT_GE(Vmdb_Get(ctx_, (e + "description").c_str(), value, sizeof value), 0);
            return std::to_string(status) + "|" + value;
         }
         rc = Vmdb_GetNextSibling(ctx_, element, element);
      }
      return "<none>";
   }
   /* The published progress: "state,error|text". */
   std::string Progress()
   {
      std::string state = Step(CUST_STEP_STATE);
      std::string error = Step(CUST_STEP_ERROR);
      if (state == "<none>" || error == "<none>") {
         return "<none>";
      }
      EXPECT_EQ(state.substr(state.find('|')), error.substr(error.find('|')));
      return state.substr(0, state.find('|')) + "," + error;
   }

   /* The tools' system agent connects; the command it is given first. */
   std::string ConnectAgent()
   {
      agent_ = std::make_unique<GuestDouble>(GUESTRPC_PROTO_TCLO);
      EXPECT_EQ(agent_->Ask(""), GUESTRPC_TCLO_RESET);
      EXPECT_TRUE(agent_->Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + TOOLS_LISTENER_SYSTEM));
      std::string command;
      if (!agent_->Take(&command)) {
         agent_->Send("");
         if (!agent_->Take(&command)) {
            return "(none)";
         }
      }
      return command;
   }

   /* The next command the connected agent is given. */
   std::string NextCommand()
   {
      std::string command;
      agent_->Send("");
      return agent_->Take(&command) ? command : "(none)";
   }

   /* A guest request on a channel of its own: its answer. */
   std::string Report(const std::string &argument)
   {
      GuestDouble rpci(GUESTRPC_PROTO_RPCI);
      return rpci.Ask(std::string(CUST_CMD_WORD) + argument);
   }

   std::string SettingValue()
   {
      char *value = Config_GetStringOrNull(nullptr, "%s", CUST_SETTING_PACKAGE);
      std::string out = value != nullptr ? value : "<unset>";
      free(value);
      return out;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   PolicyState *state_ = nullptr;
   std::string guest_;
   std::string package_;
   std::unique_ptr<GuestDouble> agent_;
   std::unique_ptr<FileServerLink> server_;
};

TEST_F(CustDeliveryTest, ThePackageArrivesRunsAndTheGuestsReportsArePublished)
{
   std::string bytes;
   for (int i = 0; i < 70000; i++) {
      bytes += (char)(i * 31 + i / 251);
   }
   ASSERT_TRUE(TestSupport_WriteFile(package_, bytes));
   Name(package_);
   ASSERT_TRUE(Cust_Init());
   EXPECT_EQ(Progress(), "1,0|");
   Cust_WatchTools();

   /* The tools answer with their directory; the copy goes to the file server. */
   ASSERT_EQ(ConnectAgent(), CUST_REQUEST_DIR);
   server_ = std::make_unique<FileServerLink>(guest_);
   ASSERT_TRUE(server_->Started());
   ASSERT_EQ(mkdir((guest_ + "/incoming").c_str(), 0755), 0);
   ASSERT_TRUE(agent_->Send(std::string(GUESTRPC_TCLO_SUCCESS) + "/incoming"));
   server_->Pump(*agent_);
   std::string arrived = TestSupport_ReadFile(guest_ + "/incoming/custom package.pqem");
   EXPECT_EQ(arrived.size(), bytes.size());
   EXPECT_TRUE(arrived == bytes);
   ASSERT_EQ(server_->commands.size(), 1u);
   EXPECT_EQ(server_->commands[0],
             std::string(CUST_REQUEST_RUN) + "/incoming/custom package.pqem");
   EXPECT_EQ(Progress(), "3,0|");

   /* The package, its value and its setting are gone. */
   EXPECT_NE(access(package_.c_str(), F_OK), 0);
   EXPECT_EQ(Package(), "");
   EXPECT_EQ(SettingValue(), "");

   /* The guest's reports, with the answers of command 55. */
   const struct {
      const char *argument;
      const char *answer;
      const char *progress;
   } reports[] = {
      {" 4 0 mini-setup has begun", "1 ", "4,0|mini-setup has begun"},
      {" 5", "1 ", "5,0|"},
      {" 6 7", "1 ", "6,7|"},
      {" x", "0 " CUST_REPLY_BAD_STATE, "6,7|"},
      {"", "0 " CUST_REPLY_BAD_STATE, "6,7|"},
      {" 7 y text", "0 " CUST_REPLY_BAD_ERROR, "6,7|"},
   };
   for (const auto &r : reports) {
      SCOPED_TRACE(r.argument);
      EXPECT_EQ(Report(r.argument), r.answer);
      EXPECT_EQ(Progress(), r.progress);
   }
   /* A text past 254 bytes is cut there ... */
   EXPECT_EQ(Report(" 8 0 " + std::string(300, 't')), "1 ");
   EXPECT_EQ(Progress(), "8,0|" + std::string(CUST_TEXT_MAX, 't'));
   /* ... at a character's start: a two-byte character across the limit goes whole. */
   EXPECT_EQ(Report(" 9 0 " + std::string(CUST_TEXT_MAX - 1, 'u') + "\xC3\xA9"), "1 ");
   EXPECT_EQ(Progress(), "9,0|" + std::string(CUST_TEXT_MAX - 1, 'u'));
}

TEST_F(CustDeliveryTest, FailuresArePublishedAndTheGuestsCommandGoes)
{
   /* No package: idle, nothing asked of the guest. */
   ASSERT_TRUE(Cust_Init());
   Cust_WatchTools();
   EXPECT_EQ(Progress(), "0,0|");
   EXPECT_EQ(ConnectAgent(), "(none)");
   EXPECT_NE(Report(" 1").substr(0, 2), "1 ");

   /* A package that does not exist: idle with error 2, its value and setting cleared. */
   Name(root_.path("missing.pqem"));
   ASSERT_TRUE(Cust_Init());
   Cust_WatchTools();
   EXPECT_EQ(Progress(),
             "0,2|The customization package " + root_.path("missing.pqem") + " does not exist.");
   EXPECT_EQ(Package(), "");
   EXPECT_EQ(SettingValue(), "");
   EXPECT_NE(Report(" 1").substr(0, 2), "1 ");

   /* The tools refuse the directory request: waiting with error 3, the package kept. */
   ASSERT_TRUE(TestSupport_WriteFile(package_, "package"));
   Name(package_);
   ASSERT_TRUE(Cust_Init());
   EXPECT_EQ(Report(" 1"), "1 ");
   Cust_WatchTools();
   ASSERT_EQ(NextCommand(), CUST_REQUEST_DIR);
   ASSERT_TRUE(agent_->Send(GUESTRPC_TCLO_FAILURE));
   EXPECT_EQ(Progress(), std::string("1,3|") + CUST_MSG_NO_TOOLS);
   EXPECT_NE(Report(" 1").substr(0, 2), "1 ");
   EXPECT_EQ(Package(), package_);

   /* An empty directory makes no guest path: error 2. */
   ASSERT_TRUE(Cust_Init());
   Cust_WatchTools();
   ASSERT_EQ(NextCommand(), CUST_REQUEST_DIR);
   ASSERT_TRUE(agent_->Send(GUESTRPC_TCLO_SUCCESS));
   EXPECT_EQ(Progress(), std::string("1,2|") + CUST_MSG_NO_TEXT);
   EXPECT_NE(Report(" 1").substr(0, 2), "1 ");

   /* The guest's file server refuses the copy: copying with error 3, the package deleted. */
   ASSERT_TRUE(Cust_Init());
   Cust_WatchTools();
   ASSERT_EQ(NextCommand(), CUST_REQUEST_DIR);
   server_ = std::make_unique<FileServerLink>(guest_);
   ASSERT_TRUE(server_->Started());
   ASSERT_TRUE(agent_->Send(std::string(GUESTRPC_TCLO_SUCCESS) + "/no such dir"));
   server_->Pump(*agent_);
   std::string progress = Progress();
   EXPECT_EQ(progress.substr(0, 4), "2,3|") << progress;
   EXPECT_TRUE(server_->commands.empty());
   EXPECT_NE(access(package_.c_str(), F_OK), 0);
   EXPECT_EQ(Package(), "");
   EXPECT_NE(Report(" 1").substr(0, 2), "1 ");
}

}  // namespace
