/*
 * cfgFlags.cpp --
 *
 *    The tool key's product directory and five flags: the directory is
 *    the tool's own value, else that of an installed sibling product
 *    (their presence is looked up once per process), always handed out
 *    with a trailing backslash; the flags are numbers, on when not 0.
 *    With them the commands that set and show the directories and
 *    switch the flags.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platError.h"

namespace {

/*
 * Checks text of n units (terminator included) read into a buffer of
 * capacity units and adds a missing trailing backslash; 1 handed out,
 * 0 refused (logged), -1 when no backslash fits.
 */
int
CfgFinishDirectory(char16_t *buffer, uint32_t capacity, uint32_t *n)
{
   if (*n < 2) {
      CliLog_Print(CLILOG_ERROR, "directory of %u characters is empty", *n);
      return 0;
   }
   if (buffer[*n - 1] != 0) {
      CliLog_Print(CLILOG_ERROR, "directory is not terminated");
      return 0;
   }
   if (buffer[*n - 2] != u'\\') {
      if (*n >= capacity) {
         CliLog_Print(CLILOG_ERROR, "no room for the directory's backslash");
         return -1;
      }
      CliLog_Print(CLILOG_DETAIL, "adding the directory's backslash");
      buffer[*n - 1] = u'\\';
      buffer[*n] = 0;
      (*n)++;
   }
   return 1;
}

uint32_t siblingCache = 0;

struct Sibling {
   const char *key;
   uint32_t found;
   uint32_t missing;
};

const Sibling siblingA = {CLI_SIBLING_A, 1, 2};
const Sibling siblingD = {CLI_SIBLING_D, 4, 8};
const Sibling siblingB = {CLI_SIBLING_B, 16, 32};
const Sibling siblingC = {CLI_SIBLING_C, 64, 128};

int32_t
CfgReadSibling(const Sibling &s, char16_t *buffer, uint32_t *capacity)
{
   char16_t key[CLI_PATH_CHARS];
   Cli_Widen(s.key, key, CLI_PATH_CHARS);
   return Cfg_ReadInstallDir(key, buffer, capacity);
}

int32_t
CfgHasSibling(const Sibling &s)
{
   if ((siblingCache & (s.found | s.missing)) != 0) {
      return (siblingCache & s.found) != 0 ? 1 : 0;
   }
   char16_t scratch[CLI_PATH_CHARS];
   uint32_t capacity = CLI_PATH_CHARS;
   if (CfgReadSibling(s, scratch, &capacity)) {
      siblingCache |= s.found;
      CliLog_Print(CLILOG_INFO, "sibling \"%s\" is installed", s.key);
      return 1;
   }
   siblingCache |= s.missing;
   CliLog_Print(CLILOG_DETAIL, "sibling \"%s\" is not installed", s.key);
   return 0;
}

/* Reads a flag: the number when the read succeeds, else the default. */
int32_t
CfgGetFlag(const char *valueName, int32_t defaultOn)
{
   uint32_t number = 0;
   if (Cfg_GetDword(nullptr, nullptr, valueName, &number)) {
      CliLog_Print(CLILOG_DETAIL, "%s is %u", valueName, number);
      return number != 0 ? 1 : 0;
   }
   CliLog_Print(CLILOG_DETAIL, "%s is not set", valueName);
   return defaultOn;
}

int32_t
CfgSetFlag(const char *name, const char *valueName, unsigned on)
{
   CliScope scope(name);
   CliLog_Print(CLILOG_TRACE, "on: %u", on);
   uint32_t number = on != 0 ? 1 : 0;
   CliLog_Print(CLILOG_DETAIL, "%s = %u", valueName, number);
   return Cfg_SetValue(nullptr, nullptr, valueName, false, &number, 4);
}

}  // namespace

int32_t
Cfg_SetProductDir(const char16_t *directory, uint32_t length)
{
   CliScope scope("Cfg_SetProductDir");
   CliLog_Print(CLILOG_TRACE, "directory %p, length %u", (const void *)directory, length);
   if (directory != nullptr && length != 0) {
      char *text = Cli_Narrow(directory);
      CliLog_Print(CLILOG_OUTPUT, "product directory \"%s\"", text);
      free(text);
      return Cfg_SetValue(nullptr, nullptr, CLI_VALUE_PRODUCT_DIR, true, directory, length);
   }
   CliLog_Print(CLILOG_OUTPUT, "removing the product directory");
   return Cfg_DeleteEntry(nullptr, nullptr, nullptr, CLI_VALUE_PRODUCT_DIR);
}

int32_t
Cfg_ReadInstallDir(const char16_t *productKey, char16_t *buffer, uint32_t *capacity)
{
   if (productKey == nullptr || buffer == nullptr || capacity == nullptr || *capacity == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot read an installation directory (key %p, buffer %p, "
                   "capacity %u)", (const void *)productKey, (void *)buffer,
                   capacity != nullptr ? *capacity : 0);
      return 0;
   }
   char16_t valueName[CLI_VALUE_NAME_CHARS];
   if (!Cli_Widen(CLI_VALUE_PRODUCT_DIR, valueName, CLI_VALUE_NAME_CHARS)) {
      CliLog_Print(CLILOG_ERROR, "cannot convert the directory's value name");
      return 0;
   }
   char *name = Cli_Narrow(productKey);
   std::string path = std::string(CLI_INSTALL_ROOT) + "\\" + name;
   free(name);
   if (path.size() >= CLI_PATH_CHARS) {
      CliLog_Print(CLILOG_ERROR, "installation key path is too long");
      return 0;
   }
   HKEY key;
   int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_WARNING, "cannot open \"%s\" (%d)", path.c_str(), status);
      return 0;
   }
   uint32_t type = 0, size = *capacity * 2;
   status = PlatReg_QueryValue(key, CLI_VALUE_PRODUCT_DIR, &type, (uint8_t *)buffer, &size);
   PlatReg_CloseKey(key);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_WARNING, "cannot read the directory of \"%s\" (%d)", path.c_str(),
                   status);
      return 0;
   }
   if (type != REG_SZ) {
      CliLog_Print(CLILOG_ERROR, "the directory of \"%s\" has type %u", path.c_str(), type);
      return 0;
   }
   uint32_t n = size / 2;
   if (CfgFinishDirectory(buffer, *capacity, &n) != 1) {
      return 0;
   }
   *capacity = n;
   CliLog_Print(CLILOG_INFO, "read the directory of \"%s\"", path.c_str());
   return 1;
}

int32_t
Cfg_GetSecondDir(char16_t *buffer, uint32_t *capacity)
{
   char16_t key[CLI_PATH_CHARS];
   Cli_Widen(CLI_SECOND_PRODUCT, key, CLI_PATH_CHARS);
   return Cfg_ReadInstallDir(key, buffer, capacity);
}

int32_t Cfg_HasSiblingA(void) { return CfgHasSibling(siblingA); }
int32_t Cfg_HasSiblingB(void) { return CfgHasSibling(siblingB); }
int32_t Cfg_HasSiblingC(void) { return CfgHasSibling(siblingC); }
int32_t Cfg_HasSiblingD(void) { return CfgHasSibling(siblingD); }

void
Cfg_ResetSiblingCache(void)
{
   siblingCache = 0;
}

int32_t
Cfg_GetProductDir(char16_t *buffer, uint32_t *capacity)
{
   CliScope scope("Cfg_GetProductDir");
   CliLog_Print(CLILOG_TRACE, "buffer %p, capacity %u", (void *)buffer,
                capacity != nullptr ? *capacity : 0);
   if (buffer == nullptr || capacity == nullptr || *capacity == 0) {
      CliLog_Print(CLILOG_ERROR, "no buffer for the product directory");
      return 0;
   }
   uint32_t size = *capacity * 2;
   if (Cfg_GetValue(nullptr, nullptr, CLI_VALUE_PRODUCT_DIR, true, buffer, &size)) {
      uint32_t n = size / 2;
      int finished = CfgFinishDirectory(buffer, *capacity, &n);
      if (finished < 0) {
         return 0;
      }
      if (finished == 1) {
         *capacity = n;
         CliLog_Print(CLILOG_INFO, "the tool's product directory");
         return 1;
      }
   }
   int present = Cfg_HasSiblingA() + Cfg_HasSiblingD() + Cfg_HasSiblingB() + Cfg_HasSiblingC();
   if (present == 0) {
      CliLog_Print(CLILOG_ERROR, "no product directory and no sibling product");
      return 0;
   }
   uint32_t full = *capacity;
   if (present >= 2) {
      uint32_t c = full;
      if (CfgReadSibling(siblingA, buffer, &c)) {
         *capacity = c;
         CliLog_Print(CLILOG_INFO, "product directory of \"%s\"", siblingA.key);
         return 1;
      }
   }
   struct {
      const Sibling *s;
      int32_t (*has)(void);
   } const order[] = {{&siblingD, Cfg_HasSiblingD},
                      {&siblingA, Cfg_HasSiblingA},
                      {&siblingB, Cfg_HasSiblingB},
                      {&siblingC, Cfg_HasSiblingC}};
   for (const auto &o : order) {
      uint32_t c = full;
      if (o.has() && CfgReadSibling(*o.s, buffer, &c)) {
         *capacity = c;
         CliLog_Print(CLILOG_INFO, "product directory of \"%s\"", o.s->key);
         return 1;
      }
   }
   CliLog_Print(CLILOG_ERROR, "no product directory could be read");
   return 0;
}

int32_t
Cfg_GetFlag1(void)
{
   CliScope scope("Cfg_GetFlag1");
   CliLog_Print(CLILOG_TRACE, "flag 1");
   uint32_t number = 0;
   int32_t read = Cfg_GetDword(nullptr, nullptr, CLI_VALUE_FLAG1, &number);
   CliLog_Print(CLILOG_DETAIL, "read %d, %s %u", read, CLI_VALUE_FLAG1, number);
   return read && number != 0 ? 1 : 0;
}

int32_t
Cfg_GetFlag2(void)
{
   CliScope scope("Cfg_GetFlag2");
   return CfgGetFlag(CLI_VALUE_FLAG2, 0);
}

int32_t Cfg_GetFlag3(void) { return CfgGetFlag(CLI_VALUE_FLAG3, 0); }
int32_t Cfg_GetFlag4(void) { return CfgGetFlag(CLI_VALUE_FLAG4, 1); }
int32_t Cfg_GetFlag5(void) { return CfgGetFlag(CLI_VALUE_FLAG5, 0); }

int32_t Cfg_SetFlag2(unsigned on) { return CfgSetFlag("Cfg_SetFlag2", CLI_VALUE_FLAG2, on); }
int32_t Cfg_SetFlag3(unsigned on) { return CfgSetFlag("Cfg_SetFlag3", CLI_VALUE_FLAG3, on); }
int32_t Cfg_SetFlag4(unsigned on) { return CfgSetFlag("Cfg_SetFlag4", CLI_VALUE_FLAG4, on); }

/* ---- Commands ---- */

int32_t
Cmd_SetProductDir(const CmdNode *node, char *args)
{
   (void)node;
   char16_t directory[CLI_PATH_CHARS];
   if (!Cli_Widen(args != nullptr ? args : "", directory, CLI_PATH_CHARS)) {
      CliLog_Print(CLILOG_ERROR, "cannot convert the directory");
      return 0;
   }
   return Cfg_SetProductDir(directory, (uint32_t)Cli_WideLength(directory) + 1) ? 1 : 0;
}

namespace {

int32_t
CmdShowDir(int32_t (*get)(char16_t *, uint32_t *), const char *what)
{
   char16_t directory[CLI_PATH_CHARS] = {};
   uint32_t capacity = CLI_PATH_CHARS;
   if (!get(directory, &capacity)) {
      CliLog_Print(CLILOG_INFO, "no %s", what);
      return 0;
   }
   char *text = Cli_Narrow(directory);
   CliLog_Print(CLILOG_INFO, "%s: %s", what, text);
   free(text);
   return 1;
}

/*
 * The shape of both flag commands: the first of two words picks one of
 * the flags by keyword, the second says on or off.
 */
struct FlagChoice {
   const char *keyword;
   unsigned minimum;
   int32_t (*set)(unsigned);
};

int32_t
CmdSwitch(const CmdNode *node, char *args, const FlagChoice *choices, size_t count)
{
   CliLog_Print(CLILOG_OUTPUT, "%s %s", node != nullptr ? node->name : CLI_PLACEHOLDER,
                args != nullptr ? args : CLI_PLACEHOLDER);
   char *which, *state;
   Cmd_SplitWords(args, &which, &state, (char **)nullptr);
   if (*which == '\0' || *state == '\0') {
      CliLog_Print(CLILOG_ERROR, "usage: <flag> %s|%s", CLI_WORD_ON, CLI_WORD_OFF);
      return 0;
   }
   int32_t result = 0;
   const FlagChoice *choice = nullptr;
   for (size_t i = 0; i < count && choice == nullptr; i++) {
      if (Cmd_Matches(which, choices[i].keyword, choices[i].minimum)) {
         choice = &choices[i];
      }
   }
   if (choice == nullptr) {
      CliLog_Print(CLILOG_ERROR, "unknown flag \"%s\"", which);
   } else if (Cmd_Matches(state, CLI_WORD_ON, 1)) {
      result = choice->set(1) ? 1 : 0;
   } else if (Cmd_Matches(state, CLI_WORD_OFF, 1)) {
      result = choice->set(0) ? 1 : 0;
   } else {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is neither %s nor %s", state, CLI_WORD_ON, CLI_WORD_OFF);
   }
   CliLog_Print(CLILOG_OUTPUT, "%s", result ? CLI_WORD_SUCCESS : CLI_WORD_FAILURE);
   return result;
}

}  // namespace

int32_t
Cmd_ShowProductDir(const CmdNode *node, char *args)
{
   (void)node;
   (void)args;
   return CmdShowDir(Cfg_GetProductDir, "product directory");
}

int32_t
Cmd_ShowSecondDir(const CmdNode *node, char *args)
{
   (void)node;
   (void)args;
   return CmdShowDir(Cfg_GetSecondDir, "second directory");
}

int32_t
Cmd_SwitchFlag(const CmdNode *node, char *args)
{
   static const FlagChoice choices[] = {{CLI_KW_FLAG, CLI_KW_FLAG_MIN, Cfg_SetFlag4}};
   return CmdSwitch(node, args, choices, 1);
}

int32_t
Cmd_SwitchFlags(const CmdNode *node, char *args)
{
   static const FlagChoice choices[] = {{CLI_KW_FLAGS_FIRST, CLI_KW_FLAGS_MIN, Cfg_SetFlag3},
                                        {CLI_KW_FLAGS_SECOND, CLI_KW_FLAGS_MIN, Cfg_SetFlag2}};
   return CmdSwitch(node, args, choices, 2);
}
