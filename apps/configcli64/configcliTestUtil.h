/*
 * configcliTestUtil.h --
 *
 *    Test support of the configuration tool's tests: the real program run
 *    as a child under the test's machine root with its standard output,
 *    standard error and exit status, an in-process capture of what a
 *    call writes to the log, and small registry readers.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "platform/platAccessControl.h"
#include "platform/platRegistry.h"
#include "testsupport/tempRoot.h"

struct ToolRun {
   std::string out;
   std::string err;
   int code = -1;
};

/*
 * Runs the program with shellArgs (shell syntax, inserted as written)
 * and env assignments before it; the machine root is the test's.
 */
inline ToolRun
RunTool(const TempRoot &root, const std::string &shellArgs, const std::string &env = "")
{
   std::string out = root.path("tool.out"), err = root.path("tool.err");
   std::string command = env + " '" CONFIGCLI64_PROGRAM "' " + shellArgs + " >'" + out +
                         "' 2>'" + err + "'; echo $?";
   ToolRun run;
   std::string status = TestSupport_RunCommand(command);
   run.code = status.empty() ? -1 : std::stoi(status);
   run.out = TestSupport_ReadFile(out);
   run.err = TestSupport_ReadFile(err);
   return run;
}

/* What a call wrote to standard output and error, and its result. */
struct Captured {
   std::string out;
   std::string err;
   int32_t result = 0;
};

inline Captured
Capture(const std::function<int32_t()> &fn)
{
   Captured c;
   fflush(stdout);
   fflush(stderr);
   testing::internal::CaptureStdout();
   testing::internal::CaptureStderr();
   c.result = fn();
   c.out = testing::internal::GetCapturedStdout();
   c.err = testing::internal::GetCapturedStderr();
   return c;
}

/* Runs a command line through the root table in process. */
inline Captured
RunLine(const std::string &line)
{
   return Capture([&] { return Cmd_ExecuteLine(line.c_str()); });
}

/* Sets the log's shown levels for one scope. */
class LogLevels {
public:
   explicit LogLevels(unsigned levels)
   {
      setenv(CLI_LOG_ENV, std::to_string(levels).c_str(), 1);
      CliLog_Reset();
   }
   ~LogLevels()
   {
      unsetenv(CLI_LOG_ENV);
      CliLog_Reset();
   }
   LogLevels(const LogLevels &) = delete;
   LogLevels &operator=(const LogLevels &) = delete;
};

/* A value of HKEY_LOCAL_MACHINE\path: its type and bytes; type REG_NONE and "" when absent. */
inline std::pair<uint32_t, std::string>
ReadValue(const std::string &path, const char *name)
{
   HKEY key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) {
      return {REG_NONE, ""};
   }
   uint32_t type = REG_NONE, size = 0;
   std::string data;
   if (PlatReg_QueryValue(key, name, &type, nullptr, &size) == 0) {
      data.resize(size);
      PlatReg_QueryValue(key, name, &type, (uint8_t *)data.data(), &size);
   } else {
      type = REG_NONE;
   }
   PlatReg_CloseKey(key);
   return {type, data};
}

/* UTF-16LE bytes of ASCII text with its terminator, as REG_SZ holds it. */
inline std::string
WideBytes(const std::string &ascii)
{
   std::string out;
   for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
   }
   out.append(2, '\0');
   return out;
}

/* Writes a value below HKEY_LOCAL_MACHINE (keys created as needed); true on success. */
inline bool
WriteValue(const std::string &path, const char *name, uint32_t type, const std::string &data)
{
   HKEY key;
   if (PlatReg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, 0, KEY_ALL_ACCESS, &key,
                         nullptr) != 0) {
      return false;
   }
   bool ok = PlatReg_SetValue(key, name, type, (const uint8_t *)data.data(),
                              (uint32_t)data.size()) == 0;
   PlatReg_CloseKey(key);
   return ok;
}

inline bool
WriteDword(const std::string &path, const char *name, uint32_t number)
{
   return WriteValue(path, name, REG_DWORD, std::string((const char *)&number, 4));
}

inline bool
KeyExists(const std::string &path)
{
   HKEY key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != 0) {
      return false;
   }
   PlatReg_CloseKey(key);
   return true;
}

/* The lines of a text. */
inline std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return lines;
}
