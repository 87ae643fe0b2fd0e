/*
 * qorProcess.h --
 *
 *    Test support: the real pelqar-qor started as a second process with
 *    the test's environment, its standard input empty and its standard
 *    output and error in "qor.out" of the test's root.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/tempRoot.h"

extern char **environ;

/* The process id (-1, with a test failure, when it cannot start). */
inline pid_t
QorTest_Start(const TempRoot &root, const std::vector<std::string> &args)
{
   std::vector<std::string> copies = args;
   std::string program = QOR_PROGRAM;
   std::vector<char *> argv{program.data()};
   for (std::string &arg : copies) {
      argv.push_back(arg.data());
   }
   argv.push_back(nullptr);
   std::string out = root.path("qor.out");
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                    0600);
   pid_t pid = -1;
   EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ));
   posix_spawn_file_actions_destroy(&actions);
   return pid;
}
