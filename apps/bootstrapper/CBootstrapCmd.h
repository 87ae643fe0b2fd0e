/*
 * CBootstrapCmd.h --
 *
 *    The installer's default command: it opens the payload, extracts into
 *    a directory with room for twice the payload, runs "bootstrap.lua"
 *    (or the script the c / cfgfile option names) with the installer's
 *    Lua functions, runs the operations the script asks for on a worker
 *    thread, and cleans up; after a fatal error Undo rolls every executed
 *    operation back, newest first.
 *
 *    The run (CBootstrapCmd::Do, on the main thread):
 *
 *      constructed ---- InitializePackageManager ----> packages set up
 *      packages set up ---- RunScript ----> script running
 *      script running ---- RunOperation (the script asks) ----> operation
 *          on the worker (OperationThreadProc; the main thread pumps its
 *          messages)
 *      operation on the worker ---- worker ends ----> script running
 *          (a reboot status sets the reboot flag; OPERATION_STATUS_FAILED
 *          or an exception throws a CFatalException out of Do)
 *      script running ---- script ends: UnloadAll, DestroyUI,
 *          LogSettingsDB, Cleanup ----> cleaned up
 *      any state ---- CFatalException: HandleError -> Undo ----> rolled
 *          back (each operation's Rollback newest first, UnloadAll,
 *          DestroyUI, Cleanup)
 *
 *    The main thread owns the Lua state; a worker uses it only while the
 *    main thread waits for it and pumps its messages.
 */
#pragma once

#include <cstdint>
#include <list>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/IBootstrapperCommand.h"
#include "bootstrapper/OperationFactory.h"

class IOperation;

class CBootstrapCmd : public IBootstrapperCommand {
public:
   /* One run of an operation. */
   struct Operation_t {
      IOperation *operation = nullptr;
      uint32_t result = 0;
      CFatalException error{0, 0};
   };

   CBootstrapCmd();
   ~CBootstrapCmd() override;

   void Do() override;
   void Undo() override;

   void InitializePackageManager();
   CString GetTempDirectory();
   void RunScript();
   void LogSettingsDB();
   /* Ends the HTML user interface's thread and window, when there is one. */
   void DestroyUI();
   /* Runs the operation on a worker thread while this thread pumps its
    * messages; the whole result word. */
   uint32_t RunOperation(const CString &name);
   void RegisterLuaFunctions(CLuaEnvironment &environment);
   /* Writes the resume entries when asked, cleans up, asks for a restart
    * when asked, and ends the run with fatal error 0 (success). */
   [[noreturn]] void HandleReboot(bool writeResume, bool rebootNow, const CString &arguments);

   OperationFactory &GetFactory() { return factory_; }
   CLuaEnvironment &GetEnvironment() { return lua_; }
   size_t GetOperationCount() const { return operations_.size(); }

   /* The command running the script of state (from the Lua registry). */
   static CBootstrapCmd *FromState(lua_State *state);

private:
   std::list<Operation_t *> operations_;
   OperationFactory factory_;
   CLuaEnvironment lua_;
};

/* The worker thread's entry: runs record's operation; its result word. */
uint32_t OperationThreadProc(void *record);
