/*
 * objectSymbols.h --
 *
 *    What the symbol checks share (symbolDependencies_test.cpp defines it):
 *    the build's lists of production objects and the symbols nm reads from
 *    objects and binaries.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace objectSymbols {

/* An object of the build and the source it was compiled from. */
struct Object {
   std::string path;
   std::string source;   /* absolute */
   std::string target = {};   /* the build target it was compiled for */
};

/*
 * Reads an object list: one line a target, "<target> TAB <source dir> TAB
 * <binary dir> TAB <object> ...". What it cannot read goes to *error.
 */
std::vector<Object> ReadObjectList(const std::filesystem::path &list, std::string *error);

/*
 * The output of one nm run with <options> over <files>; a file that is not
 * there, or a run that fails, goes to *error.
 */
std::string RunNm(const std::vector<std::string> &files, const std::string &options,
                  std::string *error);

/* Calls fn(file, symbol, type) for each line of "nm -A -P" output. */
void ForEachNmSymbol(const std::string &text,
                     const std::function<void(const std::string &, const std::string &, char)> &fn);

std::string Demangle(const std::string &name);

}  // namespace objectSymbols
