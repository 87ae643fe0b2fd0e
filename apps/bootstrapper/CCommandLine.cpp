/*
 * CCommandLine.cpp --
 *
 *    Splitting the command line into the program, switches and values.
 */
#include "bootstrapper/CCommandLine.h"

#include <cstdlib>

#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platProcess.h"

namespace Options {
const OptionPair cfgfile{u"c", u"cfgfile"}, Temp{u"T", u"Temp"},
   SearchPaths{u"S", u"SearchPaths"}, Package{u"P", u"Package"}, NoBase{u"X", u"NoBase"},
   DisableCWD{u"dc", u"DisableCWD"}, resume{u"resume", u"resume"}, silent{u"s", u"silent"},
   log{u"f2", u"log"}, debug{u"d", u"debug"}, verbose{u"V", u"verbose"}, lang{u"L", u"lang"},
   var{u"z", u"var"}, plus{u"ps", u"plus"}, plusDir{u"psd", u"plusDir"},
   plusClean{u"psc", u"plusClean"}, pack{u"p", u"pack"}, unpack{u"u", u"unpack"},
   extract{u"e", u"extract"}, list{u"l", u"list"}, help{u"?", u"help"},
   clean{u"clean", u"clean"}, uninst{u"x", u"uninst"}, script{u"f", u"script"},
   data{u"f1", u"data"}, msi_args{u"v", u"msi_args"};
}

namespace {

const std::u16string_view kBlanks = u" \t";

void
AppendValue(CString &list, const CString &quoted)
{
   if (!list.empty()) {
      list += u", ";
   }
   list += quoted;
}

}  // namespace

CCommandLine::CCommandLine()
{
   char *line = PlatProcess_GetCommandLine();
   ParseCommandLine(line != nullptr ? CStr::FromUtf8(line) : CString());
   free(line);
   CString exe = CPath::GetKnownPath(CPath::KNOWN_PROGRAM);
   if (!exe.empty()) {
      program_ = exe;
   }
}

CCommandLine::CCommandLine(const CString &text)
{
   GetLog()->LogInfo(u"CCommandLine::CCommandLine Customized Command Line: %s", text.c_str());
   ParseCommandLine(text);
}

int32_t
CCommandLine::NextTokenEnd(int32_t &position, const CString &text)
{
   int32_t length = static_cast<int32_t>(text.size());
   if (position < 0 || position >= length) {
      return -1;
   }
   while (position < length && (text[position] == u' ' || text[position] == u'\t')) {
      position++;
   }
   if (position == length) {
      return -1;
   }
   bool quoted = false;
   for (int32_t i = position; i < length; i++) {
      if (text[i] == u'"') {
         quoted = !quoted;
      } else if (!quoted && (text[i] == u' ' || text[i] == u'\t')) {
         return i;
      }
   }
   return length;
}

void
CCommandLine::ParseCommandLine(const CString &text)
{
   GetLog()->LogInfo(u"CCommandLine::ParseCommandLine Default Command Line: %s", text.c_str());
   text_ = text;
   program_.clear();
   arguments_.clear();
   looseValues_.clear();
   options_.clear();

   int32_t position = 0;
   int32_t end = NextTokenEnd(position, text);
   if (end < 0) {
      return;
   }
   program_ = CStr::Trim(text.substr(position, end - position), u" \t\"");
   arguments_ = text.substr(end);

   CString current;
   position = end;
   while ((end = NextTokenEnd(position, text)) >= 0) {
      CString token = CStr::Trim(CStr::Remove(text.substr(position, end - position), u'"'),
                                 kBlanks);
      position = end;
      if (!token.empty() && (token[0] == u'/' || token[0] == u'-')) {
         CString name = CStr::TrimLeft(token, u"/-");
         current = name;
         if (!name.empty()) {
            options_[name].clear();
         }
         continue;
      }
      CString quoted = u"\"" + token + u"\"";
      AppendValue(current.empty() ? looseValues_ : options_[current], quoted);
   }
}

bool
CCommandLine::HasOption(const OptionPair &pair) const
{
   return options_.count(pair.shortName) > 0 || options_.count(pair.longName) > 0;
}

CString
CCommandLine::GetValue(const OptionPair &pair) const
{
   auto it = options_.find(pair.longName);
   if (it == options_.end()) {
      it = options_.find(pair.shortName);
   }
   return it == options_.end() ? CString() : it->second;
}
