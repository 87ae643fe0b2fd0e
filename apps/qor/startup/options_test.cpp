/*
 * options_test.cpp --
 *
 *    The option scanner against glibc's getopt(3) in its POSIX mode on
 *    vectors of '-' words, and the cases where it means to differ: the
 *    '/' prefix, a lone "-" consumed, the letter ':' and error reporting
 *    off.
 */
#include "qor/startup/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* Every result, argument and final index of a scan, as one text. */
template <typename Next>
std::string
Scan(const std::vector<const char *> &words, Next next, const char **arg, int *index)
{
   std::vector<char *> argv;
   for (const char *w : words) {
      argv.push_back(const_cast<char *>(w));
   }
   argv.push_back(nullptr);
   std::string seen;
   for (int guard = 0; guard < 32; guard++) {
      int c = next((int)words.size(), argv.data());
      if (c == -1) {
         break;
      }
      seen += (char)c;
      if (*arg != nullptr) {
         seen += "=" + std::string(*arg);
      }
      seen += ' ';
   }
   return seen + "| " + std::to_string(*index);
}

TEST(Options, AgreesWithPosixGetoptOnDashWords)
{
   const std::vector<std::vector<const char *>> vectors = {
      {"p"},
      {"p", "-a"},
      {"p", "-ab", "-c"},
      {"p", "-ab", "next", "-c"},
      {"p", "-o", "value", "-a"},
      {"p", "-ovalue", "-a"},
      {"p", "-aovalue"},
      {"p", "-ao", "value", "rest"},
      {"p", "-o"},
      {"p", "-a", "-o"},
      {"p", "-z", "-a"},
      {"p", "-azb"},
      {"p", "--", "-a"},
      {"p", "-a", "--", "-b"},
      {"p", "word", "-a"},
      {"p", "-o", "--", "-a"},
      {"p", "-o", "-a", "-b"},
   };
   setenv("POSIXLY_CORRECT", "1", 1);
   for (const auto &words : vectors) {
      std::string joined;
      for (const char *w : words) {
         joined += std::string(w) + " ";
      }
      SCOPED_TRACE(joined);
      optind = 0;   // glibc starts afresh
      opterr = 0;
      std::string want = Scan(
         words, [](int argc, char **argv) { return getopt(argc, argv, "abco:"); },
         const_cast<const char **>(&optarg), &optind);
      Options_Reset();
      Options_ReportErrors = true;
      std::string got = Scan(
         words, [](int argc, char **argv) { return Options_Next(argc, argv, "abco:", nullptr); },
         &Options_Argument, &Options_Index);
      EXPECT_EQ(got, want);
   }
   unsetenv("POSIXLY_CORRECT");
}

TEST(Options, WhatDiffersFromGetopt)
{
   struct Case {
      std::vector<const char *> words;
      bool reportErrors;
      const char *slash;   // the "/" option string; NULL: the "-" one
      const char *expected;
   } cases[] = {
      /* '/' words use their own option string. */
      {{"p", "/x", "-a"}, true, "x", "x a | 3"},
      {{"p", "/a"}, true, "x", "? | 2"},
      {{"p", "/a", "/o", "v"}, true, nullptr, "a o=v | 4"},
      /* A word with a second '/' is a path, not an option. */
      {{"p", "/tmp/vm.qor", "-a"}, true, nullptr, "| 1"},
      /* A lone "-" is consumed and ends the options. */
      {{"p", "-a", "-", "-b"}, true, nullptr, "a | 3"},
      /* The letter ':' is never an option. */
      {{"p", "-:"}, true, nullptr, "? | 2"},
      {{"p", "-:"}, false, nullptr, ": | 2"},
      /* Without error reporting the letter itself comes back. */
      {{"p", "-z"}, false, nullptr, "z | 2"},
      {{"p", "-o"}, false, nullptr, "o | 2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.expected);
      Options_Reset();
      Options_ReportErrors = c.reportErrors;
      static const char *slash;
      slash = c.slash;
      std::string got = Scan(
         c.words,
         [](int argc, char **argv) { return Options_Next(argc, argv, "abco:", slash); },
         &Options_Argument, &Options_Index);
      EXPECT_EQ(got, c.expected);
   }
   Options_ReportErrors = true;
   /* The same-string form and the letter just scanned. */
   Options_Reset();
   const char *words[] = {"p", "/o", "v", "-q", nullptr};
   EXPECT_EQ(Options_NextSame(4, const_cast<char *const *>(words), "o:"), 'o');
   EXPECT_EQ(Options_Prefix, '/');
   EXPECT_EQ(Options_NextSame(4, const_cast<char *const *>(words), "o:"), '?');
   EXPECT_EQ(Options_Letter, 'q');
   EXPECT_EQ(Options_Prefix, '-');
}

}  // namespace
