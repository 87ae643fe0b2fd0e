/*
 * ruxLocalHostFixture.h --
 *
 *    Test support of VM handles: the host services of a fresh machine and
 *    an automation host of the local provider connected in process on
 *    their database and poll object. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include "ruxConfig/ruxConfig.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"

class RuxLocalHostFixture : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ASSERT_GE(Start(1), 0);
      RuxHandle job = RuxHost_ConnectInProcess(
         RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr, nullptr,
         RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0, poll, db, "local host test", viri, nullptr,
         nullptr);
      ASSERT_NE(job, 0u);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host_, 0), RUX_OK);
      Rux_ReleaseHandle(job);
      hostRecord_ = RuxHandle_Lookup(host_, RUX_HANDLETYPE_HOST, nullptr);
      ASSERT_NE(hostRecord_, nullptr);
   }
   /* Disconnects (the connect's reference goes with it), stops the client, checks for leaks. */
   void TearDown() override
   {
      RuxHost_Disconnect(host_);
      RuxClient_Exit();
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
      ViriHostFixture::TearDown();
   }
   /* The job's error once it ended (the poll loop runs meanwhile); the job is released. */
   RuxError FinishJob(RuxHandle job)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxError error = RuxJob_GetError(job);
      Rux_ReleaseHandle(job);
      return error;
   }
   RuxHandle host_ = 0;
   RuxHandleRecord *hostRecord_ = nullptr;
};
