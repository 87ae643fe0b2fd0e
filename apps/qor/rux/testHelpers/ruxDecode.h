/*
 * ruxDecode.h --
 *
 *    The Python readers of the server's messages (testdata/, written from
 *    the wire layout) for the tests: bytes in, their lines out.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testsupport/tempRoot.h"

namespace ruxtest {

/* The output of a shell command, which must succeed. */
inline std::string
RunScript(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return "";
   }
   char buf[1024];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   EXPECT_EQ(pclose(p), 0) << out;
   return out;
}

/* The path of a script beside the reader (testdata/). */
inline std::string
Script(const char *name)
{
   std::string decoder = RUX_DECODE_SCRIPT;
   return decoder.substr(0, decoder.rfind('/') + 1) + name;
}

/* Writes the bytes to a file under root and returns what the reader prints (list: a bare list). */
inline std::string
Decode(const TempRoot &root, const void *bytes, size_t length, bool list = false)
{
   std::string path = root.path("wire.bin");
   FILE *f = fopen(path.c_str(), "wb");
   EXPECT_NE(f, nullptr);
   if (f == nullptr) {
      return "";
   }
   if (length > 0) {
      fwrite(bytes, 1, length, f);
   }
   fclose(f);
   return RunScript(std::string("python3 ") + RUX_DECODE_SCRIPT + " " + path +
                    (list ? " list" : ""));
}

}  // namespace ruxtest
