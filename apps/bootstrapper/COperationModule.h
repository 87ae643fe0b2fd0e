/*
 * COperationModule.h --
 *
 *    One dynamically loaded library (an operation module of the payload,
 *    or a system library whose functions are looked up at run time),
 *    owned by its creator; destruction frees it. Failures are fatal
 *    errors 19 (already loaded), 20 (load), 21 (free), 2 (no name),
 *    23 (not loaded) and 24 (function not found).
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CString.h"

class CLog;
class IOperation;
struct CAppContext;

class COperationModule {
public:
   COperationModule(const CString &path, uint32_t flags);
   ~COperationModule();
   COperationModule(const COperationModule &) = delete;
   COperationModule &operator=(const COperationModule &) = delete;

   void Load(const CString &path, uint32_t flags);
   void Free();
   void *GetProc(const char *name);
   /* The name in the ANSI code page first. */
   void *GetProc(const char16_t *name);

   /* The operation-module exports (operationModule.h): fatal error 23
    * when nothing is loaded, 24 when the export is missing, 12 for a null
    * argument of the last two. */
   void InitModule(CLog *log, CAppContext *context);
   CDelimString GetOperationNames();
   IOperation *CreateOperation(const CString &name);
   void DeleteOperation(IOperation *operation);

   bool IsLoaded() const { return loaded_ != 0; }
   const CString &GetName() const { return name_; }

private:
   uint8_t loaded_ = 0;
   void *module_ = nullptr;
   CString name_;
};
