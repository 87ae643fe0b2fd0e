/*
 * crashFixture.h --
 *
 *    What the crash-state tests share: a fixture over a temporary
 *    directory that records a writer there and hands every sampled crash
 *    state to a check, and the helpers that read the writer's
 *    acknowledgements and run the system's own programs on a state.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "crashState.h"
#include "testsupport/tempRoot.h"

/* The last n of the notes' lines "<word> n", 0 when there is none. */
inline uint32_t
LastSaid(const std::string &notes, const char *word)
{
   uint32_t last = 0;
   size_t at = 0;
   std::string prefix = std::string(word) + " ";
   while ((at = notes.find(prefix, at)) != std::string::npos) {
      last = (uint32_t)strtoul(notes.c_str() + at + prefix.size(), nullptr, 10);
      at += prefix.size();
   }
   return last;
}

/* Runs a program to its end; its exit code (-1 when it did not exit) and output. */
inline int
RunToEnd(const std::vector<std::string> &argv, std::string *out)
{
   return CrashState_Run(argv, out);
}

class CrashFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = root_.path("files");
      ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
   }

   /* Records argv over dir_ as it stands now; the run's recording. */
   CrashRecording Record(const std::vector<std::string> &argv, long dropSync = 0)
   {
      CrashRecording rec = CrashState_Snapshot(dir_);
      std::vector<std::string> lines;
      int rc = CrashState_Record(argv, dir_, root_.path("calls.log"), dropSync, &lines);
      EXPECT_EQ(rc, 0) << "the writer failed";
      CrashState_Read(root_.path("calls.log"), &rec);
      EXPECT_EQ(rec.error, "");
      return rec;
   }

   /* CrashState_Check over dir_, saying how many states were tried of how many changes. */
   CrashOutcome Check(const CrashRecording &rec, const CrashSampling &sampling,
                      const std::function<std::string(const std::string &)> &check)
   {
      CrashOutcome o = CrashState_Check(rec, sampling, dir_, check);
      size_t syncs = 0;
      for (const CrashChange &c : rec.changes) {
         syncs += c.op == CrashOp::Sync || c.op == CrashOp::SyncDir;
      }
      printf("%zu changes, %zu syncs: %zu crash states tried, %zu passed\n",
             rec.changes.size(), syncs, o.tried, o.passed);
      return o;
   }

   static std::string Failures(const CrashOutcome &o)
   {
      std::string all;
      for (const std::string &f : o.failures) {
         all += f + "\n";
      }
      return all;
   }

   TempRoot root_;
   std::string dir_;
};

