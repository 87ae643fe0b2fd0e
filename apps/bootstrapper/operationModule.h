/*
 * operationModule.h --
 *
 *    The contract between the installer and its operation modules, the
 *    shared objects of the payload that do the installation work. A
 *    module is built against this header with the installer's toolchain
 *    and exports four functions with C names:
 *
 *      InitModule (log, context)     once after loading: the installer's
 *                                    CLog (called through its virtual
 *                                    slots only) and CAppContext
 *      GetOperationNames ()          a ','-delimited list of the names it
 *                                    offers (a CString by value)
 *      CreateOperation (name)        a new IOperation, null for a name it
 *                                    does not offer
 *      DeleteOperation (operation)   destroys what CreateOperation made
 *
 *    Modules are linked with the run path "$ORIGIN", so their own
 *    dependencies come from beside them. A CFatalException thrown in a
 *    module reaches the installer as itself (the installer's program
 *    exports its symbols to the modules it loads).
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CString.h"

struct lua_State;

/* What Execute receives, by value: the installer's Lua state, whose stack
 * holds the operation's name at 1 and its arguments after it. */
struct OperationState {
   lua_State *state;
};

/*
 * An operation; slots: deleting destructor, Execute, Rollback. Execute
 * runs on a worker thread while the installer's main thread waits;
 * Rollback runs on the main thread when a later fatal error undoes the run.
 */
class IOperation {
public:
   virtual ~IOperation() = default;
   virtual uint32_t Execute(OperationState state) = 0;
   virtual void Rollback(lua_State *state) = 0;
};

/* The result word: the status in the high half, the number of values the
 * operation pushed as its results in the low half. */
enum : uint32_t {
   OPERATION_STATUS_RUNNING = 0x0001,
   OPERATION_STATUS_REBOOT = 0x0002,
   OPERATION_STATUS_REBOOT_ALSO = 0x0004,
   OPERATION_STATUS_FAILED = 0x0008,
};

constexpr uint32_t
OperationResult(uint32_t status, uint32_t pushed)
{
   return (status << 16) | (pushed & 0xFFFF);
}

/* The thread messages a module may post to the context's main thread
 * while an operation runs: release and take back the instance mutex. */
enum : uint32_t {
   OPERATION_MSG_RELEASE_INSTANCE = 0x83E8,
   OPERATION_MSG_TAKE_INSTANCE = 0x83E9,
};

extern "C" {
typedef void (*InitModuleFunction)(CLog *log, CAppContext *context);
typedef CString (*GetOperationNamesFunction)();
typedef IOperation *(*CreateOperationFunction)(const char16_t *name);
typedef void (*DeleteOperationFunction)(IOperation *operation);
}

#define PQ_OPERATION_EXPORT extern "C" __attribute__((visibility("default")))
