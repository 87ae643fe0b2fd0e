/*
 * vmdbPipeFrame.h --
 *
 *    The wire form of one pipe-stream message made of the given strings
 *    (each its lower-case hexadecimal length, a space and its bytes; one
 *    NUL ends the message), for tests, tools and benchmarks that talk to
 *    a pipe stream without one.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

inline std::string
VmdbPipe_FrameMessage(const std::vector<std::string> &strings)
{
   std::string out;
   char header[24];
   for (const std::string &s : strings) {
      snprintf(header, sizeof header, "%zx ", s.size());
      out += header + s;
   }
   out.push_back('\0');
   return out;
}
