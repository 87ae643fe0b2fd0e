/*
 * extModules.cpp --
 *
 *    The registry of extension libraries and their instances, the library
 *    binding, the version negotiation and the host service table (see
 *    extModules.h). Every failure is logged and leaves nothing behind: a
 *    half-built instance is freed and its module reference released.
 */
#include "qor/input/extModules.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/host/hostConst.h"
#include "qor/input/hidInput.h"
#include "qor/ui/mksThreadConsts.h"
#include "thread/vthread.h"
#include "user/w32util.h"

struct ExtModule {
   char *path;
   int refs;
   PlatModule library;
   ExtQueryVersionFn queryVersion;
   ExtCreateInstanceFn createInstance;
   ExtInitFn init;
   ExtShutdownFn shutdown;
};

struct ExtInstance {
   ExtModule *module;
   char *name;
   char *spec;
   void *handle;
   ExtHostServices services;
   const ExtOps *ops;
};

namespace {

std::vector<ExtModule *> modules;
std::vector<ExtInstance *> instances;
GuestRegionTable *regionTable = nullptr;

/* Removal moves the last element into the hole. */
template <typename T>
void
RemoveUnordered(std::vector<T *> &v, T *item)
{
   auto it = std::find(v.begin(), v.end(), item);
   if (it != v.end()) {
      *it = v.back();
      v.pop_back();
   }
}

bool
NameIsPlain(const char *name)
{
   if (*name == '\0') {
      return false;
   }
   for (const char *p = name; *p != '\0'; p++) {
      if (!isalnum((unsigned char)*p)) {
         return false;
      }
   }
   return true;
}

/* An absolute directory owned by the user or root that others cannot write. */
bool
DirectoryIsSafe(const char *dir)
{
   struct stat st;
   if (dir[0] != '/' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   return (st.st_uid == getuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0;
}

char *
MakeAbsolute(const std::string &path)
{
   char *abs = realpath(path.c_str(), nullptr);
   if (abs == nullptr) {
      Log_Message("Ext: the module path \"%s\" cannot be made absolute.\n", path.c_str());
   }
   return abs;
}

void
ServiceLog(const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   Log_Message("Ext: %s\n", buf);
}

bool
OnInputThread(const char *what)
{
   if (VThread_GetCurrentId() == MKS_THREAD_ID) {
      return true;
   }
   Log_Message("Ext: %s refused off the input thread (thread %d).\n", what,
               (int)VThread_GetCurrentId());
   return false;
}

void
ServiceSendPointer(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t wheel, uint8_t left,
                   uint8_t middle, uint8_t right, uint8_t reserved, uint8_t button4,
                   uint8_t button5)
{
   if (!OnInputThread("a pointer event")) {
      return;
   }
   PointerState s = {};
   s.x = x;
   s.y = y;
   s.dx = dx;
   s.dy = -dy;
   s.wheel = wheel;
   s.left = left;
   s.middle = middle;
   s.right = right;
   s.reserved = reserved;
   s.button4 = button4;
   s.button5 = button5;
   (void)HidInput_SendPointer(&s, HID_FLAG_AUTOMATION);   // takes the process-wide lock
}

void
ServiceSendKey(ExtKey key)
{
   if (!OnInputThread("a key event")) {
      return;
   }
   KeyStroke s = {key.scanCode, key.pressed};
   HidInput_SendKey(&s, HID_FLAG_AUTOMATION);
}

bool
ServiceWriteRegion(const ExtRegionAccess *access, const void *source, size_t length)
{
   GuestRegionAccess at = {(int32_t)access->regionId, access->offset};
   return regionTable != nullptr && length <= UINT32_MAX &&
          GuestRegion_Write(regionTable, at, source, (uint32_t)length);
}

bool
ServiceReadRegion(void *destination, const ExtRegionAccess *access, size_t length)
{
   GuestRegionAccess at = {(int32_t)access->regionId, access->offset};
   return regionTable != nullptr && length <= UINT32_MAX &&
          GuestRegion_Read(regionTable, destination, at, (uint32_t)length);
}

void
ReleaseModule(ExtModule *m)
{
   if (--m->refs > 0) {
      return;
   }
   RemoveUnordered(modules, m);
   if (m->shutdown != nullptr) {
      m->shutdown();
   }
   (void)PlatDynLib_Free(m->library);
   free(m->path);
   delete m;
}

ExtModule *
LoadModule(const char *path)
{
   for (ExtModule *m : modules) {
      if (strcasecmp(m->path, path) == 0) {
         m->refs++;
         return m;
      }
   }
   PlatModule lib = Win32U_LoadLibrary(path);
   if (lib == nullptr) {
      Log_Message("Ext: \"%s\" could not be loaded (error %u).\n", path, PlatError_GetLast());
      return nullptr;
   }
   ExtModule *m = new ExtModule{};
   m->library = lib;
   m->init = reinterpret_cast<ExtInitFn>(PlatDynLib_GetProc(lib, EXT_ENTRY_INIT));
   if (m->init != nullptr) {
      m->init();
   }
   m->shutdown = reinterpret_cast<ExtShutdownFn>(PlatDynLib_GetProc(lib, EXT_ENTRY_SHUTDOWN));
   m->queryVersion =
      reinterpret_cast<ExtQueryVersionFn>(PlatDynLib_GetProc(lib, EXT_ENTRY_QUERY_VERSION));
   m->createInstance =
      reinterpret_cast<ExtCreateInstanceFn>(PlatDynLib_GetProc(lib, EXT_ENTRY_CREATE_INSTANCE));
   if (m->queryVersion == nullptr || m->createInstance == nullptr) {
      Log_Message("Ext: \"%s\" lacks an entry point (error %u).\n", path, PlatError_GetLast());
      if (m->init != nullptr && m->shutdown != nullptr) {
         m->shutdown();
      }
      (void)PlatDynLib_Free(lib);
      delete m;
      return nullptr;
   }
   m->path = strdup(path);
   m->refs = 1;
   modules.push_back(m);
   return m;
}

void
FreeInstance(ExtInstance *inst)
{
   free(inst->name);
   free(inst->spec);
   free(const_cast<char *>(inst->services.hostString));
   delete inst;
}

}  // namespace

void
Ext_Init(void)
{
   modules.clear();
   instances.clear();
}

size_t
Ext_CreateConfigured(void)
{
   char *list = Config_GetString(nullptr, EXT_LIST_SETTING);
   if (list == nullptr) {
      return 0;
   }
   std::string all(list);
   free(list);
   size_t made = 0;
   for (size_t start = 0; start <= all.size();) {
      size_t end = std::min(all.find(';', start), all.size());
      std::string spec = all.substr(start, end - start);
      if (!spec.empty() && ExtInstance_CreateFromSpec(spec.c_str()) != nullptr) {
         made++;
      }
      start = end + 1;
   }
   return made;
}

void
Ext_Exit(void)
{
   while (!instances.empty()) {
      ExtInstance_Destroy(instances.back());
   }
}

char *
Ext_LibraryPath(const char *name)
{
   char *dir = Config_GetString(nullptr, EXT_DIR_SETTING);
   if (dir != nullptr && NameIsPlain(name) && DirectoryIsSafe(dir)) {
      std::string path = std::string(dir) + "/lib" + name + ".so";
      free(dir);
      return MakeAbsolute(path);
   }
   if (dir != nullptr) {
      Log_Message("Ext: the module directory \"%s\" is not used for \"%s\".\n", dir, name);
      free(dir);
   }
   if (!NameIsPlain(name)) {
      Log_Message("Ext: \"%s\" is not a module name (letters and digits only).\n", name);
      return nullptr;
   }
   char *install = W32Util_GetInstallPath();
   if (install[0] == '\0') {
      Log_Message("Ext: the installation directory is not known.\n");
      free(install);
      return nullptr;
   }
   std::string path = std::string(install) + "extensions/lib" + name + ".so";
   free(install);
   return MakeAbsolute(path);
}

ExtInstance *
ExtInstance_CreateFromSpec(const char *spec)
{
   std::string name(spec);
   name = name.substr(0, name.find(','));
   char *path = Ext_LibraryPath(name.c_str());
   if (path == nullptr) {
      return nullptr;
   }
   Log_Message("Ext: \"%s\" for \"%s\".\n", path, spec);
   for (const ExtInstance *i : instances) {
      if (strcmp(i->spec, spec) == 0) {
         Log_Message("Ext: an instance of \"%s\" exists already.\n", spec);
         free(path);
         return nullptr;
      }
   }
   ExtModule *m = LoadModule(path);
   if (m == nullptr) {
      Log_Message("Ext: no module from \"%s\".\n", path);
      free(path);
      return nullptr;
   }
   free(path);
   uint32_t version = m->queryVersion(spec);
   if (version == 0 || version > EXT_HOST_VERSION) {
      Log_Message("Ext: \"%s\" answers version %u; it runs at version %u.\n", spec, version,
                  (unsigned)EXT_HOST_VERSION);
      version = EXT_HOST_VERSION;
   }
   ExtInstance *inst = new ExtInstance{};
   inst->module = m;
   inst->spec = strdup(spec);
   inst->services = {version,          (uint32_t)sizeof(ExtHostServices),
                     ServiceLog,       ServiceSendPointer,
                     ServiceSendKey,   Config_GetFileNameCopy(),
                     ServiceWriteRegion, ServiceReadRegion};
   if (!m->createInstance(spec, &inst->services.version, &inst->ops, &inst->handle)) {
      Log_Message("Ext: \"%s\" did not create an instance.\n", m->path);
      ReleaseModule(m);
      FreeInstance(inst);
      return nullptr;
   }
   if (inst->ops == nullptr || inst->ops->version > inst->services.version) {
      Log_Message("Ext: \"%s\" implements version %u above %u.\n", spec,
                  inst->ops == nullptr ? 0u : inst->ops->version, inst->services.version);
      if (inst->ops != nullptr && inst->ops->destroy != nullptr) {
         inst->ops->destroy(inst->handle);
      }
      ReleaseModule(m);
      FreeInstance(inst);
      return nullptr;
   }
   instances.push_back(inst);
   inst->name = strdup(name.c_str());
   return inst;
}

void
ExtInstance_Destroy(ExtInstance *inst)
{
   if (inst == nullptr) {
      return;
   }
   if (inst->ops != nullptr && inst->ops->destroy != nullptr) {
      inst->ops->destroy(inst->handle);
   }
   RemoveUnordered(instances, inst);
   ReleaseModule(inst->module);
   FreeInstance(inst);
}

size_t
Ext_ModuleCount(void)
{
   return modules.size();
}

size_t
Ext_InstanceCount(void)
{
   return instances.size();
}

const char *
ExtInstance_Name(const ExtInstance *inst)
{
   return inst->name;
}

void *
ExtInstance_Handle(const ExtInstance *inst)
{
   return inst->handle;
}

uint32_t
ExtInstance_Version(const ExtInstance *inst)
{
   return inst->services.version;
}

int
ExtInstance_ModuleRefs(const ExtInstance *inst)
{
   return inst->module->refs;
}

void
Ext_SetRegionTable(GuestRegionTable *table)
{
   regionTable = table;
}
