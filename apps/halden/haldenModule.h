/*
 * haldenModule.h --
 *
 *    The add-in's COM module: the one module object of the shared library
 *    (CAddInModule), its object map of one coclass (the add-in object,
 *    CLSID_Connect), the lock count that keeps the library loaded while an
 *    add-in object lives, and the four entry points the development
 *    environment and the registration tools call.
 *
 *    The module object is made when the library is loaded (its
 *    constructor is the library's entry point) and goes at unload; it adds
 *    the module's registration resources to the process's resource table:
 *    the registry script (type "REGISTRY", id 101) and the type library
 *    (type "TYPELIB", id 1).
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platComObj.h"
#include "platform/platDynLib.h"

/* The add-in object's class and the module's type library. */
extern const CLSID CLSID_Connect;
extern const GUID LIBID_DervaskerLib;

/* The development environment's key of add-ins, under HKEY_LOCAL_MACHINE. */
#define HALDEN_ADDINS_KEY "SOFTWARE\\IDE\\AddIns"
/* The add-in's ProgIDs. */
#define HALDEN_PROGID "Dervasker.Connect"
#define HALDEN_PROGID_VERSIONED "Dervasker.Connect.1"

/* Resource ids of the module. */
enum : uint32_t {
   HALDEN_IDR_REGISTRY = 101,
   HALDEN_TYPELIB_INDEX = 1,
};

class CAddInModule {
public:
   CAddInModule();
   ~CAddInModule();
   CAddInModule(const CAddInModule &) = delete;
   CAddInModule &operator=(const CAddInModule &) = delete;

   /* False when the module's start failed: the entry points refuse then. */
   bool IsInitialized() const { return !initFailed_; }

   /* The lock count: one per living add-in object (and per LockServer(TRUE)). */
   int32_t Lock();
   int32_t Unlock();
   int32_t GetLockCount() const;

   /* The module handle (set by the entry point) and the module's file. */
   PlatModule GetModuleInstance() const { return moduleInstance_; }
   void SetModuleInstance(PlatModule module) { moduleInstance_ = module; }
   /* The module that resources are loaded from: the module, or a language satellite. */
   PlatModule GetResourceInstance() const { return resourceInstance_; }
   void SetResourceInstance(PlatModule module) { resourceInstance_ = module; }
   const std::string &GetModulePath() const { return modulePath_; }

   /* DllGetClassObject. */
   HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void **object);
   /* DllRegisterServer and DllUnregisterServer. */
   HRESULT RegisterServer();
   HRESULT UnregisterServer();

private:
   HRESULT UpdateRegistry(bool doRegister);
   HRESULT Registration(bool doRegister);

   bool initFailed_ = false;
   std::atomic<int32_t> lockCount_{0};
   std::mutex factoryLock_;           /* serializes class-factory creation */
   PlatModule moduleInstance_ = nullptr;
   PlatModule resourceInstance_ = nullptr;
   std::string modulePath_;
};

/* The module object of this library; NULL before the library's start and after its end. */
CAddInModule *HaldenModule_Get();

/* The exports of the library. */
extern "C" {
HRESULT DllCanUnloadNow(void);
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void **object);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);
}
