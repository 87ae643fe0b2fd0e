/*
 * qorExtensions_test.cpp --
 *
 *    The extension modules the configuration names, in the real VM
 *    process: pelqar-qor powers a machine on with module texts in its
 *    settings and a module directory holding the test library; each
 *    plain module text gets its instance at the display side's start (the
 *    library records it), a name that is not plain is refused and the
 *    others still come, and the clean stop destroys every instance.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qor/input/extModules.h"
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

namespace {

size_t
Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

TEST(QorExtensionsTest, TheConfiguredModulesGetTheirInstancesAndTheStopEndsThem)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::string modules = root.path("modules");
   std::filesystem::create_directories(dir);
   std::filesystem::create_directories(modules);
   ASSERT_EQ(chmod(modules.c_str(), 0755), 0);
   ASSERT_EQ(symlink(PQ_EXT_TEST_LIB, (modules + "/libpqexttest.so").c_str()), 0);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   std::string trace = root.path("trace.txt");
   const std::string first = "pqexttest,first,file=" + trace;
   const std::string second = "pqexttest,second,file=" + trace;
   const std::string list = first + ";pq.ext,file=" + trace + ";;" + second;

   pid_t qor = QorTest_Start(root, {"-x", "-s", "qor.idleTimeout=60", "-s",
                                    std::string(EXT_DIR_SETTING) + "=" + modules, "-s",
                                    std::string(EXT_LIST_SETTING) + "=" + list, config});
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   int status = QorTest_WaitUntil(qor, [&] { return Count(TestSupport_ReadFile(trace), "create ") == 2; });
   std::string out = TestSupport_ReadFile(root.path("qor.out"));
   ASSERT_EQ(status, -1) << out;
   std::string made = TestSupport_ReadFile(trace);
   EXPECT_EQ(made, "create " + first + "\ncreate " + second + "\n");

   /* The clean stop, once the machine runs (its log says so). */
   const std::string log = dir + "/pelqar.log";
   ASSERT_EQ(QorTest_WaitUntil(qor, [&] {
                return TestSupport_ReadFile(log).find("QOR: no host is attached") !=
                       std::string::npos;
             }),
             -1)
      << TestSupport_ReadFile(log);
   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
   std::string all = TestSupport_ReadFile(trace);
   EXPECT_EQ(Count(all, "destroy " + first + "\n"), 1u) << all;
   EXPECT_EQ(Count(all, "destroy " + second + "\n"), 1u) << all;
   EXPECT_EQ(Count(all, "pq.ext"), 0u) << all;   // refused before any file was opened
}

}  // namespace
