/*
 * ruxWrapperTestHelpers.h --
 *
 *    What the tests of the wrapper's road share: a value of the machine's
 *    registry (the installed product, its install directory) and a
 *    program run to its end (qorHost making a sample machine).
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"

extern char **environ;

/* Sets a string value under HKEY_LOCAL_MACHINE (the key made when missing). */
inline void
SetMachineValue(const char *keyName, const char *name, const std::string &value)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, name, 0, REG_SZ,
                                  reinterpret_cast<const uint8_t *>(value.c_str()),
                                  static_cast<uint32_t>(value.size() + 1)),
             0);
   PlatReg_CloseKey(key);
}

/* Runs a program to its end, its output into the file out: its exit status, -1 when it cannot run. */
inline int
RunToEnd(std::vector<std::string> args, const std::string &out)
{
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, 1, 2);
   pid_t pid = -1;
   int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   int status = 0;
   if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}
