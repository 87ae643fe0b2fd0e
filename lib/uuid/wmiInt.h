/*
 * wmiInt.h --
 *
 *    The objects behind the WMI client's handles, and the one namespace a
 *    test may install in place of the WMI service this host lacks (so the
 *    client's own logic, and the host UUID's use of it, can be tested).
 *    Nothing outside lib/uuid includes this file.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "uuid/wmi.h"

/* The RPC authentication and impersonation values of a proxy blanket. */
enum : uint32_t {
   WMI_RPC_C_AUTHN_WINNT = 10,
   WMI_RPC_C_AUTHZ_NONE = 0,
   WMI_RPC_C_AUTHN_LEVEL_CONNECT = 2,
   WMI_RPC_C_AUTHN_LEVEL_CALL = 3,
   WMI_RPC_C_IMP_LEVEL_IDENTIFY = 2,
   WMI_RPC_C_IMP_LEVEL_IMPERSONATE = 3,
};

/* VARIANT types the client meets. */
enum : uint16_t {
   WMI_VT_EMPTY = 0,
   WMI_VT_NULL = 1,
   WMI_VT_I4 = 3,
   WMI_VT_BSTR = 8,
   WMI_VT_BOOL = 11,
   WMI_VT_UI4 = 19,
   WMI_VT_I8 = 20,
   WMI_VT_ARRAY_BSTR = 0x2008,   /* VT_ARRAY | VT_BSTR: a safe array of strings */
};

struct WmiValue {
   uint16_t type = WMI_VT_EMPTY;
   std::u16string text;       /* WMI_VT_BSTR */
   bool flag = false;         /* WMI_VT_BOOL */
   int32_t number = 0;        /* WMI_VT_I4 */
   int64_t wide = 0;          /* WMI_VT_UI4 (its 32 bits), WMI_VT_I8 */
   std::vector<std::u16string> texts;   /* WMI_VT_ARRAY_BSTR, one dimension */
};

struct WmiObject {
   std::vector<std::pair<std::u16string, WmiValue>> properties;
};

struct WmiClass {
   std::u16string name;
   std::vector<WmiObject> instances;
};

struct WmiNamespace {
   std::u16string name;
   std::vector<WmiClass> classes;
};

/*
 * A proxy's security blanket (CoQueryProxyBlanket / CoSetProxyBlanket).
 * This host has no COM and no remote WMI: the blanket is kept on the
 * services object, as a proxy keeps it, and nothing enforces it.
 */
struct WmiProxyBlanket {
   uint32_t authnService = WMI_RPC_C_AUTHN_WINNT;
   uint32_t authzService = WMI_RPC_C_AUTHZ_NONE;
   std::u16string serverPrincipal;
   uint32_t authnLevel = WMI_RPC_C_AUTHN_LEVEL_CONNECT;   /* what a new proxy has */
   uint32_t impLevel = WMI_RPC_C_IMP_LEVEL_IDENTIFY;
   uint32_t capabilities = 0;                              /* EOAC_NONE */
};

struct WmiServices {
   const WmiNamespace *nameSpace;
   WmiProxyBlanket blanket;
};

struct WmiObjectEnum {
   std::vector<WmiObject> objects;
   size_t next = 0;
};

/*
 * Installs the namespace the locator connects to (borrowed; it must
 * outlive every handle made from it), or NULL for none: this host.
 */
void WmiSetNamespace(const WmiNamespace *nameSpace);

/* IWbemClassObject::Get of an attribute into value; false (logged) when absent. */
bool GetWMIObjectAttribute(WmiObject *object, WmiValue *value, const char16_t *attribute);
/* Names compare without ASCII case. */
bool WmiSameName(const std::u16string &a, const char16_t *b);
/* The namespace WMI_HOSTPERF_NAMESPACE stands for (no classes: its objects are refreshed). */
const WmiNamespace *WmiHostPerfNamespace(void);

/* The four automation entry points DynaLink binds (NULL until then, or when it fails). */
struct WmiOleAutEntryPoints {
   int32_t (*variantClear)(void *variant);
   void (*variantInit)(void *variant);
   char16_t *(*sysAllocString)(const char16_t *text);
   void (*sysFreeString)(char16_t *text);
};
extern WmiOleAutEntryPoints wmiOleAut;
