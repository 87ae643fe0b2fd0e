/*
 * CLuaValue.h --
 *
 *    How the installer's C functions read Lua values: CLuaValue refers to
 *    one stack slot (it owns nothing and is valid while the slot is not
 *    popped), CLuaTable to a slot that holds a table. Text crosses as a Lua
 *    string (UTF-8) or as a wide string: a full userdata without metatable
 *    holding the UTF-16 text and two zero units (2n + 4 bytes). Failures
 *    are fatal error 49: "Invalid Value" for a slot above the top or a
 *    null state, "Invalid Table" for a slot that holds no table.
 *
 *    Table reads and writes run under a protected call, so a metamethod's
 *    error becomes fatal error 49 here and never unwinds through C++.
 */
#pragma once

#include <string>

#include "bootstrapper/CString.h"

struct lua_State;

class CLuaValue {
public:
   /* A negative index is made absolute (top + index + 1). */
   CLuaValue(lua_State *state, int index);

   lua_State *GetState() const { return state_; }
   int GetIndex() const { return index_; }

   int Type() const;
   CString TypeName() const;
   bool IsBoolean() const;
   bool IsNumber() const;
   /* Strings, numbers and full userdata. */
   bool IsString() const;
   bool IsTable() const;
   bool IsUserdata() const;
   bool IsNil() const;
   bool ToBoolean() const;
   int ToInteger() const;
   double ToNumber() const;
   void *ToUserdata() const;
   bool GetBoolean(bool defaultValue) const;
   CString GetString() const;
   CString GetString(const CString &defaultValue) const;

private:
   bool AboveTop() const;
   void CheckSlot() const;
   CString UserdataText() const;

   lua_State *state_;
   int index_;
};

class CLuaTable {
public:
   CLuaTable(lua_State *state, int index);
   explicit CLuaTable(const CLuaValue &value);

   lua_State *GetState() const { return state_; }
   int GetIndex() const { return index_; }

   CLuaValue GetField(const CString &name);
   void SetField(const CString &name, bool value);
   void SetField(const CString &name, const CString &value);
   /* Text, not a boolean. */
   void SetField(const CString &name, const char16_t *value) { SetField(name, CString(value)); }
   /* Stores the top value under name and pops it. */
   void SetFieldFromTop(const CString &name);
   /* Sets name to nil. */
   void ClearField(const CString &name);
   void BeginIteration();
   /* Each true answer leaves key, value, key copy on the stack (value at
    * -2, key copy at -1); false leaves the stack as before BeginIteration. */
   bool Next();

private:
   void CheckTable() const;

   lua_State *state_;
   int index_;
};

/* Pushes text as a wide-string userdata. */
void LuaPushWideString(lua_State *state, const CString &text);

/*
 * Protected table access for the host's own calls: t[key] pushed, and
 * t[key] = top value (popped). A Lua error inside becomes fatal error 49
 * with Lua's message. tableIndex may be a pseudo-index.
 */
void LuaProtectedGet(lua_State *state, int tableIndex, const std::string &key);
void LuaProtectedSet(lua_State *state, int tableIndex, const std::string &key);
