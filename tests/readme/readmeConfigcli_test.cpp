/*
 * readmeConfigcli_test.cpp --
 *
 *    The configuration tool's README commands as a user runs them, in the
 *    README's order on one fresh machine root: the bare program (its two
 *    usage lines, exit 0), "-c /opt/product" (stored, exit 0) and
 *    "-- show addresses all" (one line per object and the result word,
 *    exit 1: the command's result).
 */
#include "readmeLine.h"

#include <string>

namespace {

TEST(ReadmeConfigcli, UsageThenTheProductDirectoryThenEveryObjectsAddress)
{
   TempRoot root;
   const char tool[] = "build/release/apps/configcli64/configcli64";
   ReadmeRun usage = Readme_Run(root, tool);
   EXPECT_EQ(usage.status, 0) << usage.err;
   EXPECT_EQ(usage.out + usage.err, "usage: configcli64 -c <product directory>\n"
                                    "       configcli64 -- <command> [<arguments>]\n");

   std::string program = Readme_ForThisBuild(tool);
   std::string out = root.path("tool.out");
   EXPECT_EQ(TestSupport_RunToFile({program, "-c", "/opt/product"}, out), 0);
   EXPECT_NE(TestSupport_ReadFile(out).find("\"/opt/product\""), std::string::npos)
      << TestSupport_ReadFile(out);

   std::string err = root.path("tool.err");
   std::string status = TestSupport_RunCommand("'" + program + "' -- show addresses all >'" +
                                               out + "' 2>'" + err + "'; echo $?");
   EXPECT_EQ(status, "1\n") << TestSupport_ReadFile(err);
   std::string text = TestSupport_ReadFile(out);
   std::string expected;
   for (int i = 0; i < 10; i++) {
      expected += "pqnet" + std::to_string(i) + " <none> 255.255.255.0\n";
   }
   EXPECT_EQ(text, expected + "OK\n");
}

}  // namespace
