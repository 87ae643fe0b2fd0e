/*
 * trace_test.cpp --
 *
 *    The call-timing trace recorder in a real run: eight threads open and
 *    close files of their own through the file layer while the recorder
 *    runs; the trace file is then read back by a small Python parser. The
 *    recorder starts once per process, so one test covers the run.
 */
#include "config/config.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "qor/trace/trace.h"

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/* For every name: its record count, whether it alternates open, close from an open, and its operations. */
const char kParser[] = R"PY(
import sys
seen = set()
duplicates = 0
names = {}
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if not line or line.startswith("\t"):
        continue
    f = line.split("\t")
    if len(f) != 9:
        print("BAD", repr(line)); continue
    seq = int(f[0])
    if seq in seen:
        duplicates += 1
    seen.add(seq)
    names.setdefault(f[8], []).append((seq, f[4], f[6]))
print("DUPLICATES", duplicates)
for name, recs in names.items():
    ops = [op for _, op, _ in recs]
    ordered = all(ops[i] == ("FileIO_Open" if i % 2 == 0 else "FileIO_CloseDescriptor")
                  for i in range(len(ops)))
    if ops and ops[0] == "File_MakeDirectory":
        ordered = ops == ["File_MakeDirectory", "File_EnsureDirectory"]
    rising = all(recs[i][0] < recs[i + 1][0] for i in range(len(recs) - 1))
    print("NAME", name, len(recs), int(ordered and rising))
)PY";

std::string
RunParser(const TempRoot &root, const std::string &trace)
{
   std::string script = root.path("parse.py");
   std::ofstream(script) << kParser;
   std::string command = "python3 " + script + " " + trace;
   FILE *pipe = popen(command.c_str(), "r");
   std::string out;
   if (pipe == nullptr) {
      return out;
   }
   char chunk[4096];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
      out.append(chunk, n);
   }
   pclose(pipe);
   return out;
}

/* A stop and a new start in one process: the second run records as the first. */
TEST(TraceRecorder, StartsAgainAfterAStop)
{
   TempRoot root;
   TestLog_Path();
   Config_InstallLayers(nullptr);
   Config_ParseSetting(TRACE_SETTING_ENABLE "=TRUE", true);
   std::string path = root.path("again.pqdk");
   std::ofstream(path) << "x";
   for (int run = 0; run < 2; run++) {
      SCOPED_TRACE(run);
      std::string trace = root.path("run" + std::to_string(run) + ".trace");
      Config_ParseSetting((std::string(TRACE_SETTING_FILE "=") + trace).c_str(), true);
      ASSERT_TRUE(Trace_Start());
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN));
      FileIO_CloseDescriptor(&fd);
      Trace_Stop();
      EXPECT_FALSE(TestSupport_ReadFile(trace).empty()) << "no trace written by run " << run;
   }
   Config_Exit();
}

TEST(TraceRecorder, EightThreadsOpeningAndClosingFileTheirRecordsInOrder)
{
   const int kThreads = 8;
   const int kRounds = 50;
   TempRoot root;
   TestLog_Path();
   Config_InstallLayers(nullptr);
   std::string trace = root.path("calls.trace");
   Config_ParseSetting(TRACE_SETTING_ENABLE "=TRUE", true);
   Config_ParseSetting((std::string(TRACE_SETTING_FILE "=") + trace).c_str(), true);

   Trace_Stop();   // a recorder an earlier test left running
   EXPECT_TRUE(Trace_Start());
   EXPECT_FALSE(Trace_SetNested(true));
   EXPECT_FALSE(Trace_SetFileName("elsewhere"));

   std::vector<std::string> paths;
   for (int t = 0; t < kThreads; t++) {
      paths.push_back(root.path("file" + std::to_string(t) + ".pqdk"));
      std::ofstream(paths.back()) << "x";
   }
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&paths, t] {
         for (int i = 0; i < kRounds; i++) {
            FileIODescriptor fd;
            FileIO_InitDescriptor(&fd);
            if (FileIO_Open(&fd, paths[t].c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) ==
                FILEIO_SUCCESS) {
               FileIO_CloseDescriptor(&fd);
            }
         }
         /* A failed open is not recorded: the failed-calls option is off. */
         FileIODescriptor missing;
         FileIO_InitDescriptor(&missing);
         FileIO_Open(&missing, (paths[t] + ".missing").c_str(), FILEIO_OPEN_ACCESS_READ,
                     FILEIO_OPEN);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   /* One file stays open through the stop; closing a never-opened record files nothing. */
   std::string leftOpen = root.path("left-open.pqdk");
   std::ofstream(leftOpen) << "x";
   FileIODescriptor open;
   FileIO_InitDescriptor(&open);
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&open, leftOpen.c_str(), FILEIO_OPEN_ACCESS_READ,
                                         FILEIO_OPEN));
   FileIODescriptor never;
   FileIO_InitDescriptor(&never);
   FileIO_CloseDescriptor(&never);

   /* With the nested option off, the directory test File_EnsureDirectory makes inside is not filed. */
   std::string dir = root.path("existing-dir");
   ASSERT_TRUE(File_MakeDirectory(dir.c_str()));
   ASSERT_TRUE(File_EnsureDirectory(dir.c_str()));

   LogCapture log;
   Trace_Stop();
   FileIO_CloseDescriptor(&open);
   EXPECT_TRUE(Trace_SetNested(false));

   EXPECT_EQ(1u, log.Count("Trace_ReportOpenObject: \"" + leftOpen + "\"")) << log.Text();
   std::string parsed = RunParser(root, trace);
   std::istringstream lines(parsed);
   std::map<std::string, std::pair<int, int>> names;
   std::string line;
   int duplicates = -1;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "DUPLICATES") {
         words >> duplicates;
      } else if (kind == "NAME") {
         std::string name;
         int count = 0, ordered = 0;
         words >> name >> count >> ordered;
         names[name] = {count, ordered};
      } else {
         ADD_FAILURE() << line;
      }
   }
   EXPECT_EQ(0, duplicates) << parsed;
   for (const std::string &path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(2 * kRounds, names[path].first);
      EXPECT_EQ(1, names[path].second);
      EXPECT_EQ(0u, names.count(path + ".missing"));
   }
   EXPECT_EQ(1, names[leftOpen].first);
   EXPECT_EQ(std::make_pair(2, 1), names[dir]);
   EXPECT_EQ(0u, names.count(Trace_UnregisteredName));
   Config_Exit();
}

} // namespace
