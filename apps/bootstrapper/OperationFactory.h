/*
 * OperationFactory.h --
 *
 *    The bootstrap command's operation modules: loading them, mapping the
 *    operation names they announce to the module that offers them (the
 *    latest load of a name wins), and creating and deleting operations.
 *    Used from the main thread only.
 */
#pragma once

#include <list>
#include <map>

#include "bootstrapper/CDelimString.h"
#include "bootstrapper/COperationModule.h"
#include "bootstrapper/CString.h"

class IOperation;

struct OperationModulePair_t {
   COperationModule *module;
   IOperation *operation;
};

class OperationFactory {
public:
   OperationFactory() = default;
   ~OperationFactory();
   OperationFactory(const OperationFactory &) = delete;
   OperationFactory &operator=(const OperationFactory &) = delete;

   /* Loads the module at path, hands it the log and the context and maps
    * its names; answers the names it announced. */
   CDelimString LoadModule(const CString &path);
   /* A new operation of the module that offers name (compared exactly);
    * fatal error 28 when none does, 24 when the module makes none. */
   IOperation *CreateOperationByName(const CString &name);
   /* Deletes every operation, newest first, then frees every module. */
   void UnloadAll();

private:
   std::list<COperationModule *> modules_;
   std::map<CString, COperationModule *> operationMap_;
   std::list<OperationModulePair_t> operations_;
};
