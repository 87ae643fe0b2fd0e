/*
 * ruxWrapperStubs_test.cpp --
 *
 *    Tests of the forwarding stubs against real shared libraries: the
 *    implementation double loaded twice (identifiers 2 and 3) through the
 *    developer override, and the failure answers of each family with and
 *    without a loaded library.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "testsupport/tempRoot.h"

namespace {

class RuxWrapperStubsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuxWrapperResetForTest();
      logPath_ = root_.path("stubs-test.log");
      ASSERT_TRUE(Log_Init(logPath_.c_str(), nullptr, nullptr, "ruxStubsTest", "1"));
      double_ = PlatDynLib_Load(RUX_IMPL_DOUBLE);
      ASSERT_NE(double_, nullptr);
      callCount_ = (RuxImplDoubleCallCountFn)PlatDynLib_GetProc(double_, "RuxImplDouble_CallCount");
      ASSERT_NE(callCount_, nullptr);
   }
   void TearDown() override
   {
      RuxWrapperResetForTest();
      unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
      PlatDynLib_Free(double_);
      Log_Exit();
   }
   std::string Log() const
   {
      const char *name = Log_GetFileName();
      std::ifstream in(name != nullptr ? name : logPath_);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
   bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
   /* Loads the double through the override; returns its host handle. */
   RuxHandle ConnectDouble(int apiVersion)
   {
      std::string dev = root_.path("dev");
      mkdir(dev.c_str(), 0755);
      unlink((dev + "/rux.dll").c_str());
      EXPECT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
      setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
      RuxHandle job = RuxHost_Connect(apiVersion, 3, nullptr, 0, nullptr, nullptr, 0,
                                      RUX_INVALID_HANDLE, nullptr, nullptr);
      RuxHandle host = RUX_INVALID_HANDLE;
      EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE),
                RUX_OK);
      return host;
   }

   TempRoot root_;
   std::string logPath_;
   PlatModule double_ = nullptr;
   RuxImplDoubleCallCountFn callCount_ = nullptr;
};

TEST_F(RuxWrapperStubsTest, WithNoLibraryLoaded)
{
   /* Family D: the message and the built-in texts. */
   const struct {
      RuxError error;
      const char *text;
   } texts[] = {
      {6, "The operation is not supported for the specified parameters"},
      {22001, "Service type RUX_SERVICEPROVIDER_PELQAR_BENCHRA was specified, but not installed"},
      {22002, "The specified version was not found"},
      {22003, "The specified service provider was not found"},
      {22004, "Unrecognized errcode"},
      {0x100000006ull, "Unrecognized errcode"},
   };
   for (const auto &t : texts) {
      EXPECT_STREQ(Rux_GetErrorText(t.error, nullptr), t.text);
   }
   EXPECT_TRUE(Logged("No implementation libraries loaded, cannot call 'Rux_GetErrorText'\n"));
   EXPECT_EQ(RuxJob_CreateJobWithCallback(nullptr, nullptr), RUX_INVALID_HANDLE);
   EXPECT_TRUE(
      Logged("No implementation libraries loaded, cannot call 'RuxJob_CreateJobWithCallback'\n"));
   RuxHandle out = 7;
   EXPECT_EQ(Rux_CreateTemporaryObject(6, &out), RUX_E_NOT_SUPPORTED);
   Rux_FreeBuffer(nullptr);
   EXPECT_TRUE(Logged("No implementation libraries loaded, cannot call 'Rux_FreeBuffer'\n"));
   /* An asynchronous failure has no job to finish. */
   EXPECT_EQ(RuxVM_PowerOff(0, 0, nullptr, nullptr), RUX_INVALID_HANDLE);
   Rux_PumpEvents(0, 0);
   EXPECT_TRUE(Logged("No implementation libraries loaded, cannot call 'Rux_PumpEvents'\n"));

   /* A failed connect: an error handle that waits at once and releases to nothing. */
   RuxHandle job = RuxHost_Connect(-1, 3, nullptr, 0, nullptr, nullptr, 0, RUX_INVALID_HANDLE,
                                   nullptr, nullptr);
   EXPECT_TRUE(RuxWrapper_IsErrorHandle(job));
   EXPECT_TRUE(Logged("No Rux library found for provider 3 revision -1\n"));
   RuxHandle host = 12345;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE),
             (RuxError)RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED);
   EXPECT_EQ(host, 12345u);
   size_t before = Log().size();
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(0);
   Rux_AddRefHandle(job);
   EXPECT_EQ(Rux_GetHandleType(job), 0);
   EXPECT_EQ(Log().size(), before);
}

TEST_F(RuxWrapperStubsTest, EachHandleReachesTheLibraryOfItsTopByte)
{
   /* The double may have served earlier tests of this process: counts are relative. */
   int typeCalls = callCount_("Rux_GetHandleType");
   int openCalls = callCount_("RuxVM_Open");
   RuxHandle host2 = ConnectDouble(1);
   ASSERT_EQ(host2 >> 24, 2u);
   RuxHandle host3 = ConnectDouble(2);
   ASSERT_EQ(host3 >> 24, 3u);
   /* The double answers its handle type only for handles of its current tag (3). */
   EXPECT_EQ(Rux_GetHandleType(host3), RUX_IMPL_DOUBLE_HANDLE_TYPE);
   EXPECT_EQ(Rux_GetHandleType(host2), 0);
   EXPECT_EQ(callCount_("Rux_GetHandleType"), typeCalls + 2);

   /* Family A through the variadic stub. */
   char *name = nullptr;
   EXPECT_EQ(Rux_GetProperties(host3, RUX_IMPL_DOUBLE_PROPERTY_NAME, &name, RUX_PROPERTY_NONE),
             RUX_OK);
   ASSERT_NE(name, nullptr);
   EXPECT_STREQ(name, RUX_IMPL_DOUBLE_NAME);
   free(name);
   const struct {
      RuxHandle handle;
      RuxError error;
      const char *logged;
   } cases[] = {
      {0, RUX_E_INVALID_HANDLE, nullptr},
      {RuxWrapper_MakeErrorHandle(22002), 22002, nullptr},
      {0x09000001, RUX_E_INVALID_HANDLE, "Cannot find library for handle 150994945.\n"},
      {host3, RUX_E_NOT_SUPPORTED, "No such function 'Rux_GetPropertyType' for version 2\n"},
   };
   for (const auto &c : cases) {
      int32_t type = 0;
      EXPECT_EQ(Rux_GetPropertyType(c.handle, 1, &type), c.error) << c.handle;
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
   }

   /* Family B: a missing function is a job finished with the error. */
   RuxHandle job = RuxVM_Reset(host2, 0, nullptr, nullptr);
   EXPECT_NE(job, RUX_INVALID_HANDLE);
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_E_NOT_SUPPORTED);
   EXPECT_TRUE(Logged("No such function 'RuxVM_Reset' for version 1\n"));
   job = RuxVM_Reset(0, 0, nullptr, nullptr);
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_INVALID_HANDLE);

   /* RuxHost_OpenVM without the library's: options need it, none falls back to RuxVM_Open. */
   job = RuxHost_OpenVM(host3, "/x.qor", 1, RUX_INVALID_HANDLE, nullptr, nullptr);
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_E_NOT_SUPPORTED);
   EXPECT_EQ(callCount_("RuxVM_Open"), openCalls);
   job = RuxHost_OpenVM(host3, "/x.qor", 0, RUX_INVALID_HANDLE, nullptr, nullptr);
   RuxHandle vm = RUX_INVALID_HANDLE;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(vm >> 24, 3u);
   job = RuxVM_Open(host3, "/x.qor", nullptr, nullptr);
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(callCount_("RuxVM_Open"), openCalls + 2);

   /* Family C: forwarded, and silent for 0 and error handles. */
   int released = callCount_("Rux_ReleaseHandle");
   Rux_ReleaseHandle(vm);
   Rux_ReleaseHandle(RuxWrapper_MakeErrorHandle(1));
   Rux_ReleaseHandle(0);
   EXPECT_EQ(callCount_("Rux_ReleaseHandle"), released + 1);

   /* Family D goes to the current library (the higher revision). */
   EXPECT_STREQ(Rux_GetErrorText(1, nullptr), RUX_IMPL_DOUBLE_ERROR_TEXT);
   Rux_PumpEvents(0, 0);
   EXPECT_TRUE(Logged("no such function 'Rux_PumpEvents' in library version 2\n"));
}

}  // namespace
