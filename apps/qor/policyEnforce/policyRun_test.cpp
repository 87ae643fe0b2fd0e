/*
 * policyRun_test.cpp --
 *
 *    The VM process as a user runs it (scripts/run-qor) on an unmanaged
 *    sample machine of a host whose host policy file admits managed
 *    machines only: the power-on is refused with the policy's message and
 *    the run ends with a failure.
 */
#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>

#include "qor/testHelpers/hostPolicyFile.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(PolicyRun, AHostPolicyForManagedMachinesOnlyRefusesAnUnmanagedMachinesPowerOn)
{
   TempRoot root;
   HostPolicyFile_Write(root.path("ProgramData"), false);
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   std::string out = root.path("main-job.out");
   pid_t pid = TestSupport_SpawnToFile({QOR_MAIN_JOB}, out);
   ASSERT_GT(pid, 0);
   EXPECT_EQ(TestSupport_WaitExit(pid, 120), 1) << TestSupport_ReadFile(out);
   std::string text = TestSupport_ReadFile(out);
   EXPECT_NE(text.find("managed by"), std::string::npos) << text;
   EXPECT_EQ(text.find("poweredOn"), std::string::npos) << text;
   std::string log = TestSupport_ReadFile(root.path("machines/sample/pelqar.log"));
   EXPECT_NE(log.find("msg.policy.unmanagedRefused"), std::string::npos) << log;
}

}  // namespace
