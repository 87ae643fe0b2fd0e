/*
 * CLuaValue.cpp --
 *
 *    Stack slots and tables of the installer's Lua state as the C
 *    functions read them, and the two text forms (see CLuaValue.h).
 */
#include "bootstrapper/CLuaValue.h"

#include <lua.hpp>

#include <cstring>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "platform/platError.h"

namespace {

[[noreturn]] void
Fail(const char16_t *payload)
{
   throw CFatalException(49, CString(payload), PlatError_GetLast());
}

int
Absolute(lua_State *state, int index)
{
   return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(state) + index + 1 : index;
}

/* Stack: table, key. */
int
GetThunk(lua_State *state)
{
   lua_gettable(state, 1);
   return 1;
}

/* Stack: table, key, value. */
int
SetThunk(lua_State *state)
{
   lua_settable(state, 1);
   return 0;
}

/* Stack: table, key. Answers key and value, or nothing at the end. */
int
NextThunk(lua_State *state)
{
   lua_settop(state, 2);
   return lua_next(state, 1) != 0 ? 2 : 0;
}

/*
 * Runs the thunk already pushed below its arguments; a Lua error becomes
 * the pending fatal error when there is one, else fatal error 49 with
 * Lua's message.
 */
void
ProtectedCall(lua_State *state, int arguments, int results)
{
   if (lua_pcall(state, arguments, results, 0) == 0) {
      return;
   }
   CFatalException pending;
   if (LuaTakePendingFatal(state, pending)) {
      lua_pop(state, 1);
      throw pending;
   }
   const char *message = lua_tostring(state, -1);
   CString text = CStr::FromUtf8(message != nullptr ? message : "Really Unknown Error");
   lua_pop(state, 1);
   throw CFatalException(49, text, PlatError_GetLast());
}

}  // namespace

void
LuaPushWideString(lua_State *state, const CString &text)
{
   size_t bytes = 2 * text.size() + 4;
   void *block = lua_newuserdata(state, bytes);
   std::memset(block, 0, bytes);
   std::memcpy(block, text.data(), 2 * text.size());
}

void
LuaProtectedGet(lua_State *state, int tableIndex, const std::string &key)
{
   tableIndex = Absolute(state, tableIndex);
   lua_checkstack(state, 4);
   lua_pushcfunction(state, GetThunk);
   lua_pushvalue(state, tableIndex);
   lua_pushlstring(state, key.data(), key.size());
   ProtectedCall(state, 2, 1);
}

void
LuaProtectedSet(lua_State *state, int tableIndex, const std::string &key)
{
   tableIndex = Absolute(state, tableIndex);
   int value = lua_gettop(state);
   lua_checkstack(state, 5);
   lua_pushcfunction(state, SetThunk);
   lua_pushvalue(state, tableIndex);
   lua_pushlstring(state, key.data(), key.size());
   lua_pushvalue(state, value);
   try {
      ProtectedCall(state, 3, 0);
   } catch (...) {
      lua_settop(state, value - 1);
      throw;
   }
   lua_settop(state, value - 1);
}

/* CLuaValue */

CLuaValue::CLuaValue(lua_State *state, int index) : state_(state), index_(0)
{
   if (state == nullptr) {
      Fail(u"Invalid Value");
   }
   index_ = Absolute(state, index);
}

bool
CLuaValue::AboveTop() const
{
   return index_ > lua_gettop(state_) || index_ == 0;
}

void
CLuaValue::CheckSlot() const
{
   if (AboveTop()) {
      Fail(u"Invalid Value");
   }
}

int
CLuaValue::Type() const
{
   return AboveTop() ? LUA_TNONE : lua_type(state_, index_);
}

CString
CLuaValue::TypeName() const
{
   CheckSlot();
   return CStr::FromUtf8(lua_typename(state_, lua_type(state_, index_)));
}

bool
CLuaValue::IsBoolean() const
{
   return Type() == LUA_TBOOLEAN;
}

bool
CLuaValue::IsNumber() const
{
   return !AboveTop() && lua_isnumber(state_, index_) != 0;
}

bool
CLuaValue::IsString() const
{
   int type = Type();
   return type == LUA_TSTRING || type == LUA_TNUMBER || type == LUA_TUSERDATA;
}

bool
CLuaValue::IsTable() const
{
   return Type() == LUA_TTABLE;
}

bool
CLuaValue::IsUserdata() const
{
   int type = Type();
   return type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA;
}

bool
CLuaValue::IsNil() const
{
   return Type() == LUA_TNIL;
}

bool
CLuaValue::ToBoolean() const
{
   CheckSlot();
   return lua_toboolean(state_, index_) != 0;
}

int
CLuaValue::ToInteger() const
{
   CheckSlot();
   return static_cast<int>(lua_tointeger(state_, index_));
}

double
CLuaValue::ToNumber() const
{
   CheckSlot();
   return lua_tonumber(state_, index_);
}

void *
CLuaValue::ToUserdata() const
{
   CheckSlot();
   return lua_touserdata(state_, index_);
}

bool
CLuaValue::GetBoolean(bool defaultValue) const
{
   return IsBoolean() ? ToBoolean() : defaultValue;
}

/*
 * The wide string in a full userdata's block, read within the block: up
 * to its first zero unit or its end, whatever the block really holds.
 */
CString
CLuaValue::UserdataText() const
{
   const char *block = static_cast<const char *>(lua_touserdata(state_, index_));
   size_t units = lua_objlen(state_, index_) / 2;
   CString text;
   for (size_t i = 0; i < units; i++) {
      char16_t unit;
      std::memcpy(&unit, block + 2 * i, 2);
      if (unit == 0) {
         break;
      }
      text.push_back(unit);
   }
   GetLog()->LogText(3, text);
   return text;
}

CString
CLuaValue::GetString() const
{
   CheckSlot();
   int type = lua_type(state_, index_);
   if (type == LUA_TUSERDATA) {
      return UserdataText();
   }
   if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      return CString();
   }
   size_t length = 0;
   const char *text = lua_tolstring(state_, index_, &length);
   return CStr::FromUtf8(std::string_view(text, length));
}

CString
CLuaValue::GetString(const CString &defaultValue) const
{
   int type = Type();
   if (type == LUA_TUSERDATA || type == LUA_TSTRING || type == LUA_TNUMBER) {
      return GetString();
   }
   return defaultValue;
}

/* CLuaTable */

CLuaTable::CLuaTable(lua_State *state, int index) : state_(state), index_(0)
{
   if (state == nullptr) {
      Fail(u"Invalid Table");
   }
   index_ = Absolute(state, index);
   CheckTable();
}

CLuaTable::CLuaTable(const CLuaValue &value) : CLuaTable(value.GetState(), value.GetIndex()) {}

void
CLuaTable::CheckTable() const
{
   if (index_ == 0 || (index_ > 0 && index_ > lua_gettop(state_)) ||
       lua_type(state_, index_) != LUA_TTABLE) {
      Fail(u"Invalid Table");
   }
}

CLuaValue
CLuaTable::GetField(const CString &name)
{
   CheckTable();
   LuaProtectedGet(state_, index_, CStr::ToUtf8(name));
   return CLuaValue(state_, -1);
}

void
CLuaTable::SetField(const CString &name, bool value)
{
   CheckTable();
   lua_pushboolean(state_, value ? 1 : 0);
   LuaProtectedSet(state_, index_, CStr::ToUtf8(name));
}

void
CLuaTable::SetField(const CString &name, const CString &value)
{
   CheckTable();
   LuaPushWideString(state_, value);
   LuaProtectedSet(state_, index_, CStr::ToUtf8(name));
}

void
CLuaTable::SetFieldFromTop(const CString &name)
{
   CheckTable();
   LuaProtectedSet(state_, index_, CStr::ToUtf8(name));
}

void
CLuaTable::ClearField(const CString &name)
{
   CheckTable();
   lua_pushnil(state_);
   LuaProtectedSet(state_, index_, CStr::ToUtf8(name));
}

void
CLuaTable::BeginIteration()
{
   CheckTable();
   lua_checkstack(state_, 3);
   lua_pushnil(state_);
   lua_pushnil(state_);
   lua_pushnil(state_);
}

bool
CLuaTable::Next()
{
   CheckTable();
   lua_pop(state_, 2);
   int key = lua_gettop(state_);
   lua_checkstack(state_, 4);
   lua_pushcfunction(state_, NextThunk);
   lua_pushvalue(state_, index_);
   lua_pushvalue(state_, key);
   ProtectedCall(state_, 2, LUA_MULTRET);
   lua_remove(state_, key);
   if (lua_gettop(state_) < key) {
      return false;
   }
   lua_pushvalue(state_, -2);
   return true;
}
