/*
 * guestXferLists_test.cpp --
 *
 *    The user interface's file transfers into the guest through the data
 *    exchange requests: a "transferLists" request's host files arrive in
 *    the guest's file server (tests/guestFileServer, a second process)
 *    behind a guest double that is the session agent, the request waits
 *    with the busy flag set until the transfer's end answers it, one
 *    transfer runs at a time, and a failed transfer, a request without its
 *    lists and a transfer cut by the module's stop end with "error".
 */
#include "qor/hostio/guestXfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/tools/fileServerLink.h"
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

   /* A new request of direction A with the three lists (an empty one is left unset); its path. */
   std::string Request(const std::string &hosts, const std::string &guests,
                       const std::string &dest)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, Abs(GUESTXFER_VMDB_ROOT "a/req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(ctx_, index, element), 0);
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      EXPECT_EQ(Vmdb_BeginTransaction(ctx_), 0);
      for (const auto &[name, value] : {std::pair<const char *, const std::string &>{"hostPaths", hosts},
                                        {"guestPaths", guests}, {"guestDest", dest}}) {
         if (!value.empty()) {
            EXPECT_EQ(Vmdb_SetBinary(ctx_, (e + name).c_str(), value.data(), value.size()), 0);
         }
      }
      EXPECT_EQ(Vmdb_Set(ctx_, (e + "op").c_str(), GUESTXFER_OP_LISTS), 0);
      EXPECT_EQ(Vmdb_EndTransaction(ctx_, true), 0);
      GuestXfer_ServeRequests(GUESTXFER_DIR_A);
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

}  // namespace
