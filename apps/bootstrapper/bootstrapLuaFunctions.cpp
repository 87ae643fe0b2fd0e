/*
 * bootstrapLuaFunctions.cpp --
 *
 *    The installer's 35 Lua functions and their registration: module
 *    import and script inclusion, text conversion, settings, messages and
 *    assertions, payload extraction, settings and feature choices kept in
 *    the registry, path expansion. Every function runs inside LuaGuarded,
 *    so its fatal errors end the script whatever the script catches.
 *    Strict functions complain with fatal error 2 and their own name;
 *    lenient ones skip what they cannot use.
 */
#include <lua.hpp>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBootstrapCmd.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CConfigurationFile.h"
#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/localeSelection.h"
#include "bootstrapper/rebootResume.h"
#include "bootstrapper/settingsStore.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platWindow.h"

namespace {

const char16_t kInstallerKey[] = u"Software\\Pelqar, Inc.\\Installer";

[[noreturn]] void
Complain(const char16_t *complaint, const char16_t *function)
{
   throw CFatalException(2, CString(complaint), CString(function), PlatError_GetLast());
}

CString
Arg(CLuaEnvironment &env, int i)
{
   return env.GetArgument(i).GetString(CString());
}

CPackageManager *
Packages()
{
   return GetAppContext()->packageManager;
}

/* A Lua string literal of text: quotes, backslashes and control
 * characters escaped, as string.format's %q writes them. */
std::string
LuaQuoted(const std::string &text)
{
   std::string out = "\"";
   for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += static_cast<char>(c);
      } else if (c == '\n') {
         out += "\\n";
      } else if (c == '\r') {
         out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
         out += "\\" + std::to_string(c / 100) + std::to_string(c / 10 % 10) +
                std::to_string(c % 10);
      } else {
         out += static_cast<char>(c);
      }
   }
   return out + "\"";
}

/* 1 Import */
int
LuaImport(lua_State *state)
{
   int count = lua_gettop(state);
   if (count == 0) {
      return 0;
   }
   CLuaEnvironment env(state);
   CBootstrapCmd *command = CBootstrapCmd::FromState(state);
   CLog *log = GetLog();
   for (int i = 1; i <= count; i++) {
      CLuaValue value = env.GetArgument(i);
      if (!value.IsString()) {
         continue;
      }
      CString path = Packages()->GetFile(value.GetString(), nullptr, nullptr);
      CDelimString names = command->GetFactory().LoadModule(path);
      CString name;
      for (names.First(name, true, u','); !names.AtEnd(); names.Next(name)) {
         name = CDelimString::Clean(name);
         CString target = name;
         for (char16_t &c : target) {
            if (c == u' ') {
               c = u'_';
            }
         }
         /* The target keeps the script's own form (dots reach into its
          * tables); the operation is called by its own name. */
         std::string code = CStr::ToUtf8(target) + " = function(...) \n return DoOperation(" +
                            LuaQuoted(CStr::ToUtf8(name)) + ", unpack(arg)) \n end";
         int top = lua_gettop(state);
         int status = luaL_loadstring(state, code.c_str());
         if (status == 0) {
            status = lua_pcall(state, 0, 0, 0);
         }
         if (status != 0) {
            lua_settop(state, top);
            CFatalException pending;
            if (LuaTakePendingFatal(state, pending)) {
               throw pending;
            }
            log->LogError(u"CBootstrapCmd::LuaImport: Failed to integrate %s with the lua "
                          u"environment",
                          target.c_str());
            throw CFatalException(49, CString(u"Failed to integrate new operation into environment"),
                                  PlatError_GetLast());
         }
         log->Log(3, u"CBootstrapCmd::LuaImport: integrated operation %s, into the lua environment",
                  target.c_str());
      }
   }
   return 0;
}

/* 2 Include */
int
LuaInclude(lua_State *state)
{
   CLuaEnvironment env(state);
   if (lua_gettop(state) != 1 || !env.GetArgument(1).IsString()) {
      return 0;
   }
   env.ExecuteFile(Packages()->GetFile(env.GetArgument(1).GetString(), nullptr, nullptr));
   return 0;
}

/* 3 DoOperation */
int
LuaOperationWrapper(lua_State *state)
{
   CLuaEnvironment env(state);
   if (lua_gettop(state) == 0 || !env.GetArgument(1).IsString()) {
      Complain(u"Undefined Operation", u"CBootstrapCmd::LuaOperationWrapper");
   }
   CBootstrapCmd *command = CBootstrapCmd::FromState(state);
   CString name = env.GetArgument(1).GetString();
   return static_cast<int>(command->RunOperation(name) & 0xFFFF);
}

/* 4 to 8: the settings store */
int
LuaGetSetting(lua_State *state)
{
   CLuaEnvironment env(state);
   env.PushWideString(GetSetting(Arg(env, 1), Arg(env, 2)));
   return 1;
}

int
LuaGetSettingA(lua_State *state)
{
   CLuaEnvironment env(state);
   env.PushString(CStr::ToUtf8(GetSetting(Arg(env, 1), Arg(env, 2))));
   return 1;
}

int
LuaHasSetting(lua_State *state)
{
   CLuaEnvironment env(state);
   lua_pushboolean(state, HasSetting(Arg(env, 1)) ? 1 : 0);
   return 1;
}

int
LuaSaveSetting(lua_State *state)
{
   CLuaEnvironment env(state);
   SaveSetting(Arg(env, 1), Arg(env, 2));
   return 0;
}

int
LuaDeleteSetting(lua_State *state)
{
   CLuaEnvironment env(state);
   DeleteSetting(Arg(env, 1));
   return 0;
}

/* 9, 10: text conversion */
int
LuaT(lua_State *state)
{
   CLuaEnvironment env(state);
   if (!env.GetArgument(1).IsString()) {
      return 0;
   }
   env.PushWideString(env.GetArgument(1).GetString());
   return 1;
}

int
LuaA(lua_State *state)
{
   CLuaEnvironment env(state);
   if (!env.GetArgument(1).IsString()) {
      return 0;
   }
   env.PushString(CStr::ToUtf8(env.GetArgument(1).GetString()));
   return 1;
}

/* 11 to 13: messages */
int
LuaError(lua_State *state)
{
   CLuaEnvironment env(state);
   DumpStack(state);
   if (lua_gettop(state) >= 1 && env.GetArgument(1).IsString()) {
      CString message = env.GetArgument(1).GetString();
      GetLog()->LogError(u"CBootstrapCmd::LuaError: Error Message: %s", message.c_str());
      throw CFatalException(49, message, PlatError_GetLast());
   }
   throw CFatalException(49, CString(u"Unknown Error"), PlatError_GetLast());
}

/* Writes argument 1 at level when it is neither nil nor false. */
void
Message(lua_State *state, int level, const char16_t *format)
{
   CLuaEnvironment env(state);
   if (lua_gettop(state) < 1) {
      return;
   }
   CLuaValue value = env.GetArgument(1);
   if (value.IsNil() || (value.IsBoolean() && !value.ToBoolean())) {
      return;
   }
   GetLog()->Log(level, format, value.GetString().c_str());
}

int
LuaWarning(lua_State *state)
{
   Message(state, 2, u"CBootstrapCmd::LuaWarning: %s");
   return 0;
}

int
LuaLog(lua_State *state)
{
   Message(state, 3, u"CBootstrapCmd::LuaLog: %s");
   return 0;
}

/* 14 to 16: extraction */
CString
CollectTexts(lua_State *state)
{
   CLuaEnvironment env(state);
   CDelimString list;
   for (int i = 1; i <= lua_gettop(state); i++) {
      CLuaValue value = env.GetArgument(i);
      if (value.IsString()) {
         CString text = value.GetString();
         list = CDelimString(list.GetText().empty() ? text : list.GetText() + u"," + text);
      }
   }
   return list.GetText();
}

void
UnpackPayload(const CString &files, const CString &packages, const CString &patterns)
{
   CPackageManager *manager = Packages();
   /* The page hears of the extraction only when there is a page. */
   CHtmlUI *ui = GetAppContext()->htmlUI;
   if (ui != nullptr) {
      ui->TaskProgSetDirection(1);
      ui->TaskProgSetMax(1);
   }
   CString item;
   CDelimString packageList(packages);
   for (packageList.First(item); !packageList.AtEnd(); packageList.Next(item)) {
      item = CDelimString::Clean(item);
      manager->ExtractPackage(manager->GetFile(item, TaskProgSetTitle, ui), TaskProgSetTitle, ui);
   }
   CDelimString fileList(files);
   for (fileList.First(item); !fileList.AtEnd(); fileList.Next(item)) {
      item = CDelimString::Clean(item);
      manager->GetFile(item, TaskProgSetTitle, ui);
   }
   CDelimString patternList(patterns);
   for (patternList.First(item); !patternList.AtEnd(); patternList.Next(item)) {
      item = CDelimString::Clean(item);
      CDelimString matches = manager->GetMatchingFilenames(item);
      CString match;
      for (matches.First(match); !matches.AtEnd(); matches.Next(match)) {
         match = CDelimString::Clean(match);
         manager->GetFile(match, TaskProgSetTitle, ui);
      }
   }
}

int
LuaUnpackFiles(lua_State *state)
{
   CString list = CollectTexts(state);
   CBootstrapCmd::FromState(state);
   UnpackPayload(list, CString(), CString());
   return 0;
}

int
LuaUnpackFilesRegex(lua_State *state)
{
   CString list = CollectTexts(state);
   CBootstrapCmd::FromState(state);
   UnpackPayload(CString(), CString(), list);
   return 0;
}

int
LuaUnpackPackages(lua_State *state)
{
   CString list = CollectTexts(state);
   CBootstrapCmd::FromState(state);
   UnpackPayload(CString(), list, CString());
   return 0;
}

/* 17 FileExists */
int
LuaFileExists(lua_State *state)
{
   CLuaEnvironment env(state);
   int count = lua_gettop(state);
   int pushed = 0;
   for (int i = 1; i <= count; i++) {
      CLuaValue value = env.GetArgument(i);
      if (value.IsString()) {
         bool exists = Packages()->FileExists(value.GetString(CString()));
         lua_checkstack(state, 1);
         lua_pushboolean(state, exists ? 1 : 0);
         pushed++;
      }
   }
   return pushed;
}

/* 20 to 23: the user interface */
int
LuaDisableUI(lua_State *state)
{
   (void)state;
   GetAppContext()->silent = 1;
   SaveSetting(u"force_silent", u"1");
   return 0;
}

/* The string field of the table on top of the stack, "" when absent. */
CString
UiField(lua_State *state, const char *name)
{
   lua_getfield(state, -1, name);
   CString text = CLuaValue(state, -1).GetString(CString());
   lua_pop(state, 1);
   return text;
}

/* ShowUI and UISequence: show the window, set its title and page, run a
 * sequence of the page; its exit code and data code. */
int
LuaShowUI(lua_State *state)
{
   CAppContext *context = GetAppContext();
   CLog *log = GetLog();
   if (context->silent != 0) {
      return 0;
   }
   if (state == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   if (context->htmlUI != nullptr) {
      context->htmlUI->Show();
   }
   if (!lua_istable(state, -1)) {
      return 0;
   }
   CString page = UiField(state, "page");
   CString file = UiField(state, "file");
   CString title = UiField(state, "title");
   if (page.empty() && file.empty()) {
      log->LogWarning(u"CBootstrapCmd::LuaUIShow: Bad call to ShowUI, both the page and file "
                      u"parameters were empty");
      return 0;
   }
   if (context->htmlUI == nullptr) {
      log->Log(0, u"CBootstrapCmd::LuaUIShow: Creating html ui object");
      context->htmlUI = new CHtmlUI;
      context->htmlUI->SetWindowTitle(CString());
   }
   CHtmlUI *ui = context->htmlUI;
   ui->Create();
   context->uiWindow = reinterpret_cast<void *>(ui->GetWindow());
   if (ui->GetWindow() != 0) {
      PlatWnd_BringToTop(ui->GetWindow());
   }
   if (!title.empty()) {
      ui->SetWindowTitle(title);
   }
   if (!file.empty()) {
      ui->SetHtmlFile(Packages()->GetFile(file, nullptr, nullptr));
   }
   if (!page.empty()) {
      log->LogInfo(u"CBootstrapCmd::LuaUIShow: calling StartSequence('%s')", page.c_str());
      ui->StartSequence(page, state);
      lua_pushnumber(state, ui->GetExitCode());
      lua_pushnumber(state, ui->GetDataCode());
      return 2;
   }
   return 0;
}

int
LuaHideUI(lua_State *)
{
   if (GetAppContext()->htmlUI != nullptr) {
      GetAppContext()->htmlUI->Hide();
   }
   return 0;
}

/* 24 VerifyUserIsAdmin */
int
LuaVerifyUserIsAdmin(lua_State *)
{
   const char16_t *policy = u"Software\\Policies\\Microsoft\\Windows\\Installer";
   for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      CRegistryHive hive(root, KEY_ALL_ACCESS);
      if (hive.KeyExists(policy) && hive.GetDword(policy, u"AlwaysInstallElevated") == 1) {
         return 0;
      }
   }
   const uint8_t ntAuthority[6] = {0, 0, 0, 0, 0, 5};
   void *sid = nullptr;
   if (!PlatAccess_AllocateAndInitializeSid(ntAuthority, 2, 0x20, 0x220, 0, 0, 0, 0, 0, 0, &sid)) {
      throw CFatalException(30, PlatError_GetLast());
   }
   bool member = false;
   if (!PlatAccess_CheckTokenMembership(nullptr, sid, &member)) {
      member = false;
   }
   PlatAccess_FreeSid(sid);
   if (!member) {
      throw CFatalException(30, PlatError_GetLast());
   }
   return 0;
}

/* 25 InitializeLocale */
int
LuaInitializeLocale(lua_State *state)
{
   CLuaEnvironment env(state);
   std::vector<uint32_t> offered;
   for (int i = 1; i <= lua_gettop(state); i++) {
      CLuaValue value = env.GetArgument(i);
      if (value.IsNumber()) {
         offered.push_back(static_cast<uint32_t>(value.ToInteger()));
      }
   }
   InitializeLocale(offered);
   return 0;
}

/* 26 Assert */
int
LuaAssert(lua_State *state)
{
   const char16_t *self = u"CBootstrapCmd::LuaAssert";
   CLuaEnvironment env(state);
   int count = lua_gettop(state);
   if (count < 2 || count > 3) {
      Complain(u"incorrect number of parameters", self);
   }
   if (!env.GetArgument(1).IsBoolean()) {
      Complain(u"condition not a boolean value", self);
   }
   if (env.GetArgument(1).ToBoolean()) {
      return 0;
   }
   if (!env.GetArgument(2).IsNumber()) {
      Complain(u"errorId not an integer value", self);
   }
   if (count == 3 && env.GetArgument(3).IsString()) {
      GetLog()->LogError(u"CBootstrapCmd::LuaAssert: Assert failed - %s",
                         env.GetArgument(3).GetString().c_str());
   }
   throw CFatalException(env.GetArgument(2).ToInteger(), PlatError_GetLast());
}

/* 27 GetInstalledProducts */
int
LuaGetInstalledProducts(lua_State *state)
{
   CLuaEnvironment env(state);
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   CDelimString names = hive.GetSubKeys(kInstallerKey);
   CLuaTable table = env.NewTable();
   CString name;
   for (names.First(name); !names.AtEnd(); names.Next(name)) {
      name = CDelimString::Clean(name);
      table.SetField(name, name);
   }
   return 1;
}

/* 28 to 33: settings and feature choices kept in the registry */
CString
ProductKey(const CString &product)
{
   return CStr::Format(u"%s\\%s", kInstallerKey, product.c_str());
}

CString
FeatureKey(const CString &product)
{
   return CStr::Format(u"%s\\%s\\Features", kInstallerKey, product.c_str());
}

/* The strict product (and table) check of the feature functions. */
CString
FeatureArguments(lua_State *state, const char16_t *self)
{
   CLuaEnvironment env(state);
   GetLog()->Log(3, u"*** Executing %s", self);
   if (lua_gettop(state) != 2) {
      Complain(u"incorrect number of parameters", self);
   }
   if (!env.GetArgument(1).IsString()) {
      Complain(u"the first parameter should be a string", self);
   }
   if (!env.GetArgument(2).IsTable()) {
      Complain(u"the second parameter should be a table", self);
   }
   return env.GetArgument(1).GetString();
}

int
LuaGetFeatureInfo(lua_State *state)
{
   CString product = FeatureArguments(state, u"CBootstrapCmd::LuaGetFeatureInfo");
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   CString key = FeatureKey(product);
   CDelimString items = hive.KeyExists(key) ? hive.GetStringValues(key) : CDelimString();
   CLuaTable features(state, 2);
   CString item;
   for (items.First(item); !items.AtEnd(); items.Next(item)) {
      item = CDelimString::Clean(item);
      int top = lua_gettop(state);
      size_t equals = item.find(u'=');
      CString name = item.substr(0, equals);
      CLuaValue entry = features.GetField(name);
      if (!entry.IsNil()) {
         CString value = equals == CString::npos ? CString() : item.substr(equals + 1);
         size_t semicolon = value.find(u';');
         CString flag = value.substr(0, semicolon);
         CString directory = semicolon == CString::npos ? CString() : value.substr(semicolon + 1);
         CLuaTable feature(entry);
         feature.SetField(u"bSelected", CConfigurationFile::TextIsTrue(flag));
         feature.SetField(u"sInstallDir", directory);
         GetLog()->Log(3, u"  Restore Feature[%s][%s]", name.c_str(), value.c_str());
      }
      lua_settop(state, top);
   }
   return 0;
}

int
LuaPersistFeatureInfo(lua_State *state)
{
   CString product = FeatureArguments(state, u"CBootstrapCmd::LuaPersistFeatureInfo");
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   CString key = FeatureKey(product);
   CLuaTable features(state, 2);
   features.BeginIteration();
   while (features.Next()) {
      CString name = CLuaValue(state, -1).GetString();
      CLuaTable feature(state, -2);
      int top = lua_gettop(state);
      bool selected = feature.GetField(u"bSelected").ToBoolean();
      CString directory = feature.GetField(u"sInstallDir").GetString(CString());
      lua_settop(state, top);
      CString text = CStr::Format(u"%d;%s", selected ? 1 : 0, directory.c_str());
      hive.SetString(key, name, text);
      GetLog()->Log(3, u"  Persist Feature[%s][%s]", name.c_str(), text.c_str());
   }
   return 0;
}

/* The one string-like product argument of the stored-settings functions. */
CString
ProductArgument(lua_State *state, int count, const char16_t *self)
{
   CLuaEnvironment env(state);
   if (lua_gettop(state) != count) {
      Complain(u"incorrect number of parameters", self);
   }
   if (!env.GetArgument(1).IsString()) {
      Complain(u"the first parameter should be a string", self);
   }
   return env.GetArgument(1).GetString();
}

int
LuaGetStoredSetting(lua_State *state)
{
   const char16_t *self = u"CBootstrapCmd::LuaGetStoredSetting";
   CString product = ProductArgument(state, 2, self);
   CLuaEnvironment env(state);
   if (!env.GetArgument(2).IsString()) {
      Complain(u"the second parameter should be a string", self);
   }
   CString name = env.GetArgument(2).GetString();
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   CString key = ProductKey(product);
   env.PushWideString(hive.ValueExists(key, name) ? hive.GetString(key, name) : CString());
   return 1;
}

int
LuaGetAllStoredSettings(lua_State *state)
{
   CString product = ProductArgument(state, 1, u"CBootstrapCmd::LuaGetAllStoredSettings");
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   CString key = ProductKey(product);
   if (!hive.KeyExists(key)) {
      return 0;
   }
   CDelimString items = hive.GetStringValues(key);
   CString item;
   for (items.First(item); !items.AtEnd(); items.Next(item)) {
      item = CDelimString::Clean(item);
      size_t equals = item.find(u'=');
      SaveSetting(item.substr(0, equals),
                  equals == CString::npos ? CString() : item.substr(equals + 1));
   }
   return 0;
}

int
LuaRemoveAllStoredSettings(lua_State *state)
{
   const char16_t *self = u"CBootstrapCmd::LuaRemoveAllStoredSettings";
   CString product = ProductArgument(state, 1, self);
   /* An empty product would name the key of every product. */
   if (CStr::Trim(product, u" \t").empty()) {
      Complain(u"the first parameter should be a string", self);
   }
   CRegistryHive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS).DeleteKey(ProductKey(product));
   return 0;
}

int
LuaPersistSettings(lua_State *state)
{
   CLuaEnvironment env(state);
   int count = lua_gettop(state);
   if (count < 2) {
      Complain(u"incorrect number of parameters", u"CBootstrapCmd::LuaPersistSettings");
   }
   CString key = ProductKey(env.GetArgument(1).GetString());
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   for (int i = 2; i <= count; i++) {
      CString name = env.GetArgument(i).GetString();
      hive.SetString(key, name, GetSetting(name, CString()));
   }
   return 0;
}

/* 35 ExpandPath */
int
LuaExpandPath(lua_State *state)
{
   const char16_t *self = u"CBootstrapCmd::LuaExpandPath";
   CLuaEnvironment env(state);
   if (lua_gettop(state) != 1) {
      Complain(u"incorrect number of parameters", self);
   }
   if (!env.GetArgument(1).IsString()) {
      Complain(u"the first parameter should be a string", self);
   }
   env.PushWideString(CPath::Expand(env.GetArgument(1).GetString()));
   return 1;
}

struct Row {
   const char16_t *name;
   int (*function)(lua_State *);
};

const Row kFunctions[] = {
   {u"Import", LuaGuarded<LuaImport>},
   {u"Include", LuaGuarded<LuaInclude>},
   {u"DoOperation", LuaGuarded<LuaOperationWrapper>},
   {u"GetSetting", LuaGuarded<LuaGetSetting>},
   {u"GetSettingA", LuaGuarded<LuaGetSettingA>},
   {u"HasSetting", LuaGuarded<LuaHasSetting>},
   {u"SaveSetting", LuaGuarded<LuaSaveSetting>},
   {u"DeleteSetting", LuaGuarded<LuaDeleteSetting>},
   {u"_T", LuaGuarded<LuaT>},
   {u"A", LuaGuarded<LuaA>},
   {u"Error", LuaGuarded<LuaError>},
   {u"Warning", LuaGuarded<LuaWarning>},
   {u"Log", LuaGuarded<LuaLog>},
   {u"UnpackFiles", LuaGuarded<LuaUnpackFiles>},
   {u"UnpackFilesRegex", LuaGuarded<LuaUnpackFilesRegex>},
   {u"UnpackPackages", LuaGuarded<LuaUnpackPackages>},
   {u"FileExists", LuaGuarded<LuaFileExists>},
   {u"RebootCheck", LuaGuarded<LuaRebootCheck>},
   {u"StartReboot", LuaGuarded<LuaStartReboot>},
   {u"DisableUI", LuaGuarded<LuaDisableUI>},
   {u"ShowUI", LuaGuarded<LuaShowUI>},
   {u"HideUI", LuaGuarded<LuaHideUI>},
   {u"UISequence", LuaGuarded<LuaShowUI>},
   {u"VerifyUserIsAdmin", LuaGuarded<LuaVerifyUserIsAdmin>},
   {u"InitializeLocale", LuaGuarded<LuaInitializeLocale>},
   {u"Assert", LuaGuarded<LuaAssert>},
   {u"GetInstalledProducts", LuaGuarded<LuaGetInstalledProducts>},
   {u"GetFeatureInfo", LuaGuarded<LuaGetFeatureInfo>},
   {u"GetStoredSetting", LuaGuarded<LuaGetStoredSetting>},
   {u"GetAllStoredSettings", LuaGuarded<LuaGetAllStoredSettings>},
   {u"RemoveAllStoredSettings", LuaGuarded<LuaRemoveAllStoredSettings>},
   {u"PersistFeatureInfo", LuaGuarded<LuaPersistFeatureInfo>},
   {u"PersistSettings", LuaGuarded<LuaPersistSettings>},
   {u"SetRebootFlag", LuaGuarded<LuaSetRebootFlag>},
   {u"ExpandPath", LuaGuarded<LuaExpandPath>},
};
static_assert(sizeof kFunctions / sizeof kFunctions[0] == 35);

}  // namespace

void
CBootstrapCmd::RegisterLuaFunctions(CLuaEnvironment &environment)
{
   lua_State *state = environment.GetState();
   if (state == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   lua_atpanic(state, LuaAtPanic);
   for (const Row &row : kFunctions) {
      environment.RegisterFunction(row.name, row.function);
   }
   const CCommandLine &line = *GetAppContext()->commandLine;
   if (line.HasOption(Options::uninst)) {
      SaveSetting(u"action", u"maintenance");
   } else if (line.HasOption(Options::clean)) {
      SaveSetting(u"action", u"clean");
   }
   CDelimString vars(line.GetValue(Options::var));
   CString item;
   for (vars.First(item); !vars.AtEnd(); vars.Next(item)) {
      item = CDelimString::Clean(item);
      size_t equals = item.find(u'=');
      if (equals != CString::npos && equals > 0 && equals + 1 < item.size()) {
         SaveSetting(item.substr(0, equals), item.substr(equals + 1));
      }
   }
   SaveSetting(u"force_silent", GetAppContext()->silent ? u"1" : u"0");
   SaveSetting(u"extraction_dir", GetAppContext()->packageManager->GetOutputDirectory());
   GetLog()->Log(3, u"CBootstrapCmd::RegisterLuaFunctions: Successfully Registered C Lua Functions");
}
