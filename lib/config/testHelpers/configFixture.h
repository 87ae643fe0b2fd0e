/*
 * configFixture.h --
 *
 *    Test support of the configuration layers: a fresh machine root with
 *    the log open and posted messages captured, helpers that write the
 *    machine's and the user's files and a ".qor", and the layer that
 *    holds a name. TearDown ends the layers and the key ring.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/configInt.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "log/log.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/w32util.h"

struct ConfigPosted {
   int severity;
   std::string id;
};
inline std::vector<ConfigPosted> posted;

inline void
ConfigCapturePost(int severity, const char *msgId, const char *)
{
   posted.push_back({severity, msgId != nullptr ? msgId : ""});
}

class ConfigFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      ASSERT_TRUE(Log_Init(root_.path("config-test.log").c_str(), nullptr, nullptr,
                           "config_test", "1.0"));
      /*
       * Tests read what they logged: the process log's throttle, which
       * counts every earlier test's lines in a one-process run, stays off;
       * rotation bounds the file instead.
       */
      Log_SetParams(true, false, 1, kTestLogRotateSize, false);
      Log_DisableThrottling();
      Msg_GetHandlers(&saved_);
      MsgCallback cb = saved_;
      cb.post = ConfigCapturePost;
      Msg_SetHandlers(&cb);
      posted.clear();
   }

   void TearDown() override
   {
      Config_Exit();
      Config_DestroyKeyRing();
      Msg_Reset(false);
      Msg_SetHandlers(&saved_);
   }

   static void WriteAt(char *path, const std::string &text)
   {
      ASSERT_NE(path, nullptr);
      std::string p = path;
      free(path);
      char *dir = nullptr;
      char *base = nullptr;
      File_SplitDirBase(p.c_str(), &dir, &base);
      File_CreateDirHierarchy(dir);
      free(dir);
      free(base);
      ASSERT_TRUE(TestSupport_WriteFile(p, text));
   }
   void WriteMachineFile(const char *name, const std::string &text)
   {
      WriteAt(W32Util_GetProductAppDataDir(name), text);
   }
   void WriteUserFile(const char *name, const std::string &text)
   {
      WriteAt(W32Util_GetAppDataPathWith(name), text);
   }
   std::string QorPath() const { return root_.path("vm/machine.qor"); }
   void WriteQor(const std::string &text)
   {
      File_CreateDirHierarchy(root_.path("vm").c_str());
      ASSERT_TRUE(TestSupport_WriteFile(QorPath(), text));
   }

   /* The first layer that holds the name, or -1. */
   static int AnsweringLayer(const char *name)
   {
      for (int i = 0; i < CONFIG_NUM_LAYERS; i++) {
         Dictionary *d = ConfigGetState()->layers[i];
         if (d != nullptr && Dictionary_HasEntry(d, name)) {
            return i;
         }
      }
      return -1;
   }

   TempRoot root_;
   MsgCallback saved_;
};
