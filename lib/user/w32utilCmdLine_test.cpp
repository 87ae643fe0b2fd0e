/*
 * w32utilCmdLine_test.cpp --
 *
 *    Command-line quoting of argument vectors: a pinned vector, agreement
 *    with Python's subprocess.list2cmdline where the two rules agree, and
 *    the round trip through the platform's split into arguments.
 */
#include "platform/platEvent.h"
#include "platform/platProcess.h"
#include "user/w32util.h"

#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string
CommandLine(const std::vector<std::string> &args)
{
   std::vector<const char *> argv;
   for (const std::string &a : args) {
      argv.push_back(a.c_str());
   }
   argv.push_back(nullptr);
   char *line = W32Util_ArgvToCommandLine(argv.data());
   std::string text = line;
   free(line);
   return text;
}

/* Vectors of 0-4 arguments of 0-6 characters from blanks, tabs, quotes, backslashes, letters. */
std::vector<std::vector<std::string>>
GeneratedVectors(size_t count)
{
   static const char alphabet[] = {'a', 'b', ' ', '\t', '"', '\\', '\\'};
   std::mt19937 random(41);
   std::vector<std::vector<std::string>> vectors;
   for (size_t i = 0; i < count; i++) {
      std::vector<std::string> v(random() % 5);
      for (std::string &arg : v) {
         size_t length = random() % 7;
         for (size_t k = 0; k < length; k++) {
            arg += alphabet[random() % sizeof alphabet];
         }
      }
      vectors.push_back(v);
   }
   return vectors;
}

TEST(W32UtilCmdLine, PinnedFourArgumentVector)
{
   EXPECT_EQ("a \"b c\" \"\" \"x\\\\\\\"y\" ", CommandLine({"a", "b c", "", "x\\\"y"}));
   EXPECT_EQ("", CommandLine({}));
   /* Backslashes are doubled only before a quote and before the closing quote. */
   EXPECT_EQ("\"a\\ b\\\\\" plain\\ ", CommandLine({"a\\ b\\", "plain\\"}));
}

TEST(W32UtilCmdLine, SplitGivesTheVectorBack)
{
   for (const std::vector<std::string> &v : GeneratedVectors(400)) {
      std::string line = "prog " + CommandLine(v);
      char **split = PlatProcess_SplitCommandLine(line.c_str());
      std::vector<std::string> back;
      for (char **p = split + 1; split[0] != nullptr && *p != nullptr; p++) {
         back.push_back(*p);
      }
      PlatProcess_FreeArgv(split);
      EXPECT_EQ(v, back) << line;
   }
}

TEST(W32UtilCmdLine, AgreesWithPythonWhereBothQuoteAlike)
{
   /* Python quotes only for blanks, tabs and empty arguments; with a quote and none of those the rules differ. */
   std::vector<std::vector<std::string>> vectors;
   for (const std::vector<std::string> &v : GeneratedVectors(400)) {
      bool agree = true;
      for (const std::string &a : v) {
         bool pythonQuotes = a.empty() || a.find_first_of(" \t") != std::string::npos;
         agree = agree && (pythonQuotes || a.find('"') == std::string::npos);
      }
      if (agree) {
         vectors.push_back(v);
      }
   }
   ASSERT_GT(vectors.size(), 100u);

   TempRoot root;
   std::string input = root.path("vectors");
   {
      std::ofstream out(input, std::ios::binary);
      for (const std::vector<std::string> &v : vectors) {
         for (const std::string &a : v) {
            out << a << '\x01';
         }
         out << '\x02';
      }
   }
   std::string command = "python3 -c 'import subprocess,sys\n"
                         "data=open(sys.argv[1],\"rb\").read().decode()\n"
                         "for v in data.split(\"\\x02\")[:-1]:\n"
                         "  sys.stdout.write(subprocess.list2cmdline(v.split(\"\\x01\")[:-1])+\"\\x02\")\n"
                         "' " + input;
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(nullptr, pipe);
   std::string answers;
   char chunk[4096];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
      answers.append(chunk, n);
   }
   ASSERT_EQ(0, pclose(pipe));
   std::istringstream lines(answers);
   std::string expected;
   for (const std::vector<std::string> &v : vectors) {
      ASSERT_TRUE(std::getline(lines, expected, '\x02'));
      EXPECT_EQ(v.empty() ? expected : expected + " ", CommandLine(v));
   }
}

TEST(W32UtilCmdLine, AChildStartedWithAVectorSeesThatVector)
{
   TempRoot root;
   std::string out = root.path("argv.txt");
   std::vector<std::string> args = {
      "python3", "-c", "import sys; open(sys.argv[1], 'w').write(repr(sys.argv[2:]))", out,
      "a b", "", "x\\\"y", "tail\\", "\ttab\\\\\"", "plain"};
   std::vector<const char *> argv;
   for (const std::string &a : args) {
      argv.push_back(a.c_str());
   }
   argv.push_back(nullptr);
   PlatProcessInformation info;
   ASSERT_TRUE(W32Util_CreateProcessWithArgv(nullptr, argv.data(), nullptr, nullptr, false, 0,
                                             nullptr, nullptr, nullptr, &info));
   ASSERT_EQ(0u, PlatWait_One(info.process, 60000));
   uint32_t code = 1;
   ASSERT_TRUE(PlatProcess_GetExitCode(info.process, &code));
   EXPECT_EQ(0u, code);
   PlatHandle_Close(info.process);
   PlatHandle_Close(info.thread);
   std::ifstream in(out);
   std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_EQ("['a b', '', 'x\\\\\"y', 'tail\\\\', '\\ttab\\\\\\\\\"', 'plain']", seen);
}

} // namespace
