/*
 * IBootstrapperCommand.cpp --
 *
 *    The argument resolution every command shares.
 */
#include "bootstrapper/IBootstrapperCommand.h"

#include <algorithm>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platError.h"

namespace {

/* wWinMain stores the command line before it makes a command. */
const CCommandLine &
CommandLine()
{
   const CCommandLine *line = GetAppContext()->commandLine;
   if (line == nullptr) {
      throw CFatalException(7, PlatError_GetLast());
   }
   return *line;
}

}  // namespace

/* Every command resolves the common arguments when it is made, so a bad
 * path option ends the run before the command does anything. */
IBootstrapperCommand::IBootstrapperCommand()
{
   IBootstrapperCommand::ResolveCommonArguments();
}
IBootstrapperCommand::~IBootstrapperCommand() = default;

void
IBootstrapperCommand::ResolveCommonArguments()
{
   debug_ = CommandLine().HasOption(Options::debug) ? 1 : 0;
   ResolvePackagePath(packagePath_);
   ResolveTempDirectory(tempDirectory_);
   ResolveConfigurationFile(configurationFile_);
}

/*
 * The token that follows the option's switch (short or long name) in the
 * arguments when it is a switch itself ("/" or "-" first, as a host path
 * is); empty when there is none.
 */
static CString
SwitchAfter(const CString &arguments, const OptionPair &pair)
{
   bool after = false;
   int32_t position = 0;
   for (int32_t end; (end = CCommandLine::NextTokenEnd(position, arguments)) >= 0;
        position = end) {
      CString token = arguments.substr(position, end - position);
      token.erase(std::remove(token.begin(), token.end(), u'"'), token.end());
      bool isSwitch = !token.empty() && (token[0] == u'/' || token[0] == u'-');
      if (after) {
         return isSwitch ? token : CString();
      }
      size_t name = token.find_first_not_of(u"/-");
      after = isSwitch && name != CString::npos &&
              (token.substr(name) == pair.shortName || token.substr(name) == pair.longName);
   }
   return CString();
}

/*
 * An option given without its value: error 2, the option first said in
 * words, with the path that was taken for a switch of its own.
 */
[[noreturn]] static void
MissingValue(const CCommandLine &line, const OptionPair &pair)
{
   GetLog()->LogError(u"Required command line argument '%s' is missing a value", pair.longName);
   CString next = SwitchAfter(line.GetArguments(), pair);
   CString reason = u"The command line gives " + CString(pair.longName) + u" no value";
   reason += next.empty()
                ? u" (a value that starts with \"/\" or \"-\" is read as an option)"
                : u": \"" + next + u"\" after it starts with \"" + next.substr(0, 1) +
                     u"\" and is read as an option (write a host path with \"\\\" or relative)";
   throw CFatalException(2, pair.longName, PlatError_GetLast()).SetReason(reason);
}

void
IBootstrapperCommand::ResolvePathArgument(CString &out, const char16_t *shortName,
                                          const char16_t *longName, const CString &defaultValue)
{
   OptionPair pair{shortName, longName};
   out = defaultValue;
   if (CommandLine().HasOption(pair)) {
      out = CommandLine().GetValue(pair);
   }
   out = CStr::Trim(out, u"\"");
   if (out.empty()) {
      MissingValue(CommandLine(), pair);
   }
   CString full;
   if (!CPath::MakeFull(out, full)) {
      GetLog()->LogError(u"A malformed path, '%s', was detected for command line argument '%s'",
                         out.c_str(), longName);
      throw CFatalException(3, out, ERROR_FILE_NOT_FOUND);
   }
   out = full;
}

void
IBootstrapperCommand::ResolvePackagePath(CString &out)
{
   CString own = CStr::Trim(CommandLine().GetProgram(), u"\"");
   ResolvePathArgument(out, Options::Package.shortName, Options::Package.longName, own);
   if (!CPath::Exists(out) || CPath::IsDirectory(out)) {
      GetLog()->LogError(u"The package file was not found at location '%s', this may cause problems",
                         out.c_str());
   }
}

void
IBootstrapperCommand::ResolveTempDirectory(CString &out)
{
   ResolvePathArgument(out, Options::Temp.shortName, Options::Temp.longName,
                       CPath::GetKnownPath(CPath::KNOWN_TEMP));
   bool exists = CPath::Exists(out);
   bool isFile = CPath::IsFile(out);
   if (!exists || isFile) {
      uint32_t err = PlatError_GetLast();
      GetLog()->LogError(u"An invalid temporary directory was detected, path: '%s'; Exists: %d; "
                         u"IsFile: %d; IsReadonly: %d",
                         out.c_str(), exists ? 1 : 0, isFile ? 1 : 0,
                         CPath::IsWritable(out) ? 0 : 1);
      throw CFatalException(5, out, err);
   }
}

void
IBootstrapperCommand::ResolveConfigurationFile(CString &out)
{
   out = u"pq_InstallationConfiguration.dat";
   if (!CommandLine().HasOption(Options::cfgfile)) {
      return;
   }
   CString value = CStr::Trim(CommandLine().GetValue(Options::cfgfile), u"\"");
   if (value.empty()) {
      MissingValue(CommandLine(), Options::cfgfile);
   }
   CString full;
   if (!CPath::MakeFull(value, full)) {
      GetLog()->LogError(u"A malformed path, '%s', was detected for command line argument '%s'",
                         value.c_str(), u"cfgfile");
      throw CFatalException(3, value, ERROR_FILE_NOT_FOUND);
   }
   if (full.empty() || !CPath::Exists(full) || CPath::IsDirectory(full)) {
      GetLog()->LogError(u"An invalid configuration file was specified on the command line, '%s'",
                         full.c_str());
      /* The text names the value as given, so that a user sees what the
       * shell passed (a backslash it took away, say). */
      throw CFatalException(2, u"cfgfile", value, PlatError_GetLast());
   }
   out = full;
}
