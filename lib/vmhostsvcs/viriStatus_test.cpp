/*
 * viriStatus_test.cpp --
 *
 *    The small status functions of the context: busy markers of a
 *    virtual machine, its run state, and the finishing of commands, run
 *    elements and requests, each written only while its element is open.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriStatusTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   }
};

const char kVm[] = "/vm/#1f/";

TEST_F(ViriStatusTest, BusyMarkersCountPerCommand)
{
   std::string cmdA = std::string(kVm) + "cmd/##1/op/powerOn/";
   std::string cmdB = std::string(kVm) + "cmd/##2/op/powerOff/";
   EXPECT_EQ(VIRIIsBusy(reader, kVm), VMDB_S_FALSE);
   ASSERT_EQ(VIRISetBusy(reader, kVm, cmdA.c_str(), true), 0);
   ASSERT_EQ(VIRISetBusy(reader, kVm, cmdB.c_str(), true), 0);
   EXPECT_EQ(VIRIIsBusy(reader, kVm), VMDB_S_OK);
   ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);   /* inside the caller's transaction */
   ASSERT_EQ(VIRISetBusy(reader, kVm, cmdA.c_str(), false), 0);
   ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
   EXPECT_EQ(VIRIIsBusy(reader, kVm), VMDB_S_OK);
   ASSERT_EQ(VIRISetBusy(reader, kVm, cmdB.c_str(), false), 0);
   EXPECT_EQ(VIRIIsBusy(reader, kVm), VMDB_S_FALSE);
}

TEST_F(ViriStatusTest, TheRunStateIsReadFromTheExecutionState)
{
   const struct {
      const char *value;
      int state;
   } cases[] = {{"poweredOff", 0}, {"poweredOn", 1}, {"suspended", 2}, {"fastSuspended", 3}};
   std::string path = std::string(kVm) + "qor/execState/val";
   EXPECT_EQ(VIRIGetExecState(reader, kVm), 0);   /* nothing there */
   for (const auto &c : cases) {
      if (Vmdb_Set(reader, path.c_str(), c.value) == 0) {
         EXPECT_EQ(VIRIGetExecState(reader, kVm), c.state) << c.value;
      }
   }
}

TEST_F(ViriStatusTest, FinishingWritesOnlyAnOpenElement)
{
   std::string element = std::string(kVm) + "cmd/##5/";
   std::string op = element + "op/powerOn/";
   ASSERT_EQ(VIRIFinishCmd(reader, VMDB_E_BAD_STATE, op.c_str(), "not now"), 0);
   EXPECT_EQ(Get(element + "status"), "error");
   EXPECT_EQ(Get(element + "status/error/errCode"), "-43");
   EXPECT_EQ(Get(element + "status/error/errMsg"), "not now");
   ASSERT_EQ(VIRIFinishCmd(reader, 0, op.c_str(), nullptr), 0);   /* closed: left alone */
   EXPECT_EQ(Get(element + "status"), "error");

   std::string req = std::string(kVm) + "qor/execState/req/#3/";
   ASSERT_EQ(Vmdb_Set(reader, (std::string(kVm) + "qor/execState/new").c_str(), req.c_str()), 0);
   ASSERT_EQ(VIRIFinishReq(reader, req.c_str(), VMDB_E_MESSAGE, "the message"), 0);
   EXPECT_EQ(Get(req + "status"), "error");
   EXPECT_EQ(Get(req + "status/error/id"), "errorText");
   EXPECT_EQ(Get(req + "status/error/text"), "the message");
   EXPECT_EQ(Vmdb_IsUnset(reader, (std::string(kVm) + "qor/execState/new").c_str()), VMDB_S_FALSE);
   ASSERT_EQ(VIRIFinishReq(reader, req.c_str(), 0, nullptr), 0);
   EXPECT_EQ(Get(req + "status"), "error");

   std::string other = std::string(kVm) + "qor/upgradeJob/#4/";
   ASSERT_EQ(Vmdb_SetBool(reader, (other + "run").c_str(), true), 0);
   ASSERT_EQ(VIRIFinishRun(reader, other.c_str(), VMDB_E_FAIL, nullptr), 0);
   EXPECT_EQ(Get(other + "status"), "error");
   EXPECT_EQ(Get(other + "status/error/id"), "-1");
   EXPECT_EQ(Vmdb_IsUnset(reader, (other + "run").c_str()), VMDB_S_FALSE);
}

} // namespace
