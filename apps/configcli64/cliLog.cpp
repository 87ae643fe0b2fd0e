/*
 * cliLog.cpp --
 *
 *    The tool's log facility. A message is formatted whole into one
 *    buffer and written with one write(), so that two messages never mix
 *    on a terminal that standard output and error share. Scopes only
 *    indent; the depth is process-wide (the tool runs one command on one
 *    thread).
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const unsigned kShownByDefault = CLILOG_ERROR | CLILOG_OUTPUT | CLILOG_WARNING;

std::atomic<int> logShown{-1};
int logDepth = 0;

unsigned
CliLogShown(void)
{
   int shown = logShown.load();
   if (shown < 0) {
      unsigned extra = 0;
      const char *env = getenv(CLI_LOG_ENV);
      if (env != nullptr) {
         extra = (unsigned)strtoul(env, nullptr, 0);
      }
      shown = (int)((kShownByDefault | extra) & 0xFFu);
      logShown.store(shown);
   }
   return (unsigned)shown;
}

void
CliLogWriteAll(int fd, const std::string &text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) {
         return;
      }
      done += (size_t)n;
   }
}

void
CliLogEmit(unsigned level, int sink, const char *fmt, va_list args)
{
   bool toLog = sink == CLILOG_SINK_LOG;
   if (toLog && (level & CliLogShown()) == 0) {
      return;
   }
   std::string line;
   if (toLog && (level & CLILOG_OUTPUT) == 0) {
      line.assign(2 * (size_t)logDepth, ' ');
   }
   va_list copy;
   va_copy(copy, args);
   int n = vsnprintf(nullptr, 0, fmt, copy);
   va_end(copy);
   if (n > 0) {
      size_t start = line.size();
      line.resize(start + (size_t)n + 1);
      vsnprintf(&line[start], (size_t)n + 1, fmt, args);
      line.resize(start + (size_t)n);
   }
   line.push_back('\n');
   int fd = !toLog ? sink : (level & CLILOG_OUTPUT) != 0 ? STDOUT_FILENO : STDERR_FILENO;
   CliLogWriteAll(fd, line);
}

}  // namespace

void
CliLog_VPrint(unsigned level, const char *fmt, va_list args)
{
   CliLogEmit(level, CLILOG_SINK_LOG, fmt, args);
}

void
CliLog_Print(unsigned level, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   CliLogEmit(level, CLILOG_SINK_LOG, fmt, args);
   va_end(args);
}

void
CliLog_PrintTo(unsigned level, int sink, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   CliLogEmit(level, sink < 0 ? CLILOG_SINK_LOG : sink, fmt, args);
   va_end(args);
}

void
CliLog_EnterScope(const char *name)
{
   CliLog_Print(CLILOG_TRACE, "{ %s", name != nullptr ? name : "");
   logDepth++;
}

void
CliLog_LeaveScope(void)
{
   if (logDepth > 0) {
      logDepth--;
   }
   CliLog_Print(CLILOG_TRACE, "}");
}

void
CliLog_Reset(void)
{
   logShown.store(-1);
   logDepth = 0;
}

void
Tool_Fatal(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   CliLog_VPrint(CLILOG_ERROR, fmt, args);
   va_end(args);
   exit(1);
}
