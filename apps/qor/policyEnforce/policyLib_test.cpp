/*
 * policyLib_test.cpp --
 *
 *    The process's own table of policy library calls over a real policy
 *    state: the guest's customization request reaches the library's
 *    handler and its answer (reply bytes, status, error text) comes back
 *    through the table; the managed-VM command's policy update lands in
 *    the policy and its file.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/imgCust.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

class PolicyLibTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(PolicyTest_DeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      std::string file = root_.path("vm.pqpl");
      ASSERT_EQ(Policy_CreateStateWithFile(ctx_, POLICY_TEST_BASE, file.c_str(), nullptr, &state_), 0);
      ImgCust_SetFinalizeState(0);
   }
   void TearDown() override
   {
      ImgCust_SetFinalizeState(0);
      Policy_DestroyState(state_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   TempRoot root_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   PolicyState *state_ = nullptr;
};

TEST_F(PolicyLibTest, TheGuestsCustomizationRequestIsAnsweredByTheLibrary)
{
   /* Little-endian header words: the request type, then protocol version 4. */
   auto block = [](uint32_t type, size_t size, uint32_t version) {
      std::vector<char> b(size, 0);
      for (int i = 0; i < 4 && size >= 8; i++) {
         b[i] = (char)(type >> (8 * i));
         b[4 + i] = (char)(version >> (8 * i));
      }
      return b;
   };
   const struct {
      const char *what;
      std::vector<char> request;
      int status;
      std::string reply;
      bool message;
   } cases[] = {
      /* A machine that needs no customization: the finalization step answers 0 in 4 bytes. */
      {"the finalization step", block(4, 12, 4), IMGCUST_OK, std::string(4, '\0'), false},
      {"a block shorter than its header", block(4, 11, 4), IMGCUST_BAD_REQUEST, "", true},
      {"another protocol version", block(4, 12, 3), IMGCUST_BAD_REQUEST, "", true},
      {"an unknown type", block(8, 12, 4), IMGCUST_BAD_REQUEST, "", true},
   };
   std::string cfg = root_.path("vm.qor");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      char *reply = nullptr, *message = nullptr;
      size_t length = 0;
      int status = PolicyEnforce_DefaultLib()->imageCustRequest(
         state_, c.request.data(), c.request.size(), cfg.c_str(), nullptr, &reply, &length,
         &message);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(std::string(reply != nullptr ? reply : "", reply != nullptr ? length : 0),
                c.reply);
      EXPECT_EQ(message != nullptr, c.message);
      ImgCust_FreeReply(reply, length);
      free(message);
   }
}

TEST_F(PolicyLibTest, AnUpdateLandsInThePolicyAndItsFile)
{
   char disks[] = "system";
   PolicyUpdateRecord u{};
   u.revoked = true;
   u.cacheLifetime = 90;
   u.usbAllowed = false;
   u.requestedTime = 1234;
   u.requestCanDefer = true;
   u.targetReplicationFrequency = 60;
   u.userDeferrableReplication = true;
   u.disksReplicated = disks;
   u.destroyOnInvalidSession = true;
   u.destroyOnCheckin = false;
   u.updateCacheExpireTime = true;
   u.userReplicationAllowed = true;
   char *message = nullptr;
   int64_t before = Policy_GetCurrentTimeSec();
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   EXPECT_EQ(message, nullptr);
   bool revoked = false, canDefer = false, invalidSession = false, checkin = true;
   int32_t minutes = 0, requested = 0, frequency = 0;
   int64_t expire = 0;
   char *replicated = nullptr;
   ASSERT_EQ(Policy_GetProperties(state_, POLICY_PROP_REVOKED, &revoked, POLICY_PROP_CACHE_MINUTES,
                                  &minutes, POLICY_PROP_REQUESTED_TIME, &requested,
                                  POLICY_PROP_REQUEST_CAN_DEFER, &canDefer,
                                  POLICY_PROP_REPLICATION_FREQUENCY, &frequency,
                                  POLICY_PROP_DISKS_REPLICATED, &replicated,
                                  POLICY_PROP_DESTROY_ON_INVALID_SESSION, &invalidSession,
                                  POLICY_PROP_DESTROY_ON_CHECKIN, &checkin,
                                  POLICY_PROP_CACHE_EXPIRE, &expire, POLICY_PROP_END),
             0);
   EXPECT_TRUE(revoked);
   EXPECT_EQ(minutes, 90);
   EXPECT_EQ(requested, 1234);
   EXPECT_TRUE(canDefer);
   EXPECT_EQ(frequency, 60);
   EXPECT_STREQ(replicated, "system");
   EXPECT_TRUE(invalidSession);
   EXPECT_FALSE(checkin);
   EXPECT_GE(expire, before + 90 * 60);
   EXPECT_LE(expire, Policy_GetCurrentTimeSec() + 90 * 60);
   free(replicated);

   /* The policy file was written with the new state. */
   std::ifstream in(root_.path("vm.pqpl"), std::ios::binary);
   ASSERT_TRUE(in.good());
   std::stringstream text;
   text << in.rdbuf();
   EXPECT_FALSE(text.str().empty());

   /* An unlimited lifetime makes the cache never expire. */
   u.cacheLifetime = -1;
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   ASSERT_EQ(Policy_GetProperties(state_, POLICY_PROP_CACHE_EXPIRE, &expire, POLICY_PROP_END), 0);
   EXPECT_EQ(expire, -1);

   /* A disk set the policy does not know is refused. */
   char unknown[] = "everything";
   u.disksReplicated = unknown;
   EXPECT_NE(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   free(message);
}

}  // namespace
