/*
 * haldenModule.cpp --
 *
 *    The module object, its object map and class factory, the library's
 *    entry point and its four exports, and the registration resources.
 */
#include "halden/haldenModule.h"
#include "halden/replaySession.h"
#include "halden/aboutDlg.h"
#include "halden/recording.h"
#include "halden/sessionEnd.h"
#include "halden/sessionStart.h"

#include <cstring>
#include <new>

#include "halden/connect.h"
#include "halden/haldenRegistrar.h"
#include "halden/configDlg.h"
#include "halden/attachDlg.h"
#include "halden/attachReplayDlg.h"
#include "halden/copyFileDlg.h"
#include "halden/editConfigDlg.h"
#include "halden/replayPrompts.h"
#include "halden/reverseDlg.h"
#include "halden/shareFolderDlg.h"
#include "halden/instanceDlg.h"
#include "halden/smallDlgs.h"
#include "halden/haldenStrings.h"
#include "misc/win32u.h"
#include "platform/platLocale.h"
#include "platform/platResource.h"

const CLSID CLSID_Connect = {0xFE8DAFE1, 0x6D70, 0x4AF9,
                             {0xB1, 0x91, 0x17, 0x72, 0x38, 0xD7, 0x49, 0x3F}};
const GUID LIBID_DervaskerLib = {0x98B718C5, 0x1E60, 0x4EEC,
                                 {0x87, 0x03, 0x5F, 0x39, 0x3F, 0x59, 0x10, 0x1B}};

#define HALDEN_CLSID_TEXT "{FE8DAFE1-6D70-4AF9-B191-177238D7493F}"
#define HALDEN_LIBID_TEXT "{98B718C5-1E60-4EEC-8703-5F393F59101B}"

/* The registry script, resource 101 (see haldenRegistrar.h for its form). */
static const char haldenRegistryScript[] =
   "key\t-\tHKCR\\" HALDEN_PROGID_VERSIONED "\n"
   "val\t@\ts\tDervasker\n"
   "key\t-\tHKCR\\" HALDEN_PROGID_VERSIONED "\\CLSID\n"
   "val\t@\ts\t" HALDEN_CLSID_TEXT "\n"
   "key\t-\tHKCR\\" HALDEN_PROGID "\n"
   "val\t@\ts\tDervasker\n"
   "key\t-\tHKCR\\" HALDEN_PROGID "\\CLSID\n"
   "val\t@\ts\t" HALDEN_CLSID_TEXT "\n"
   "key\t-\tHKCR\\" HALDEN_PROGID "\\CurVer\n"
   "val\t@\ts\t" HALDEN_PROGID_VERSIONED "\n"
   "key\tNoRemove\tHKCR\\CLSID\n"
   "key\tForceRemove\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\n"
   "val\t@\ts\tDervasker\n"
   "key\t-\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\\ProgID\n"
   "val\t@\ts\t" HALDEN_PROGID_VERSIONED "\n"
   "key\t-\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\\VersionIndependentProgID\n"
   "val\t@\ts\t" HALDEN_PROGID "\n"
   "key\tForceRemove\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\\Programmable\n"
   "key\t-\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\\InprocServer32\n"
   "val\t@\ts\t%Module%\n"
   "val\tThreadingModel\ts\tApartment\n"
   "key\t-\tHKCR\\CLSID\\" HALDEN_CLSID_TEXT "\\TypeLib\n"
   "val\t@\ts\t" HALDEN_LIBID_TEXT "\n"
   "key\tNoRemove\tHKLM\\SOFTWARE\n"
   "key\tNoRemove\tHKLM\\SOFTWARE\\IDE\n"
   "key\tNoRemove\tHKLM\\" HALDEN_ADDINS_KEY "\n"
   "key\tForceRemove\tHKLM\\" HALDEN_ADDINS_KEY "\\" HALDEN_PROGID "\n"
   "val\tLoadBehavior\td\t1\n"
   "val\tCommandLineSafe\td\t0\n"
   "val\tCommandPreload\td\t0\n"
   "val\tFriendlyName\ts\tDervasker\n"
   "val\tDescription\ts\tDervasker - Integrated Virtual Machine Debugger\n"
   "val\tAboutBoxDetails\ts\tFor more information about Pelqar, see the Pelqar web site at\\r\\n"
   "https://www.pelqar.com\\r\\nCopyright (c) Pelqar. All rights reserved.\n"
   "val\tAboutBoxIcon\ts\t%Module%,1\n";

/* The object map: one entry. */
struct HaldenObjectEntry {
   const CLSID *clsid;
   HRESULT (*createInstance)(IUnknown *outer, REFIID iid, void **object);
   uint32_t registryId;
   IUnknown *classFactory;   /* made on the first request, kept until the module ends */
};

static HaldenObjectEntry haldenObjectMap[] = {
   {&CLSID_Connect, CConnect::CreateInstance, HALDEN_IDR_REGISTRY, nullptr},
};

namespace {

/* The standard class factory: creates the entry's objects; LockServer locks the module. */
class HaldenClassFactory final : public IClassFactory {
public:
   explicit HaldenClassFactory(HRESULT (*create)(IUnknown *, REFIID, void **)) : create_(create) {}

   HRESULT QueryInterface(REFIID iid, void **object) override
   {
      if (object == nullptr) {
         return E_POINTER;
      }
      if (iid == IID_IUnknown || iid == IID_IClassFactory) {
         *object = static_cast<IClassFactory *>(this);
         AddRef();
         return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
   }
   uint32_t AddRef() override { return ++refs_; }
   uint32_t Release() override
   {
      uint32_t left = --refs_;
      if (left == 0) {
         delete this;
      }
      return left;
   }
   HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) override
   {
      return create_(outer, iid, object);
   }
   HRESULT LockServer(bool lock) override
   {
      if (lock) {
         HaldenModule_Get()->Lock();
      } else {
         HaldenModule_Get()->Unlock();
      }
      return S_OK;
   }

private:
   ~HaldenClassFactory() = default;

   HRESULT (*create_)(IUnknown *, REFIID, void **);
   std::atomic<uint32_t> refs_{0};
};

} // namespace

static CAddInModule *haldenModule = nullptr;

CAddInModule *
HaldenModule_Get()
{
   return haldenModule;
}

/* The module type library's record, resource TYPELIB 1. */
static PlatTypeLibRecord
HaldenTypeLibRecord()
{
   PlatTypeLibRecord rec;
   memset(&rec, 0, sizeof rec);
   rec.libid = LIBID_DervaskerLib;
   rec.majorVersion = 1;
   rec.minorVersion = 0;
   rec.lcid = 0x409;
   rec.coclass = CLSID_Connect;
   strcpy(rec.name, "DervaskerLib");
   strcpy(rec.helpText, "Dervasker 1.0 Type Library");
   strcpy(rec.coclassName, "Connect");
   strcpy(rec.coclassHelpText, "Connect Class");
   return rec;
}

CAddInModule::CAddInModule()
{
   /* The module's own file: the shared library, or the program it is linked into. */
   moduleInstance_ = Win32U_GetModuleHandleFromAddress(reinterpret_cast<const void *>(&HaldenModule_Get));
   resourceInstance_ = moduleInstance_;
   char *path = moduleInstance_ != nullptr ? Win32U_GetModuleFileName(moduleInstance_) : nullptr;
   if (path == nullptr) {
      initFailed_ = true;
   } else {
      modulePath_ = path;
      free(path);
   }
   PlatResource_Add("REGISTRY", PlatResource_Id(HALDEN_IDR_REGISTRY), haldenRegistryScript,
                    sizeof haldenRegistryScript - 1);
   PlatTypeLibRecord rec = HaldenTypeLibRecord();
   PlatResource_Add("TYPELIB", PlatResource_Id(HALDEN_TYPELIB_INDEX), &rec, sizeof rec);
   HaldenStrings_AddResources();
   CopyFileDlg_AddResources();
   ConfigDlg_AddResources();
   ReplayPrompts_AddResources();
   ShareFolderDlg_AddResources();
   ReverseDlg_AddResources();
   Commands_AddResources();
   EditConfigDlg_AddResources();
   SmallDlgs_AddResources();
   InstanceDlg_AddResources();
   AttachReplayDlg_AddResources();
   AttachDlg_AddResources();
   SessionStart_AddResources();
   ReplaySession_AddResources();
   SessionEnd_AddResources();
   Recording_AddResources();
   AboutDlg_AddResources();
}

CAddInModule::~CAddInModule()
{
   for (HaldenObjectEntry &entry : haldenObjectMap) {
      if (entry.classFactory != nullptr) {
         entry.classFactory->Release();
         entry.classFactory = nullptr;
      }
   }
}

int32_t
CAddInModule::Lock()
{
   return ++lockCount_;
}

int32_t
CAddInModule::Unlock()
{
   return --lockCount_;
}

int32_t
CAddInModule::GetLockCount() const
{
   return lockCount_.load();
}

HRESULT
CAddInModule::GetClassObject(REFCLSID clsid, REFIID iid, void **object)
{
   if (!IsInitialized()) {
      return E_UNEXPECTED;
   }
   if (object == nullptr) {
      return E_POINTER;
   }
   *object = nullptr;
   for (HaldenObjectEntry &entry : haldenObjectMap) {
      if (!(*entry.clsid == clsid) || entry.createInstance == nullptr) {
         continue;
      }
      IUnknown *factory;
      {
         std::lock_guard<std::mutex> hold(factoryLock_);
         if (entry.classFactory == nullptr) {
            auto *made = new (std::nothrow) HaldenClassFactory(entry.createInstance);
            if (made == nullptr) {
               return E_OUTOFMEMORY;
            }
            void *unknown = nullptr;
            made->QueryInterface(IID_IUnknown, &unknown);
            entry.classFactory = static_cast<IUnknown *>(unknown);
         }
         factory = entry.classFactory;
      }
      HRESULT hr = factory->QueryInterface(iid, object);
      if (*object == nullptr && hr == S_OK) {
         hr = CLASS_E_CLASSNOTAVAILABLE;
      }
      return hr;
   }
   return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT
CAddInModule::UpdateRegistry(bool doRegister)
{
   const HaldenReplacements replacements = {{"Module", modulePath_},
                                            {"Module_Raw", modulePath_},
                                            {"APPID", ""}};
   for (const HaldenObjectEntry &entry : haldenObjectMap) {
      const PlatResource *script =
         PlatResource_Find(resourceInstance_, PlatResource_Id(entry.registryId), "REGISTRY");
      if (script == nullptr) {
         return PlatCom_HresultFromWin32(ERROR_RESOURCE_NAME_NOT_FOUND);
      }
      HRESULT hr = HaldenRegistrar_Run(
         std::string(static_cast<const char *>(script->data), script->size), doRegister,
         replacements);
      if (FAILED(hr)) {
         return hr;
      }
      /* The entry declares no component categories. */
   }
   return S_OK;
}

/* The folder of the module's file: the type library's help folder. */
static std::string
HaldenModuleFolder(const std::string &path)
{
   size_t slash = path.find_last_of("/\\");
   return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/*
 * DllRegisterServer and DllUnregisterServer: the registry script, then the
 * type library, under the system's default locale (the caller's is put
 * back). Registration stops at the first failure; unregistration answers
 * S_OK for any success.
 */
HRESULT
CAddInModule::Registration(bool doRegister)
{
   if (!IsInitialized()) {
      return E_UNEXPECTED;
   }
   LCID saved = GetThreadLocale();
   SetThreadLocale(PLAT_LOCALE_SYSTEM_DEFAULT);
   HRESULT hr = UpdateRegistry(doRegister);
   if (SUCCEEDED(hr)) {
      PlatTypeLibRecord rec;
      hr = PlatCom_LoadModuleTypeLib(modulePath_.c_str(), HALDEN_TYPELIB_INDEX, &rec);
      if (SUCCEEDED(hr)) {
         hr = doRegister ? RegisterTypeLib(&rec, modulePath_.c_str(),
                                           HaldenModuleFolder(modulePath_).c_str())
                         : UnRegisterTypeLib(rec.libid, rec.majorVersion, rec.minorVersion,
                                             rec.lcid);
      }
   }
   SetThreadLocale(saved);
   return doRegister || FAILED(hr) ? hr : S_OK;
}

HRESULT
CAddInModule::RegisterServer()
{
   return Registration(true);
}

HRESULT
CAddInModule::UnregisterServer()
{
   return Registration(false);
}

/*
 * The library's entry point: the module object starts when the library is
 * loaded (or, linked into a program, before its main) and ends at unload.
 */
__attribute__((constructor)) static void
HaldenModuleStart()
{
   haldenModule = new (std::nothrow) CAddInModule();
}

__attribute__((destructor)) static void
HaldenModuleEnd()
{
   delete haldenModule;
   haldenModule = nullptr;
}

extern "C" HRESULT
DllCanUnloadNow(void)
{
   return haldenModule != nullptr && haldenModule->GetLockCount() != 0 ? S_FALSE : S_OK;
}

extern "C" HRESULT
DllGetClassObject(REFCLSID clsid, REFIID iid, void **object)
{
   if (haldenModule == nullptr) {
      return E_UNEXPECTED;
   }
   return haldenModule->GetClassObject(clsid, iid, object);
}

extern "C" HRESULT
DllRegisterServer(void)
{
   return haldenModule == nullptr ? E_UNEXPECTED : haldenModule->RegisterServer();
}

extern "C" HRESULT
DllUnregisterServer(void)
{
   return haldenModule == nullptr ? E_UNEXPECTED : haldenModule->UnregisterServer();
}
