// Tests of the client's start and host connections: in-process on the
// caller's database, poll object and host services; a second connection
// starting nothing again; refusals (no poll object, text that is not
// UTF-8, unsupported providers); disconnection, pumped in event-pump mode.
#include "tamblor/ruxClient.h"

#include <cstring>

#include <gtest/gtest.h>

#include "ruxConfig/ruxConfig.h"
#include "misc/panic.h"
#include "platform/platCom.h"
#include "tamblor/ruxClientConsts.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"

namespace {

class RuxClientTest : public ViriHostFixture {
protected:
   void TearDown() override
   {
      RuxClient_Exit();
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
      ViriHostFixture::TearDown();
   }
   /* Connects; the host handle the job completed with (0 on failure), its error in *error. */
   RuxHandle Connect(int32_t provider, uint32_t options, RuxError *error,
                     const char *password = nullptr, const char *hostName = nullptr)
   {
      RuxHandle job = RuxHost_ConnectInProcess(RUX_API_VERSION, provider, hostName, 0, nullptr,
                                               password, options, 0, poll, db, "test start",
                                               viri, nullptr, nullptr);
      if (job == 0) {
         *error = RUX_E_FAIL;
         return 0;
      }
      RuxHandle host = 0;
      *error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, 0);
      if (*error != RUX_OK) {
         *error = RuxJob_GetError(job);
      }
      Rux_ReleaseHandle(job);
      return host;
   }
};

TEST_F(RuxClientTest, ConnectsInProcessOnTheCallersDatabasePollAndHostServices)
{
   ASSERT_GE(Start(1), 0);
   RuxError error = 1;
   RuxHandle host = Connect(RUX_SERVICEPROVIDER_PELQAR_BENCHRA,
                            RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, &error);
   ASSERT_EQ(error, RUX_OK);
   ASSERT_NE(host, 0u);
   EXPECT_EQ(RuxClient_GetDb(), db);
   EXPECT_EQ(RuxClient_GetPoll(), poll);
   EXPECT_EQ(RuxClient_GetHostServices(), viri);
   RuxHandleRecord *r = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, nullptr);
   ASSERT_NE(r, nullptr);
   int32_t value = 0;
   ASSERT_EQ(r->ops->getInt(r, RUX_PROPERTY_HOST_HOSTTYPE, &value), RUX_OK);
   EXPECT_EQ(value, RUX_SERVICEPROVIDER_PELQAR_BENCHRA);
   ASSERT_EQ(r->ops->getInt(r, RUX_PROPERTY_HOST_API_VERSION, &value), RUX_OK);
   EXPECT_EQ(value, -1);
   char *text = nullptr;
   ASSERT_EQ(r->ops->getString(r, RUX_PROPERTY_HOST_SOFTWARE_VERSION, &text), RUX_OK);
   EXPECT_STREQ(text, RUX_SOFTWARE_VERSION);
   free(text);
   EXPECT_EQ(r->ops->getInt(r, 9999, &value), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxClient_HostCount(), 1);

   /* A second connection with other options starts nothing again. */
   RuxHandle second = Connect(RUX_SERVICEPROVIDER_PELQAR_ONDEX, RUX_HOSTOPTION_NEVER_MOUNT_VMS,
                              &error);
   ASSERT_EQ(error, RUX_OK);
   EXPECT_EQ(RuxClient_GetHostOptions(), RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD);
   EXPECT_EQ(RuxClient_HostCount(), 2);
   RuxHost_Disconnect(second);
   RuxHost_Disconnect(host);
   EXPECT_EQ(RuxClient_HostCount(), 0);
   EXPECT_TRUE(RuxHandle_IsClosed(host));
}

TEST_F(RuxClientTest, WithoutAPollObjectNoJobIsReturned)
{
   RuxHandle job = RuxHost_ConnectInProcess(RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA,
                                            nullptr, 0, nullptr, nullptr,
                                            RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0, nullptr,
                                            db, nullptr, nullptr, nullptr, nullptr);
   EXPECT_EQ(job, 0u);
   EXPECT_FALSE(RuxClient_IsReady());
}

TEST_F(RuxClientTest, RefusedConnectionsCompleteTheirJobWithTheError)
{
   const struct {
      int32_t provider;
      const char *hostName;
      const char *password;
      RuxError expected;
   } cases[] = {
      {RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, "bad\xff", RUX_E_INVALID_UTF8_STRING},
      {RUX_SERVICEPROVIDER_PELQAR_BENCHRA, "host\xc3", nullptr, RUX_E_INVALID_UTF8_STRING},
      {RUX_SERVICEPROVIDER_PELQAR_SERVER, nullptr, nullptr, RUX_E_NOT_SUPPORTED},
      {RUX_SERVICEPROVIDER_GUEST, nullptr, nullptr, RUX_E_NOT_SUPPORTED},
      {8, nullptr, nullptr, RUX_E_INVALID_ARG},
      {RUX_SERVICEPROVIDER_DEFAULT, "hostA", nullptr, RUX_E_NOT_SUPPORTED},   /* kind 2 */
   };
   for (const auto &c : cases) {
      RuxError error = 0;
      RuxHandle host = Connect(c.provider, RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, &error,
                               c.password, c.hostName);
      EXPECT_EQ(error, c.expected) << c.provider;
      EXPECT_EQ(host, 0u);
   }
   EXPECT_EQ(RuxClient_HostCount(), 0);
}

/* The client starts its own base, poll object and database; the disconnect is pumped. */
TEST_F(RuxClientTest, DisconnectingTheLastHostInEventPumpModePumpsUntilDone)
{
   Poll_Exit();   /* the client starts the poll loop itself */
   RuxHandle job = RuxHost_ConnectInProcess(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, "", 0, nullptr, nullptr,
      RUX_HOSTOPTION_USE_EVENT_PUMP | RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD |
         RUX_HOSTOPTION_NEVER_MOUNT_VMS | RUX_HOSTOPTION_DONT_INIT_LOGGING,
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   /* The event pump cleared option 0x1: the client made its own objects. */
   EXPECT_EQ(RuxClient_GetHostOptions() & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0u);
   EXPECT_NE(RuxClient_GetDb(), nullptr);
   EXPECT_NE(RuxClient_GetDb(), db);
   uint32_t authn = 0, imp = 0, caps = 0;
   EXPECT_TRUE(PlatCom_GetSecurity(&authn, &imp, &caps));
   EXPECT_EQ(authn, 6u);
   EXPECT_EQ(imp, 3u);
   EXPECT_EQ(caps, 0x40u);
   /* Completion events are queued: pump through the API until the job is complete. */
   bool complete = false;
   while (RuxJob_CheckCompletion(job, &complete) == RUX_OK && !complete) {
      Rux_PumpEvents(job, 0);
   }
   EXPECT_TRUE(complete);
   RuxHandle host = 0;
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, 0), RUX_OK);
   ASSERT_NE(host, 0u);
   EXPECT_EQ(Rux_GetHandleType(host), RUX_HANDLETYPE_HOST);
   EXPECT_EQ(Rux_GetHandleType(job), RUX_HANDLETYPE_JOB);
   /* The connect's one result, read by its index after the wait: the same host. */
   EXPECT_EQ(RuxJob_GetNumProperties(job, RUX_PROPERTY_JOB_RESULT_HANDLE), 1);
   RuxHandle first = 0;
   int64_t error = -1;
   EXPECT_EQ(RuxJob_GetNthProperties(job, 0, RUX_PROPERTY_JOB_RESULT_HANDLE, &first,
                                     RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error, 0),
             RUX_OK);
   EXPECT_EQ(first, host);
   EXPECT_EQ(error, 0);
   Rux_ReleaseHandle(first);
   Rux_ReleaseHandle(job);
   RuxHost_Disconnect(host);
   EXPECT_EQ(RuxClient_HostCount(), 0);
   RuxClient_Exit();
   Poll_InitDefault();   /* for the fixture's teardown */
}

TEST_F(RuxClientTest, ItsOwnStartReadsThePanicSettingsBeforeItStartsTheLog)
{
   WriteUserFile("preferences.ini", "panic.breakOnPanic = \"2\"\ncoreDumpFlags = \"5\"\n"
                                    "coreDumpOnPanic = \"FALSE\"\n");
   Poll_Exit();   /* the client starts the poll loop and the preferences itself */
   ASSERT_FALSE(Panic_GetBreakOnPanic());
   RuxHandle job = RuxHost_ConnectInProcess(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, "", 0, nullptr, nullptr,
      RUX_HOSTOPTION_USE_EVENT_PUMP | RUX_HOSTOPTION_NEVER_MOUNT_VMS, 0, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   EXPECT_TRUE(Panic_GetBreakOnPanic());
   EXPECT_EQ(Panic_GetCoreDumpFlags(), 5u);
   EXPECT_FALSE(Panic_GetCoreDumpOnPanic());
   while (!RuxJob_IsComplete(job)) {
      RuxOp_PumpOnce();
   }
   RuxHandle host = 0;
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, 0), RUX_OK);
   Rux_ReleaseHandle(job);
   RuxHost_Disconnect(host);
   RuxClient_Exit();
   Poll_InitDefault();   /* for the fixture's teardown */
}

}  // namespace
