/*
 * viriHostFixture.h --
 *
 *    Test support of the host services: a fresh machine (its own root, a
 *    fixture machine id, a set Windows version record), a database with
 *    the process's poll loop, settings files written before start, the
 *    host services created on them, and helpers that read the tree and
 *    run the poll loop until something has happened. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/preference.h"
#include "file/file.h"
#include "file/fileInt.h"
#include "platform/platEnv.h"
#include "platform/platWinVersion.h"
#include "pollDefault/poll.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "user/w32util.h"
#include "uuid/uuidInt.h"
#include "vmdb/vmdb.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"

/* The machine id of the fixture machine (32 hex digits). */
#define VIRI_FIXTURE_MACHINE_ID "0123456789abcdef0123456789abcdef"

class ViriHostFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      TestLog_Path();
      VThread_Init(-1, nullptr);
   }

   void SetUp() override
   {
      root_ = std::make_unique<TempRoot>();
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("machine-id"),
                                        VIRI_FIXTURE_MACHINE_ID "\n"));
      SaveEnv("PELQAR_MACHINE_ID", &savedMachineId_);
      SaveEnv("PELQAR_DMI_ID", &savedDmiId_);
      PlatEnv_Set("PELQAR_MACHINE_ID", root_->path("machine-id").c_str());
      /* The firmware's identity: none until a test writes its files there. */
      PlatEnv_Set("PELQAR_DMI_ID", root_->path("dmi-id").c_str());
      ForgetHostIdentity();
      PlatWinVersion v;
      PlatWinVersion_GetDefault(&v);
      v.major = 6;
      v.minor = 1;
      v.build = 7601;
      snprintf(v.csdVersion, sizeof v.csdVersion, "Service Pack 1");
      PlatWinVersion_Set(&v);
      Poll_InitDefault();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      ASSERT_NE(poll, nullptr);
      ASSERT_EQ(Vmdb_AllocCtx(db, &reader), 0);
   }

   void TearDown() override
   {
      Stop();
      Vmdb_FreeCtx(reader);
      if (poll != nullptr) {
         poll->ops->release(poll);
      }
      Vmdb_ReleaseDb(db);
      if (prefsStarted_) {
         Preference_Exit();
         prefsStarted_ = false;
      }
      Poll_Exit();
      PlatWinVersion_Set(nullptr);
      RestoreEnv("PELQAR_MACHINE_ID", savedMachineId_);
      RestoreEnv("PELQAR_DMI_ID", savedDmiId_);
      /* Later tests of this process see the host's own identity again. */
      ForgetHostIdentity();
      root_.reset();
   }

   /* The host's UUID and lock host ids are computed again from the firmware. */
   static void ForgetHostIdentity()
   {
      UuidResetProcessState();
      FileResetMachineIds();
   }
   static void SaveEnv(const char *name, std::optional<std::string> *saved)
   {
      char *value = PlatEnv_Get(name);
      if (value != nullptr) {
         *saved = value;
      } else {
         saved->reset();
      }
      free(value);
   }
   static void RestoreEnv(const char *name, const std::optional<std::string> &saved)
   {
      PlatEnv_Set(name, saved ? saved->c_str() : nullptr);
   }

   /* Writes a file of the user's application-data directory ("preferences.ini"). */
   void WriteUserFile(const char *name, const std::string &text)
   {
      WriteAt(W32Util_GetAppDataPathWith(name), text);
   }
   /* Writes a file of the product's machine-wide application-data directory ("config.ini"). */
   void WriteMachineFile(const char *name, const std::string &text)
   {
      WriteAt(W32Util_GetProductAppDataDir(name), text);
   }

   /* Creates the host services with modeFlags; the status of VIRI_Alloc. */
   VmdbError Start(uint32_t modeFlags)
   {
      if (!prefsStarted_) {
         Preference_DisablePolling();
         Preference_Init();
         prefsStarted_ = true;
      }
      char *error = nullptr;
      VmdbError err = VIRI_Alloc(db, poll, launchFn, modeFlags, &viri, &error);
      lastAllocError = error != nullptr ? error : "";
      free(error);
      if (err >= 0) {
         char path[VMDB_PATH_SIZE];
         VIRI_GetHostPath(viri, path);
         hostPath = path;
      }
      return err;
   }

   /* A synchronous shutdown of the host services, when they run. */
   void Stop()
   {
      if (viri != nullptr) {
         VIRI_Shutdown(viri, false);
         viri = nullptr;
      }
   }

   /* The value at an absolute path, "<none>" when it has none or the read fails. */
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(reader, nullptr, path.c_str(), &value) < 0 || value == nullptr) {
         free(value);
         return "<none>";
      }
      std::string text = value;
      free(value);
      return text;
   }
   std::string Host(const std::string &relative) { return Get(hostPath + relative); }

   /*
    * "path = value" of every node with a value at and below relative (a
    * path under the host path, which is taken off), in walk order: the
    * text of the golden dumps in testdata/.
    */
   std::string DumpHost(const std::string &relative)
   {
      struct Walk {
         size_t cut;
         std::string text;
      } walk = {hostPath.size(), ""};
      Vmdb_WalkTree(
         reader, (hostPath + relative).c_str(),
         [](VmdbCtx *c, const char *path, void *data) -> int {
            auto *w = static_cast<Walk *>(data);
            char *value = nullptr;
            if (Vmdb_GetAlloc(c, nullptr, path, &value) >= 0 && value != nullptr &&
                *value != '\0') {
               w->text += std::string(path).substr(w->cut) + " = " + value + "\n";
            }
            free(value);
            return 0;
         },
         &walk, VMDB_WALK_PREORDER);
      return walk.text;
   }

#ifdef PQ_VIRI_TESTDATA
   /*
    * Checks text against the golden file name of the module's testdata/
    * byte for byte; with PQ_UPDATE_GOLDEN in the environment it writes
    * the file first.
    */
   void ExpectGolden(const std::string &text, const char *name)
   {
      std::string golden = std::string(PQ_VIRI_TESTDATA) + "/" + name;
      if (getenv("PQ_UPDATE_GOLDEN") != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(golden, text));
      }
      EXPECT_EQ(text, TestSupport_ReadFile(golden));
   }
#endif

   /* Runs the poll loop until cond holds; false when 60 s passed first. */
   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      return true;
   }

   /*
    * Runs a host command as client: op with the inputs (names below "in/")
    * in a new element of "<host path><root>cmd/##", then the poll loop until
    * it ends. *cmd gets the element, the result is its operation node.
    */
   std::string RunHostCommand(VmdbCtx *client, const std::string &root, const std::string &op,
                              const std::map<std::string, std::string> &in, std::string *cmd)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client, (hostPath + root + "cmd/##").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      EXPECT_EQ(Vmdb_BeginTransaction(client), 0);
      EXPECT_EQ(Vmdb_Set(client, (std::string(element) + "op").c_str(), op.c_str()), 0);
      for (const auto &[name, value] : in) {
         std::string p = std::string(element) + "op/" + op + "/in/" + name;
         EXPECT_EQ(Vmdb_Set(client, p.c_str(), value.c_str()), 0) << p;
      }
      EXPECT_EQ(Vmdb_EndTransaction(client, true), 0);
      *cmd = element;
      EXPECT_TRUE(PumpUntil([&] {
         std::string s = Get(*cmd + "status");
         return s == "done" || s == "error";
      }));
      return *cmd + "op/" + op + "/";
   }

   std::unique_ptr<TempRoot> root_;
   std::optional<std::string> savedMachineId_, savedDmiId_;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *reader = nullptr;
   VIRIContext *viri = nullptr;
   VIRILaunchFn launchFn = nullptr;   /* given to VIRI_Alloc: NULL starts the VM process itself */
   std::string hostPath;
   std::string lastAllocError;

private:
   static void WriteAt(char *path, const std::string &text)
   {
      ASSERT_NE(path, nullptr);
      std::string p = path;
      free(path);
      char *dir = nullptr;
      File_SplitDirBase(p.c_str(), &dir, nullptr);
      File_CreateDirHierarchy(dir);
      free(dir);
      ASSERT_TRUE(TestSupport_WriteFile(p, text));
   }

   bool prefsStarted_ = false;
};
