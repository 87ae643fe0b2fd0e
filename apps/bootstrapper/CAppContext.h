/*
 * CAppContext.h --
 *
 *    The installer's one context record, reached through GetAppContext and
 *    handed to the operation modules by InitModule: its field order and
 *    widths are a binary contract with separately built modules (natural
 *    alignment of this host, fixed by the static_asserts below). Set by
 *    the main thread before the command runs; read without a lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

class CCommandLine;
class CConfigurationFile;
class CHtmlUI;
class CMutexHandle;
class CPackageManager;
struct lua_State;

struct CAppContext {
   uint8_t silent = 0;
   uint8_t deleteOnExit = 0;
   void *uiWindow = nullptr;
   void *instance = nullptr;
   CHtmlUI *htmlUI = nullptr;
   CConfigurationFile *configuration = nullptr;
   CPackageManager *packageManager = nullptr;
   CCommandLine *commandLine = nullptr;
   CMutexHandle *instanceMutex = nullptr;
   uint32_t localeId = 1033;
   uint16_t languageId = 1033;
   uint32_t mainThread = 0;
   lua_State *luaState = nullptr;
};

static_assert(offsetof(CAppContext, silent) == 0);
static_assert(offsetof(CAppContext, deleteOnExit) == 1);
static_assert(offsetof(CAppContext, uiWindow) == sizeof(void *));
static_assert(offsetof(CAppContext, instanceMutex) == 7 * sizeof(void *));
static_assert(offsetof(CAppContext, localeId) == 8 * sizeof(void *));
static_assert(offsetof(CAppContext, languageId) == 8 * sizeof(void *) + 4);
static_assert(offsetof(CAppContext, mainThread) == 8 * sizeof(void *) + 8);
static_assert(offsetof(CAppContext, luaState) ==
              (8 * sizeof(void *) + 12 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *));

/* The process's one context, made on first use. */
CAppContext *GetAppContext();
