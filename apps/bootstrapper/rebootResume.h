/*
 * rebootResume.h --
 *
 *    Reboot and resume: the marker that an earlier step needs a restart
 *    (HKEY_LOCAL_MACHINE "Software\Pelqar, Inc.\NeedReboot", "Brant" = "1",
 *    or the file "pqreboot.tmp" in the user's temporary directory), and
 *    the Lua functions RebootCheck, SetRebootFlag and StartReboot (whose
 *    work is CBootstrapCmd::HandleReboot).
 */
#pragma once

struct lua_State;

/* Writes the marker value; fatal errors 33 and 36 when it cannot. */
void SetRebootFlag();

int LuaRebootCheck(lua_State *state);
int LuaSetRebootFlag(lua_State *state);
int LuaStartReboot(lua_State *state);
