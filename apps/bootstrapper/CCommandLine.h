/*
 * CCommandLine.h --
 *
 *    The installer's command line: the program token, the switches with
 *    their values and the values that follow no switch. Any token that
 *    starts with '/' or '-' is a switch (names are case-sensitive); the
 *    tokens after it are its values, each stored in double quotes and
 *    joined with ", ". Built once, read-only afterwards.
 */
#pragma once

#include <cstdint>
#include <map>

#include "bootstrapper/CString.h"

/* One option as its short and its long name. */
struct OptionPair {
   const char16_t *shortName;
   const char16_t *longName;
};

/* The installer's options. */
namespace Options {
extern const OptionPair cfgfile, Temp, SearchPaths, Package, NoBase, DisableCWD, resume, silent,
   log, debug, verbose, lang, var, plus, plusDir, plusClean, pack, unpack, extract, list, help,
   clean, uninst, script, data, msi_args;
}

class CCommandLine {
public:
   /* Parses the process's command line; the program token is then the
    * running program's full path. */
   CCommandLine();
   /* Parses text (logged first) and keeps its program token. */
   explicit CCommandLine(const CString &text);

   void ParseCommandLine(const CString &text);
   bool HasOption(const OptionPair &pair) const;
   /* The long name's value, else the short name's, else empty. */
   CString GetValue(const OptionPair &pair) const;

   /* The end of the token that starts at or after position (blanks and
    * tabs skipped, quotes grouping); -1 when no token is left. */
   static int32_t NextTokenEnd(int32_t &position, const CString &text);

   const CString &GetText() const { return text_; }
   const CString &GetProgram() const { return program_; }
   const CString &GetArguments() const { return arguments_; }
   const CString &GetLooseValues() const { return looseValues_; }
   const std::map<CString, CString> &GetOptions() const { return options_; }

private:
   CString text_;
   CString program_;
   CString arguments_;
   CString looseValues_;
   std::map<CString, CString> options_;
};
