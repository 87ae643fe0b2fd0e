/*
 * logLines.h --
 *
 *    Test support of the installer's tests: the log file read back as
 *    UTF-8 lines, and the pattern of one line ("stamp:level text").
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bootstrapper/CString.h"

/* The log file decoded from UTF-16LE. */
inline std::string
ReadLog(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   CString text;
   for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
   }
   return CStr::ToUtf8(text);
}

inline std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> out;
   size_t at = 0;
   for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      out.push_back(text.substr(at, end - at));
   }
   EXPECT_EQ(at, text.size()) << "every line ends in CR LF";
   return out;
}

/* Group 1: the level name, group 2: the text. */
inline const std::regex kLine(
   "^\\d{14}:(NOTICE |ERROR\\*\\*|WARNING|INFO   |\\*\\*ERROR\\*\\*|DEBUG  |) (.*)$");

/* The texts of the lines of a log file, byte-order marks and stamps
 * removed. */
inline std::vector<std::string>
LogMessages(const std::string &path)
{
   std::string text = ReadLog(path);
   for (size_t at; (at = text.find("\xEF\xBB\xBF")) != std::string::npos;) {
      text.erase(at, 3);
   }
   std::vector<std::string> out;
   for (const std::string &line : Lines(text)) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) {
         out.push_back(m[2].str());
      }
   }
   return out;
}
