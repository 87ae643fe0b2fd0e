/*
 * traceFamilies_test.cpp --
 *
 *    The trace recorder with every option on (nested calls, failed calls,
 *    unregistered objects): the run-time stream and descriptor calls, the
 *    duplications and the path calls are filed under the right names, and
 *    a traced call that makes further traced calls gives a record for
 *    each. The recorder starts once per process, so one test covers it.
 */
#include "config/config.h"
#include "file/file.h"
#include "misc/win32uPosix.h"
#include "platform/crt.h"
#include "qor/trace/trace.h"

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TraceLine {
   unsigned sequence;
   std::string operation;
   int result;
   bool failed;
   std::string name;
};

/* The record lines of a trace file, by name, in file order. */
std::map<std::string, std::vector<TraceLine>>
ReadTrace(const std::string &path)
{
   std::map<std::string, std::vector<TraceLine>> byName;
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '\t') {
         continue;
      }
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) {
         f.push_back(field);
      }
      if (f.size() != 9) {
         ADD_FAILURE() << line;
         continue;
      }
      TraceLine t{(unsigned)std::stoul(f[0]), f[4], std::stoi(f[5]), f[6] == "FAILED", f[8]};
      byName[t.name].push_back(t);
   }
   return byName;
}

std::vector<std::string>
Operations(const std::vector<TraceLine> &lines)
{
   std::vector<std::string> ops;
   for (const TraceLine &l : lines) {
      ops.push_back(l.operation + (l.failed ? "!" : ""));
   }
   return ops;
}

std::string
Hex8(const char *prefix, unsigned value)
{
   char buf[32];
   snprintf(buf, sizeof buf, "%s%08x", prefix, value);
   return buf;
}

TEST(TraceRecorderFamilies, StreamsDescriptorsDuplicatesAndNestedCalls)
{
   TempRoot root;
   TestLog_Path();
   Config_InstallLayers(nullptr);
   std::string trace = root.path("families.trace");
   for (const char *on : {TRACE_SETTING_ENABLE, TRACE_SETTING_NESTED, TRACE_SETTING_FAILED,
                          TRACE_SETTING_UNREGISTERED}) {
      Config_ParseSetting((std::string(on) + "=TRUE").c_str(), true);
   }
   Config_ParseSetting((std::string(TRACE_SETTING_FILE "=") + trace).c_str(), true);
   Trace_Stop();   // a recorder an earlier test left running
   ASSERT_TRUE(Trace_Start());

   std::string streamPath = root.path("stream.qor");
   std::string fdPath = root.path("numeric.pqdk");
   std::string missing = root.path("missing.pqdk");
   std::string nestedDir = root.path("a/b");

   /* A stream by path, written and closed. */
   FILE *stream = Win32Posix_Fopen(streamPath.c_str(), "w");
   ASSERT_NE(nullptr, stream);
   fputs("config.version = \"8\"\n", stream);
   EXPECT_EQ(0, Win32Posix_Fclose(stream));

   /* A numeric descriptor, duplicated twice; every close files under the path. */
   int fd = Win32Posix_Open(fdPath.c_str(), CRT_O_CREAT | CRT_O_RDWR, 0644);
   ASSERT_GE(fd, 0);
   int copy = Win32Posix_Dup(fd);
   ASSERT_GE(copy, 0);
   int target = Win32Posix_Open(streamPath.c_str(), CRT_O_RDONLY);
   ASSERT_GE(target, 0);
   ASSERT_EQ(target, Win32Posix_Dup2(fd, target));
   EXPECT_EQ(0, Win32Posix_FileLength64(copy));
   EXPECT_EQ(0, Win32Posix_Close(copy));
   EXPECT_EQ(0, Win32Posix_Close(target));

   EXPECT_EQ(0, Win32Posix_Close(fd));

   /* A stream over a descriptor the recorder never saw: named by the number. */
   int raw = open(fdPath.c_str(), O_RDONLY);
   ASSERT_GE(raw, 0);
   FILE *over = Win32Posix_Fdopen(raw, "r");
   ASSERT_NE(nullptr, over);
   EXPECT_EQ(0, Win32Posix_Fclose(over));

   /* Failed calls are recorded with the option, and register nothing. */
   EXPECT_EQ(-1, Win32Posix_Open(missing.c_str(), CRT_O_RDONLY));
   EXPECT_EQ(nullptr, Win32Posix_Fopen(missing.c_str(), "r"));
   EXPECT_EQ(-1, File_GetSizeByName(missing.c_str()));
   /* An unregistered descriptor is filed under the fixed name. */
   EXPECT_EQ(-1, Win32Posix_Close(1 << 20));

   /* Path calls, and a nested one: the directory hierarchy's inner calls are recorded too. */
   EXPECT_FALSE(File_IsRemote(fdPath.c_str()));
   EXPECT_EQ(0, Win32U_Access(fdPath.c_str(), 4));
   EXPECT_TRUE(File_CreateDirHierarchy(nestedDir.c_str()));

   LogCapture log;
   Trace_Stop();
   EXPECT_EQ(0u, log.Count("Trace_ReportOpenObject")) << log.Text();

   std::map<std::string, std::vector<TraceLine>> byName = ReadTrace(trace);
   using Ops = std::vector<std::string>;
   /* The descriptor duplicated onto took the source's name: its close is filed there. */
   EXPECT_EQ((Ops{"Win32Posix_Fopen", "Win32Posix_Fclose", "Win32Posix_Open"}),
             Operations(byName[streamPath]));
   EXPECT_EQ((Ops{"Win32Posix_Open", "Win32Posix_Close", "Win32Posix_Close", "Win32Posix_Close",
                  "File_IsRemote", "Win32U_Access"}),
             Operations(byName[fdPath]));
   EXPECT_EQ((Ops{"Win32Posix_Open!", "Win32Posix_Fopen!", "File_GetSizeByName!"}),
             Operations(byName[missing]));
   EXPECT_EQ((Ops{"Win32Posix_FileLength64"}),
             Operations(byName[Hex8("fd64:", (unsigned)copy)]));
   EXPECT_EQ((Ops{"Win32Posix_Fdopen", "Win32Posix_Fclose"}),
             Operations(byName[Hex8("fd:", (unsigned)raw)]));
   EXPECT_EQ((Ops{"Win32Posix_Close!"}), Operations(byName[Trace_UnregisteredName]));
   /* The outer call's record comes last: it finishes after the calls it made. */
   std::vector<std::string> nested = Operations(byName[nestedDir]);
   ASSERT_GE(nested.size(), 2u);
   EXPECT_EQ("File_CreateDirHierarchy", nested.back());
   EXPECT_NE(nested.end(), std::find(nested.begin(), nested.end(), "File_EnsureDirectory"));
   Config_Exit();
}

} // namespace
