/*
 * lineCapture.h --
 *
 *    Test support of the statistics module: the lines a message hook of
 *    the process log (or a statistics line writer) is given, kept in
 *    order for the test to read.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<std::string> &
StatsTest_Lines(void)
{
   static std::vector<std::string> lines;
   return lines;
}

/* A message hook (LogState::messageHook): keeps the formatted line. */
inline int
StatsTest_CaptureLine(const char *fmt, va_list args)
{
   char text[8192];
   vsnprintf(text, sizeof text, fmt, args);
   StatsTest_Lines().emplace_back(text);
   return (int)StatsTest_Lines().back().size();
}

/* A statistics line writer (StatsLineWriter): keeps the formatted line. */
inline void
StatsTest_SampleLine(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   StatsTest_CaptureLine(fmt, args);
   va_end(args);
}
