/*
 * wmi.cpp --
 *
 *    The WMI client. Each call follows the COM sequence of the real
 *    client (locator, connection, instance enumeration, Next with a time
 *    limit, Get of an attribute) over the objects of wmiInt.h. On this host
 *    no WMI service is registered, so the locator cannot be created; a test
 *    may install a namespace to stand for one.
 */
#include "uuid/wmi.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "string/str.h"
#include "uuid/wmiInt.h"

#include <mutex>

namespace {

std::atomic<const WmiNamespace *> installedNamespace{nullptr};

}  // namespace

/* Names of namespaces, classes and attributes compare without ASCII case. */
bool
WmiSameName(const std::u16string &a, const char16_t *b)
{
   size_t k = 0;
   for (; k < a.size() && b[k] != 0; k++) {
      char16_t x = a[k], y = b[k];
      if (x >= 'A' && x <= 'Z') {
         x = static_cast<char16_t>(x + 32);
      }
      if (y >= 'A' && y <= 'Z') {
         y = static_cast<char16_t>(y + 32);
      }
      if (x != y) {
         return false;
      }
   }
   return k == a.size() && b[k] == 0;
}

namespace {

char16_t *
WmiSysAllocString(const std::u16string &text)
{
   char16_t *copy = static_cast<char16_t *>(malloc((text.size() + 1) * sizeof(char16_t)));
   if (copy != nullptr) {
      memcpy(copy, text.data(), text.size() * sizeof(char16_t));
      copy[text.size()] = 0;
   }
   return copy;
}

/* IEnumWbemClassObject::Next: up to count objects within timeoutMs. */
uint32_t
WmiEnumNext(WmiObjectEnum *objectEnum, uint32_t timeoutMs, uint32_t count, WmiObject **objects,
            uint32_t *returned)
{
   (void)timeoutMs;   /* the objects are at hand; nothing waits */
   *returned = 0;
   while (*returned < count && objectEnum->next < objectEnum->objects.size()) {
      objects[(*returned)++] = new WmiObject(objectEnum->objects[objectEnum->next++]);
   }
   return *returned == count ? WMI_S_OK : WMI_S_FALSE;
}

}  // namespace

/* IWbemClassObject::Get of an attribute. */
bool
GetWMIObjectAttribute(WmiObject *object, WmiValue *value, const char16_t *attribute)
{
   if (object == nullptr || attribute == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "GetWMIObjectAttribute: failed to get attribute: 0x%08x",
              WMI_E_POINTER);
      return false;
   }
   for (const auto &property : object->properties) {
      if (WmiSameName(property.first, attribute)) {
         *value = property.second;
         return true;
      }
   }
   WMI_Log(WMI_LOG_ERROR, "GetWMIObjectAttribute: failed to get attribute: 0x%08x '%S'",
           WMI_E_NOT_FOUND, attribute);
   return false;
}

WmiOleAutEntryPoints wmiOleAut;

bool
DynaLink(void)
{
   static std::once_flag once;
   static bool linked = false;
   std::call_once(once, [] {
      PlatModule oleaut = Win32U_GetModuleHandle("oleaut32.dll");
      if (oleaut != nullptr) {
         WmiOleAutEntryPoints found;
         found.variantClear =
            reinterpret_cast<int32_t (*)(void *)>(PlatDynLib_GetProc(oleaut, "VariantClear"));
         found.variantInit =
            reinterpret_cast<void (*)(void *)>(PlatDynLib_GetProc(oleaut, "VariantInit"));
         found.sysAllocString = reinterpret_cast<char16_t *(*)(const char16_t *)>(
            PlatDynLib_GetProc(oleaut, "SysAllocString"));
         found.sysFreeString =
            reinterpret_cast<void (*)(char16_t *)>(PlatDynLib_GetProc(oleaut, "SysFreeString"));
         linked = found.variantClear != nullptr && found.variantInit != nullptr &&
                  found.sysAllocString != nullptr && found.sysFreeString != nullptr;
         if (linked) {
            wmiOleAut = found;
         }
      }
      Log_Message("DynaLink: %s\n", linked ? "True" : "False");
   });
   return linked;
}

bool
AdjustSecurity(WmiServices *services)
{
   if (services == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "AdjustSecurity: failed to query the proxy blanket: 0x%08x",
              WMI_E_POINTER);
      return false;
   }
   /* CoQueryProxyBlanket, then CoSetProxyBlanket with the two levels raised. */
   WmiProxyBlanket blanket = services->blanket;
   blanket.authnLevel = WMI_RPC_C_AUTHN_LEVEL_CALL;
   blanket.impLevel = WMI_RPC_C_IMP_LEVEL_IMPERSONATE;
   services->blanket = blanket;
   return true;
}

void
WmiSetNamespace(const WmiNamespace *nameSpace)
{
   installedNamespace.store(nameSpace);
}

void
WMI_Log(uint32_t level, const char *fmt, ...)
{
   char text[4096];
   va_list args;

   if ((level & WMI_LOG_ERROR) == 0) {
      return;   /* notes, progress and details are not logged */
   }
   va_start(args, fmt);
   Str_FormatTruncV(text, sizeof text, fmt, args);
   va_end(args);
   Log_Message("%s\n", text);
}

bool
WMI_ConnectToWMI(const char16_t *nameSpace, WmiServices **services)
{
   *services = nullptr;
   /* CoCreateInstance of the locator: no WMI service is registered here. */
   const WmiNamespace *known = installedNamespace.load();
   if (known == nullptr && nameSpace != nullptr &&
       WmiSameName(WmiHostPerfNamespace()->name, nameSpace)) {
      known = WmiHostPerfNamespace();   /* served here, from the procfs (wmiRefresher.cpp) */
   }
   if (known == nullptr) {
      WMI_Log(WMI_LOG_ERROR,
              "WMI_ConnectToWMI: Failed to connect to namespace server: 0x%08x 0x%08x",
              WMI_REGDB_E_CLASSNOTREG, WMI_REGDB_E_CLASSNOTREG & 0xFFFFu);
      return false;
   }
   if (nameSpace == nullptr || !WmiSameName(known->name, nameSpace)) {
      WMI_Log(WMI_LOG_NOTE, "WMI_ConnectToWMI: Failed to connect since namespace doesn't exist");
      return false;
   }
   /* The locator is released; the new proxy's security is adjusted. */
   *services = new WmiServices{known, WmiProxyBlanket()};
   AdjustSecurity(*services);
   return true;
}

bool
WMI_CreateWMIObjectEnum(WmiServices *services, const char16_t *className,
                        WmiObjectEnum **objectEnum)
{
   *objectEnum = nullptr;
   if (services == nullptr || className == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_CreateWMIObjectEnum: failed to enum class: 0x%08x",
              WMI_E_POINTER);
      return false;
   }
   for (const WmiClass &cls : services->nameSpace->classes) {
      if (WmiSameName(cls.name, className)) {
         WmiObjectEnum *e = new WmiObjectEnum;
         e->objects = cls.instances;
         *objectEnum = e;
         return true;
      }
   }
   WMI_Log(WMI_LOG_ERROR, "WMI_CreateWMIObjectEnum: failed to enum class: 0x%08x '%S'",
           WMI_E_INVALID_CLASS, className);
   return false;
}

bool
WMI_CreateWMIObjectInstance(WmiServices *services, const char16_t *className,
                            WmiObject **object)
{
   WmiObjectEnum *objectEnum;

   *object = nullptr;
   if (!WMI_CreateWMIObjectEnum(services, className, &objectEnum)) {
      return false;
   }
   uint32_t returned = 0;
   uint32_t hr = WmiEnumNext(objectEnum, 60000, 1, object, &returned);
   WMI_ReleaseObjectEnum(objectEnum);
   if (hr != WMI_S_OK || returned != 1) {
      WMI_Log(WMI_LOG_ERROR,
              "WMI_CreateWMIObjectInstance: failed to enum an instance of class: 0x%08x %d '%S'",
              hr, (int)returned, className);
      WMI_ReleaseObject(*object);
      *object = nullptr;
      return false;
   }
   return true;
}

bool
WMI_GetWMIObjectAttributeAsBstr(WmiObject *object, const char16_t *attribute, char16_t **bstr)
{
   WmiValue value;

   *bstr = nullptr;
   if (!GetWMIObjectAttribute(object, &value, attribute)) {
      return false;
   }
   switch (value.type) {
   case WMI_VT_BSTR:
      *bstr = WmiSysAllocString(value.text);
      break;
   case WMI_VT_BOOL:
      *bstr = WmiSysAllocString(value.flag ? u"TRUE" : u"FALSE");
      break;
   case WMI_VT_NULL:
      return true;
   default:
      WMI_Log(WMI_LOG_ERROR,
              "WMI_GetWMIObjectAttributeAsBstr: unsupported type %d of attribute '%S'",
              (int)value.type, attribute);
      return false;
   }
   if (*bstr == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsBstr: out of memory for '%S'",
              attribute);
      return false;
   }
   return true;
}

bool
WMI_GetWMIObjectAttributeAsString(WmiObject *object, const char16_t *attribute, char **str)
{
   char16_t *bstr;

   *str = nullptr;
   if (!WMI_GetWMIObjectAttributeAsBstr(object, attribute, &bstr)) {
      return false;
   }
   if (bstr == nullptr) {
      return true;
   }
   *str = Str_FormatAlloc(nullptr, "%S", bstr);
   free(bstr);
   if (*str == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: failed to convert '%S'",
              attribute);
      return false;
   }
   return true;
}

bool
WMI_GetSystemProduct(char **name, char **uuid, char **vendor)
{
   char **outputs[3] = {name, uuid, vendor};
   const char16_t *attributes[3] = {u"Name", u"UUID", u"Vendor"};
   WmiServices *services;
   WmiObject *product = nullptr;

   for (char **out : outputs) {
      if (out != nullptr) {
         *out = nullptr;
      }
   }
   if (!WMI_ConnectToWMI(u"root\\cimv2", &services)) {
      Log_Message("Failed to connect to WMI\n");
      return false;
   }
   bool ok = WMI_CreateWMIObjectInstance(services, u"Win32_ComputerSystemProduct", &product);
   if (!ok) {
      Log_Message("Failed to get system information\n");
   }
   for (int k = 0; ok && k < 3; k++) {
      if (outputs[k] != nullptr) {
         ok = WMI_GetWMIObjectAttributeAsString(product, attributes[k], outputs[k]);
      }
   }
   if (!ok) {
      for (char **out : outputs) {
         if (out != nullptr) {
            free(*out);
            *out = nullptr;
         }
      }
   }
   WMI_ReleaseObject(product);
   WMI_ReleaseServices(services);
   return ok;
}

void
WMI_ReleaseServices(WmiServices *services)
{
   delete services;
}

void
WMI_ReleaseObjectEnum(WmiObjectEnum *objectEnum)
{
   delete objectEnum;
}

void
WMI_ReleaseObject(WmiObject *object)
{
   delete object;
}
