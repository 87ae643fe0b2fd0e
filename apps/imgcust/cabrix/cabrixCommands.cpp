/*
 * cabrixCommands.cpp --
 *
 *    The guest's setup commands, in the order the guest runs them: the
 *    administrator's initialization scripts, one deletion through the
 *    guest tool per file to remove, the deletion of the tool itself, the
 *    tool's own run with its six files, and the clean-boot step.
 *
 *    A deletion writes the guest path between double quotes, so that the
 *    tool receives it as one argument whatever blanks it holds; a
 *    directory or name that could end the quoted argument or carry
 *    another command (a '"', a control character, a name ending in '\')
 *    is skipped like an empty name.
 */
#include "imgcust/cabrix/cabrixInt.h"

#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "string/str.h"
#include "vmdb/vmdb.h"

namespace {

using Generator = GuestCust::SysprepConfigGenerator;

const char kToolFiles[][32] = {
   "quenfin.exe", "msvcr71.dll", "Microsoft.VC80.CRT.manifest",
   "msvcr80.dll", "msvcm80.dll", "msvcp80.dll",
};

bool
SafeInQuotes(const std::string &text)
{
   for (unsigned char c : text) {
      if (c == '"' || c < 0x20 || c == 0x7f) {
         return false;
      }
   }
   return true;
}

/* The deletion command of dir + name, or "" when the path cannot be quoted safely. */
std::string
DeleteCommand(const std::string &dir, const std::string &name)
{
   if (name.empty() || !SafeInQuotes(dir) || !SafeInQuotes(name) || name.back() == '\\') {
      return "";
   }
   char *text = Str_FormatAlloc(nullptr, "quenfin.exe -deleteFile \"%s%s\"", dir.c_str(),
                                name.c_str());
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

/*
 * Walks the elements of an array pattern, reading value from each;
 * calls take(value) for each element (value "" when it has none). False
 * when a VMDB call or take fails.
 */
template <typename Take>
bool
WalkArray(VmdbCtx *ctx, const char *array, const char *value, Take take)
{
   if (Vmdb_SetCurrentPath(ctx, array) < 0) {
      return false;
   }
   char element[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, element) < 0) {
      return false;
   }
   for (;;) {
      VmdbError err = Vmdb_GetNextSibling(ctx, element, next);
      if (err < 0) {
         return false;
      }
      if (err != 0) {
         return true;
      }
      if (Vmdb_GetAbsPath(ctx, next, element) < 0 || Vmdb_SetCurrentPath(ctx, element) < 0) {
         return false;
      }
      char *text = nullptr;
      if (Vmdb_GetAlloc(ctx, nullptr, value, &text) < 0) {
         return false;
      }
      std::string got = text != nullptr ? text : "";
      free(text);
      if (!take(got)) {
         return false;
      }
   }
}

/* Adds a deletion: converted for the older guests, as it is (flag true) for the Vista ones. */
void
AddDeletion(Generator &generator, bool vista, const std::string &command)
{
   if (vista) {
      generator.AddCustomCommand(command, {}, Generator::PHASE_MINI_SETUP, true);
   } else {
      generator.AddCustomCommand(ICustLocalEncode(command), {}, Generator::PHASE_MINI_SETUP,
                                 false);
   }
}

bool
AddCommands(int32_t osType, VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
            const std::string &binPath, const std::string &deleteDir, Generator &generator)
{
   bool vista = osType == 5 || osType == 13;
   char array[VMDB_PATH_SIZE];
   if (Str_FormatTrunc(array, sizeof array, "%s%s%s", vmPath, kCabrixSettingsNode,
                       "miniSetupCmds/#/") < 1) {
      return false;
   }
   bool ok = WalkArray(ctx, array, "cmdLine", [&](const std::string &line) {
      if (line.empty()) {
         Log_Message("ICustAddCmdLine - Encountered illegal empty 'Initialization Script'. "
                     "Ignoring it.\n");
         return true;
      }
      std::string command = line;
      if (!vista) {
         try {
            command = ICustLocalEncode(line);
         } catch (const ICustLocalEncodeException &e) {
            Log_Message("ICustAddCmdLine -- %s\n", e.what());
            return false;
         }
      }
      generator.AddCustomCommand(command, {}, Generator::PHASE_MINI_SETUP, false);
      return true;
   });
   if (!ok || Str_FormatTrunc(array, sizeof array, "%sin/%s", cmdPath, "filesToDelete/#/") < 1) {
      return false;
   }
   ok = WalkArray(ctx, array, "fileName", [&](const std::string &name) {
      std::string command = DeleteCommand(deleteDir, name);
      if (command.empty()) {
         Log_Message("ICustAddCmdLine - Encountered illegal empty file name. Ignoring it.\n");
         return true;
      }
      try {
         AddDeletion(generator, vista, command);
      } catch (const ICustLocalEncodeException &e) {
         Log_Message("ICustAddCmdLine -- %s\n", e.what());
         return false;
      }
      return true;
   });
   if (!ok) {
      return false;
   }

   std::string command = DeleteCommand(deleteDir, "quenfin.exe");
   if (command.empty()) {
      Log_Message("ICustAddCmdLine - Encountered illegal empty file name. Ignoring it.\n");
   } else {
      try {
         AddDeletion(generator, vista, command);
      } catch (const ICustLocalEncodeException &e) {
         Log_Message("ICustAddDeleteCmdLine -- %s\n", e.what());
         return false;
      }
   }
   std::vector<std::string> files;
   std::string resources = ICustWithBackslash(binPath) + "Resources\\";
   for (const char *name : kToolFiles) {
      files.push_back(ICustLocalEncode(resources + name));
   }
   generator.AddCustomCommand("quenfin.exe", files, Generator::PHASE_MINI_SETUP, vista);
   generator.AddCustomCommand("holvent.exe cleanBootExecute", {}, Generator::PHASE_FIRST_BOOT,
                              vista);
   return true;
}

}  // namespace

bool
ICustAddCmdLine(int32_t osType, VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                Generator &generator, std::string &errorText)
{
   std::string binPath, deleteDir;
   if (!ICustReadRequiredIn(ctx, cmdPath, "binPath", binPath,
                            "ICustAddCmdline - cannot read binPath from VMDB\n",
                            kCabrixAddCmdlineText, errorText)) {
      return false;
   }
   if (!ICustReadRequiredIn(ctx, cmdPath, "filesToDeleteDirName", deleteDir,
                            "ICustAddCmdline - cannot read filesToDeleteDirName from VMDB\n",
                            kCabrixAddCmdlineText, errorText)) {
      return false;
   }
   ICustSavedPath saved(ctx);
   try {
      return AddCommands(osType, ctx, cmdPath, vmPath, binPath, deleteDir, generator);
   } catch (const Generator::MissingParam &e) {
      Log_Message("ICustAddCmdline - missing param exception: %s\n", ICustToUtf8(e.what()).c_str());
   } catch (const Generator::FileAccessError &e) {
      Log_Message("ICustAddCmdLine - file access error exception: %s\n",
                  ICustToUtf8(e.what()).c_str());
   } catch (const Generator::InvalidParam &e) {
      Log_Message("ICustAddCmdline - invalid param exception: %s\n", ICustToUtf8(e.what()).c_str());
   } catch (const ICustLocalEncodeException &e) {
      Log_Message("ICustAddCmdLine - local encoding exception %s.\n", e.what());
      errorText = kCabrixInitScriptFailedText;
      return false;
   }
   errorText = kCabrixAddCmdlineInitScriptText;
   return false;
}
