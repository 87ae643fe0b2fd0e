/*
 * userTestUtil.h --
 *
 *    Helpers of the user module's tests: taking a returned string, an
 *    environment variable set for one scope, and bodies that run in a
 *    child process (with a log file, or with files for standard input and
 *    output) and report "" or what went wrong.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "log/log.h"
#include "platform/platEnv.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

/* The string (freed), or "<NULL>". */
inline std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "<NULL>";
   free(s);
   return r;
}

/* What a child body reads: the log, or its standard output. */
typedef std::function<std::string()> TestReader;
typedef std::function<std::string(const TestReader &)> TestBody;

/*
 * Runs body in a child process under a fresh machine root; setup (given
 * the root) prepares what body reads and returns that reader, or NULL
 * reader with a failure text.
 */
inline void
RunInChild(const std::function<TestReader(TempRoot &, std::string *)> &setup,
           const TestBody &body)
{
   EXPECT_EXIT(
      {
         std::string failure;
         {
            TempRoot root;
            TestReader reader = setup(root, &failure);
            if (failure.empty()) {
               failure = body(reader);
            }
            Log_Exit();
         }
         if (!failure.empty()) {
            fprintf(stderr, "%s\n", failure.c_str());
            _exit(1);
         }
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

/* body runs with the process log in a file of its own; the reader gives its text. */
inline void
RunWithLog(const TestBody &body)
{
   RunInChild(
      [](TempRoot &root, std::string *failure) -> TestReader {
         std::string path = root.path("test.log");
         if (!Log_Init(path.c_str(), nullptr, nullptr, "UserTest", "1")) {
            *failure = "Log_Init failed";
         }
         return [path] { return TestSupport_ReadFile(path); };
      },
      body);
}

/* body runs with input as standard input; the reader gives its standard output. */
inline void
RunWithConsole(const std::string &input, const TestBody &body)
{
   RunInChild(
      [input](TempRoot &root, std::string *failure) -> TestReader {
         std::string in = root.path("in");
         std::string out = root.path("out");
         TestSupport_WriteFile(in, input);
         if (freopen(in.c_str(), "r", stdin) == nullptr ||
             freopen(out.c_str(), "w", stdout) == nullptr) {
            *failure = "cannot redirect";
         }
         return [out] {
            fflush(stdout);
            return TestSupport_ReadFile(out);
         };
      },
      body);
}
