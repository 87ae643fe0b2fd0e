/*
 * guestXferLists_test.cpp --
 *
 *    The user interface's file transfers into the guest through the data
 *    exchange requests: a "transferLists" request's host files arrive in
 *    the guest's file server (tests/guestFileServer, a second process)
 *    behind a guest double that is the session agent, the request waits
 *    with the busy flag set until the transfer's end answers it, one
 *    transfer runs at a time, and a failed transfer, a request without its
 *    lists and a transfer cut by the module's stop end with "error". A
 *    "transferItems" request's items arrive the same way, a list that
 *    does not decode is answered "error" at once, and the two text
 *    requests reach the session agent, which answers them.
 */
#include "qor/tools/guestXfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/tools/fileServerLink.h"
#include "qor/tools/guestOpsListFixture.h"
#include "testsupport/guestDouble.h"

namespace {

class GuestXferListsTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      GuestRpcFixture::SetUp();
      ASSERT_TRUE(GuestXfer_Init());
      ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx_), 0);
      guest_ = root_.path("guest");
      ASSERT_EQ(mkdir(guest_.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((guest_ + "/in").c_str(), 0755), 0);
      agent_ = std::make_unique<GuestDouble>(GUESTRPC_PROTO_TCLO);
      ASSERT_EQ(agent_->Ask(""), GUESTRPC_TCLO_RESET);
      ASSERT_TRUE(agent_->Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + GUESTRPC_LISTENER_SESSION));
      server_ = std::make_unique<FileServerLink>(guest_);
      ASSERT_TRUE(server_->Started());
   }
   void TearDown() override
   {
      GuestXfer_Exit();
      Vmdb_FreeCtx(ctx_);
      server_.reset();
      agent_.reset();
      GuestRpcFixture::TearDown();
   }

   static std::string Abs(const std::string &relative)
   {
      return std::string(VmVmdb_GetVmRoot()) + relative;
   }

   /* A new element of direction A's request array; its path, ending in '/'. */
   std::string NewRequest()
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, Abs(GUESTXFER_VMDB_ROOT "a/req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(ctx_, index, element), 0);
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      return e;
   }

   /* A new request of direction A with the three lists (an empty one is left unset); its path. */
   std::string Request(const std::string &hosts, const std::string &guests,
                       const std::string &dest)
   {
      std::string e = NewRequest();
      EXPECT_EQ(Vmdb_BeginTransaction(ctx_), 0);
      for (const auto &[name, value] : {std::pair<const char *, const std::string &>{"hostPaths", hosts},
                                        {"guestPaths", guests}, {"guestDest", dest}}) {
         if (!value.empty()) {
            EXPECT_EQ(Vmdb_SetBinary(ctx_, (e + name).c_str(), value.data(), value.size()), 0);
         }
      }
      EXPECT_EQ(Vmdb_Set(ctx_, (e + "op").c_str(), GUESTXFER_OP_LISTS), 0);
      EXPECT_EQ(Vmdb_EndTransaction(ctx_, true), 0);
      GuestXfer_HandleRequests(GUESTXFER_DIR_A);
      return e;
   }

   /* A new request of direction A: each (name, value), the binary "items" and op; its path. */
   std::string RequestOp(const char *op, const std::vector<std::pair<std::string, std::string>> &texts,
                         const std::string &items = "")
   {
      std::string e = NewRequest();
      EXPECT_EQ(Vmdb_BeginTransaction(ctx_), 0);
      for (const auto &[name, value] : texts) {
         /* The guest directory is a binary, as for the lists. */
         EXPECT_EQ(name == "guestDest"
                      ? Vmdb_SetBinary(ctx_, (e + name).c_str(), value.data(), value.size())
                      : Vmdb_Set(ctx_, (e + name).c_str(), value.c_str()),
                   0)
            << name;
      }
      if (!items.empty()) {
         EXPECT_EQ(Vmdb_SetBinary(ctx_, (e + "items").c_str(), items.data(), items.size()), 0);
      }
      EXPECT_EQ(Vmdb_Set(ctx_, (e + "op").c_str(), op), 0);
      EXPECT_EQ(Vmdb_EndTransaction(ctx_, true), 0);
      GuestXfer_HandleRequests(GUESTXFER_DIR_A);
      return e;
   }

   std::string Get(const std::string &path)
   {
      char value[256] = "";
      return Vmdb_Get(ctx_, path.c_str(), value, sizeof value) >= 0 ? value : "<error>";
   }
   std::string Busy() { return Get(Abs(GUESTXFER_PATH_BUSY)); }

   VmdbCtx *ctx_ = nullptr;
   std::string guest_;
   std::unique_ptr<GuestDouble> agent_;
   std::unique_ptr<FileServerLink> server_;
};

TEST_F(GuestXferListsTest, TheListedFilesArriveAndTheRequestWaitsForTheirEnd)
{
   std::string big;
   for (int i = 0; i < 100000; i++) {
      big += (char)(i * 7 + i / 509);
   }
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("big.pqem"), big));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("small.txt"), "small"));
   std::string hosts = root_.path("big.pqem") + '\0' + root_.path("small.txt") + '\0';
   std::string guests = std::string("big.pqem") + '\0' + "small copy.txt" + '\0';
   std::string first = Request(hosts, guests, "/in");
   EXPECT_EQ(Get(first + "status"), GUESTXFER_STATUS_PENDING);
   EXPECT_EQ(Busy(), "1");

   /* One transfer at a time. */
   std::string second = Request(hosts, guests, "/in");
   EXPECT_EQ(Get(second + "status"), GUESTXFER_STATUS_ERROR);

   server_->Pump(*agent_);
   std::string arrived = TestSupport_ReadFile(guest_ + "/in/big.pqem");
   EXPECT_EQ(arrived.size(), big.size());
   EXPECT_TRUE(arrived == big);
   EXPECT_EQ(TestSupport_ReadFile(guest_ + "/in/small copy.txt"), "small");
   EXPECT_EQ(Get(first + "status"), GUESTXFER_STATUS_DONE);
   EXPECT_EQ(Busy(), "0");
}

TEST_F(GuestXferListsTest, FailuresAndTheStopEndTheRequestWithAnError)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("f"), "f"));
   std::string hosts = root_.path("f") + '\0';
   std::string guests = std::string("f") + '\0';

   /* A list missing: answered at once. */
   EXPECT_EQ(Get(Request(hosts, "", "/in") + "status"), GUESTXFER_STATUS_ERROR);
   EXPECT_EQ(Busy(), "0");

   /* The guest cannot take the file: the transfer's end answers. */
   std::string failed = Request(hosts, guests, "/no such dir");
   EXPECT_EQ(Get(failed + "status"), GUESTXFER_STATUS_PENDING);
   server_->Pump(*agent_);
   EXPECT_EQ(Get(failed + "status"), GUESTXFER_STATUS_ERROR);
   EXPECT_EQ(Busy(), "0");

   /* The module stops while a transfer runs: its request ends failed, the flag cleared. */
   std::string cut = Request(hosts, guests, "/in");
   EXPECT_EQ(Get(cut + "status"), GUESTXFER_STATUS_PENDING);
   GuestXfer_Exit();
   EXPECT_EQ(Get(cut + "status"), GUESTXFER_STATUS_ERROR);
   EXPECT_EQ(Busy(), "0");
}

TEST_F(GuestXferListsTest, TheItemsArriveAndTheRequestWaitsForTheirEnd)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("one.pqem"), std::string(70000, 'o')));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("two.txt"), "two"));
   std::string items = GuestOpsTest_ItemList(
      {{root_.path("one.pqem"), "one.pqem"}, {root_.path("two.txt"), "second.txt"}});
   std::string r = RequestOp(GUESTXFER_OP_ITEMS,
                             {{"guestDest", "/in"}, {"sequential", "1"}, {"count", "2"}}, items);
   EXPECT_EQ(Get(r + "status"), GUESTXFER_STATUS_PENDING);
   EXPECT_EQ(Busy(), "1");
   server_->Pump(*agent_);
   EXPECT_TRUE(TestSupport_ReadFile(guest_ + "/in/one.pqem") == std::string(70000, 'o'));
   EXPECT_EQ(TestSupport_ReadFile(guest_ + "/in/second.txt"), "two");
   EXPECT_EQ(Get(r + "status"), GUESTXFER_STATUS_DONE);
   EXPECT_EQ(Busy(), "0");

   /* Lists that do not decode, or no directory: answered at once, nothing runs. */
   std::string flagged = GuestOpsTest_ItemList({{root_.path("two.txt"), "x"}}, 4);
   struct Case {
      const char *what;
      std::vector<std::pair<std::string, std::string>> texts;
      std::string items;
   } cases[] = {
      {"more items than records", {{"guestDest", "/in"}, {"count", "3"}}, items},
      {"no count", {{"guestDest", "/in"}}, items},
      {"flags", {{"guestDest", "/in"}, {"count", "1"}}, flagged},
      {"no directory", {{"count", "2"}}, items},
      {"no list", {{"guestDest", "/in"}, {"count", "2"}}, ""},
   };
   for (const Case &c : cases) {
      std::string bad = RequestOp(GUESTXFER_OP_ITEMS, c.texts, c.items);
      EXPECT_EQ(Get(bad + "status"), GUESTXFER_STATUS_ERROR) << c.what;
      EXPECT_EQ(Busy(), "0") << c.what;
   }
}

TEST_F(GuestXferListsTest, TheTwoTextRequestsReachTheGuest)
{
   std::string first = RequestOp(GUESTXFER_OP_TEXT1, {{"text", "hello guest"}});
   std::string second = RequestOp(GUESTXFER_OP_TEXT2, {{"text", "second text"}});
   std::string empty = RequestOp(GUESTXFER_OP_TEXT2, {{"text", ""}});
   EXPECT_EQ(Get(first + "status"), GUESTXFER_STATUS_DONE);
   EXPECT_EQ(Get(second + "status"), GUESTXFER_STATUS_DONE);
   EXPECT_EQ(Get(empty + "status"), GUESTXFER_STATUS_ERROR);
   /* The session agent is given both, in order, and answers them. */
   server_->Pump(*agent_);
   std::vector<std::string> texts;
   for (const std::string &c : server_->commands) {
      if (c.rfind("xfer.text", 0) == 0) {
         texts.push_back(c);
      }
   }
   EXPECT_EQ(texts, (std::vector<std::string>{GUESTXFER_WORD_TEXT1 " hello guest",
                                              GUESTXFER_WORD_TEXT2 " second text"}));
}

}  // namespace
