/*
 * COperationModule.cpp --
 *
 *    Loading, freeing and looking up a library's functions.
 */
#include "bootstrapper/COperationModule.h"

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/operationModule.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"

COperationModule::COperationModule(const CString &path, uint32_t flags)
{
   Load(path, flags);
}

COperationModule::~COperationModule()
{
   try {
      Free();
   } catch (const CFatalException &) {
      /* A destructor reports nothing; the handle is forgotten either way. */
   }
}

void
COperationModule::Load(const CString &path, uint32_t flags)
{
   if (loaded_) {
      throw CFatalException(19, PlatError_GetLast());
   }
   module_ = Win32U_LoadLibraryEx(CStr::ToUtf8(path).c_str(), nullptr, flags);
   if (module_ == nullptr) {
      throw CFatalException(20, path, PlatError_GetLast());
   }
   name_ = CPath::GetFileName(path);
   loaded_ = 1;
}

void
COperationModule::Free()
{
   void *module = module_;
   module_ = nullptr;
   loaded_ = 0;
   if (module != nullptr && !PlatDynLib_Free(module)) {
      throw CFatalException(21, name_, PlatError_GetLast());
   }
}

void *
COperationModule::GetProc(const char *name)
{
   if (name == nullptr) {
      throw CFatalException(2, PlatError_GetLast());
   }
   if (module_ == nullptr) {
      throw CFatalException(23, u" ", CStr::FromUtf8(name), PlatError_GetLast());
   }
   void *proc = PlatDynLib_GetProc(module_, name);
   if (proc == nullptr) {
      throw CFatalException(24, name_, CStr::FromUtf8(name), PlatError_GetLast());
   }
   return proc;
}

void *
COperationModule::GetProc(const char16_t *name)
{
   if (name == nullptr) {
      throw CFatalException(2, PlatError_GetLast());
   }
   /* Export names are ASCII; the ANSI code page keeps them as they are. */
   return GetProc(CStr::ToUtf8(name).c_str());
}

namespace {

void
RequireLoaded(const COperationModule &module)
{
   if (!module.IsLoaded()) {
      throw CFatalException(23, PlatError_GetLast());
   }
}

}  // namespace

void
COperationModule::InitModule(CLog *log, CAppContext *context)
{
   RequireLoaded(*this);
   reinterpret_cast<InitModuleFunction>(GetProc("InitModule"))(log, context);
}

CDelimString
COperationModule::GetOperationNames()
{
   RequireLoaded(*this);
   return CDelimString(reinterpret_cast<GetOperationNamesFunction>(GetProc("GetOperationNames"))());
}

IOperation *
COperationModule::CreateOperation(const CString &name)
{
   RequireLoaded(*this);
   auto create = reinterpret_cast<CreateOperationFunction>(GetProc("CreateOperation"));
   return create(name.c_str());
}

void
COperationModule::DeleteOperation(IOperation *operation)
{
   RequireLoaded(*this);
   if (operation == nullptr) {
      throw CFatalException(12, PlatError_GetLast());
   }
   reinterpret_cast<DeleteOperationFunction>(GetProc("DeleteOperation"))(operation);
}
