/*
 * OperationFactory.cpp --
 *
 *    Operation modules and the operations made from them
 *    (OperationFactory.h).
 */
#include "bootstrapper/OperationFactory.h"

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platError.h"

namespace {

/* LoadLibraryEx's flag: the module's own directory serves its
 * dependencies. */
const uint32_t kLoadWithAlteredSearchPath = 8;

}  // namespace

OperationFactory::~OperationFactory()
{
   try {
      UnloadAll();
   } catch (...) {
      /* A destructor reports nothing. */
   }
}

CDelimString
OperationFactory::LoadModule(const CString &path)
{
   CLog *log = GetLog();
   log->LogInfo(u"OperationFactory: Loading operation module %s from %s",
                CPath::GetFileName(path).c_str(), CPath::GetDirectory(path).c_str());
   auto *module = new COperationModule(path, kLoadWithAlteredSearchPath);
   try {
      module->InitModule(log, GetAppContext());
   } catch (...) {
      delete module;
      throw;
   }
   modules_.push_front(module);
   CDelimString names = module->GetOperationNames();
   CString item;
   for (names.First(item, true, u','); !names.AtEnd(); names.Next(item)) {
      item = CDelimString::Clean(item);
      log->LogDebug(u"OperationFactory: loading operation %s", item.c_str());
      operationMap_[item] = module;
   }
   return names;
}

IOperation *
OperationFactory::CreateOperationByName(const CString &name)
{
   auto found = operationMap_.find(name);
   if (found == operationMap_.end()) {
      throw CFatalException(28, name, PlatError_GetLast());
   }
   COperationModule *module = found->second;
   IOperation *operation = module->CreateOperation(name);
   if (operation == nullptr) {
      throw CFatalException(24, CPath::GetFileName(module->GetName()), name, PlatError_GetLast());
   }
   operations_.push_front({module, operation});
   return operation;
}

void
OperationFactory::UnloadAll()
{
   CLog *log = GetLog();
   log->LogInfo(u"OperationFactory: Preparing to unload all modules");
   std::list<OperationModulePair_t> operations;
   operations.swap(operations_);
   operationMap_.clear();
   for (const OperationModulePair_t &pair : operations) {
      if (pair.module != nullptr && pair.operation != nullptr) {
         pair.module->DeleteOperation(pair.operation);
      }
   }
   std::list<COperationModule *> modules;
   modules.swap(modules_);
   for (COperationModule *module : modules) {
      try {
         module->Free();
      } catch (...) {
         delete module;
         throw;
      }
      delete module;
   }
   log->LogInfo(u"OperationFactory: Unloaded all modules");
}
