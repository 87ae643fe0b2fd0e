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
#include "testsupport/tempRoot.h"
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
RunToEnd(const std::vector<std::string> &args, const std::string &out)
{
   return TestSupport_RunToFile(args, out);
}
