/*
 * policyLib_test.cpp --
 *
 *    The process's own table of policy library calls over a real policy
 *    state: the guest's customization request reaches the library's
 *    handler and its answer (reply bytes, status, error text) comes back
 *    through the table.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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

}  // namespace
