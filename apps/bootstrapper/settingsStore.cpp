/*
 * settingsStore.cpp --
 *
 *    The settings table "gSettingsDB" (settingsStore.h).
 */
#include "bootstrapper/settingsStore.h"

#include <lua.hpp>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/CLuaValue.h"
#include "platform/platError.h"

namespace {

const char16_t kTable[] = u"gSettingsDB";

/* Restores the stack top it found, also when an error leaves. */
class StackKeeper {
public:
   explicit StackKeeper(lua_State *state) : state_(state), top_(lua_gettop(state)) {}
   ~StackKeeper() { lua_settop(state_, top_); }
   StackKeeper(const StackKeeper &) = delete;
   StackKeeper &operator=(const StackKeeper &) = delete;

private:
   lua_State *state_;
   int top_;
};

/* The table, made and stored as the global when the global holds none. */
CLuaTable
GetOrCreate(CLuaEnvironment &env)
{
   CLuaValue global = env.GetGlobal(kTable);
   if (global.IsTable()) {
      return CLuaTable(global);
   }
   lua_pop(env.GetState(), 1);
   env.NewTable();
   env.SetGlobal(kTable);
   return CLuaTable(env.GetGlobal(kTable));
}

bool
IsPresent(const CLuaValue &value)
{
   int type = value.Type();
   return type == LUA_TSTRING || type == LUA_TNUMBER || type == LUA_TUSERDATA;
}

}  // namespace

void
SaveSetting(const CString &name, const CString &value)
{
   lua_State *state = GetAppContext()->luaState;
   if (state == nullptr) {
      return;
   }
   StackKeeper keep(state);
   CLuaEnvironment env(state);
   GetOrCreate(env).SetField(name, value);
   GetLog()->Log(3, u"SaveSetting: Wrote setting '%s', value '%s'", name.c_str(), value.c_str());
}

CString
GetSetting(const CString &name, const CString &defaultValue)
{
   lua_State *state = GetAppContext()->luaState;
   if (state == nullptr) {
      return defaultValue;
   }
   StackKeeper keep(state);
   CLuaEnvironment env(state);
   CLuaTable table = GetOrCreate(env);
   CLuaValue value = table.GetField(name);
   if (!IsPresent(value)) {
      table.SetField(name, defaultValue);
      value = table.GetField(name);
   }
   CString text = value.GetString();
   GetLog()->Log(3, u"GetSetting: Read setting '%s', value '%s'", name.c_str(), text.c_str());
   return text;
}

bool
HasSetting(const CString &name)
{
   lua_State *state = GetAppContext()->luaState;
   if (state == nullptr) {
      return false;
   }
   StackKeeper keep(state);
   CLuaEnvironment env(state);
   CLuaValue global = env.GetGlobal(kTable);
   if (!global.IsTable()) {
      GetLog()->Log(3, u"HasSetting: global setting db does not exist");
      return false;
   }
   if (IsPresent(CLuaTable(global).GetField(name))) {
      return true;
   }
   GetLog()->Log(3, u"HasSetting: setting [%s] does not exist or is not a string", name.c_str());
   return false;
}

void
DeleteSetting(const CString &name)
{
   lua_State *state = GetAppContext()->luaState;
   if (state == nullptr) {
      return;
   }
   StackKeeper keep(state);
   CLuaEnvironment env(state);
   CLuaValue global = env.GetGlobal(kTable);
   if (!global.IsTable()) {
      return;
   }
   CLuaTable(global).ClearField(name);
   GetLog()->Log(3, u"DeleteSetting: Deleted setting '%s'", name.c_str());
}

void
LogSettingsDB()
{
   lua_State *state = GetAppContext()->luaState;
   if (state == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   StackKeeper keep(state);
   CLuaEnvironment env(state);
   CLuaValue global = env.GetGlobal(kTable);
   if (!global.IsTable()) {
      return;
   }
   CLog *log = GetLog();
   log->LogText(1, CString(80, u'~'));
   log->LogText(1, u"  SettingsDB:");
   log->LogText(1, CString(80, u'-'));
   CLuaTable table(global);
   table.BeginIteration();
   while (table.Next()) {
      CString value = CLuaValue(state, -2).GetString();
      CString key = CLuaValue(state, -1).GetString();
      log->Log(3, u"%s = %s", value.c_str(), key.c_str());
   }
   log->LogText(1, CString(80, u'~'));
}
