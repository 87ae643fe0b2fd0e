/*
 * diskBackends_test.cpp --
 *
 *    The disks' I/O back ends: registered while disks are defined, the
 *    completion-port back end the unbuffered manager by default, the
 *    setting choosing another, and the library's own kept when none can
 *    start.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "pollDefault/poll.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskDevice.h"
#include "qor/aio/aioConsts.h"
#include "qor/workerPool.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

TEST(DiskBackendsTest, TheSettingChoosesTheDisksUnbufferedManager)
{
   struct Case {
      const char *setting;   /* NULL: not set */
      bool pollLoop;
      const char *expect;    /* NULL: the library's own */
   };
   const Case cases[] = {
      {nullptr, true, AIOIOCP_NAME},
      {AIOPOLLEVENT_NAME, true, AIOPOLLEVENT_NAME},
      {AIOWORKER_NAME, true, AIOWORKER_NAME},
      {nullptr, false, nullptr},
   };
   UserSync_Init();
   VThread_Init(VTHREAD_INVALID_ID, "main");
   TempRoot root;
   std::string path = root.path("disk.img");
   std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.setting != nullptr ? c.setting : "(default)");
      Config_InstallLayers(nullptr);
      if (c.setting != nullptr) {
         Config_SetString(c.setting, DISK_SETTING_UNBUF_AIOMGR);
      }
      if (c.pollLoop) {
         Poll_InitDefault();
      }
      const char *before = DiskLib_Options()->unbufferedAioMgrName;
      Disk_StartIoBackends();
      const char *now = DiskLib_Options()->unbufferedAioMgrName;
      if (c.expect == nullptr) {
         EXPECT_EQ(now, before);
      } else {
         ASSERT_NE(now, nullptr);
         EXPECT_STREQ(now, c.expect);
         /* The chosen back end opens and reads the disk's file. */
         AioMgrFile *f = nullptr;
         ASSERT_EQ(AioMgr_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, now),
                   AIOMGR_SUCCESS);
         char buf[10] = {};
         AioMgrIovec e = {buf, 10};
         EXPECT_EQ(AioMgr_Queue(f, &e, 1, false, 3, 10, nullptr, nullptr, nullptr),
                   AIOMGR_SUCCESS);
         EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
         AioMgr_Close(f);
      }
      Disk_StopIoBackends();
      EXPECT_EQ(DiskLib_Options()->unbufferedAioMgrName, before);
      WorkerPool_Exit();
      if (c.pollLoop) {
         Poll_Exit();
      }
      Config_Exit();
   }
}
