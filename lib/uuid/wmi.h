/*
 * wmi.h --
 *
 *    The small WMI client: connect to a namespace, take the first instance
 *    of a class, read its attributes as text. The host UUID lookup and the
 *    host services use it. Every failure is reported through WMI_Log with
 *    the function's name and the HRESULT, and the call returns false.
 *
 *    This host has no WMI service: the WMI locator cannot be created, so
 *    WMI_ConnectToWMI fails (REGDB_E_CLASSNOTREG) and nothing else gets
 *    an object to work on, except in the one namespace this host serves
 *    itself, WMI_HOSTPERF_NAMESPACE, whose processors a refresher reads. Wide strings are char16_t; a BSTR is a new
 *    NUL-terminated char16_t string freed with free().
 */
#pragma once

#include <cstdint>

typedef struct WmiServices WmiServices;
typedef struct WmiObjectEnum WmiObjectEnum;
typedef struct WmiObject WmiObject;

/* HRESULTs the client reports. */
enum : uint32_t {
   WMI_S_OK = 0,
   WMI_S_FALSE = 1,                          /* WBEM_S_FALSE: fewer objects than asked */
   WMI_E_POINTER = 0x80004003u,
   WMI_REGDB_E_CLASSNOTREG = 0x80040154u,
   WMI_E_NOT_FOUND = 0x80041002u,            /* WBEM_E_NOT_FOUND */
   WMI_E_INVALID_CLASS = 0x80041010u,        /* WBEM_E_INVALID_CLASS */
   WMI_E_INVALID_NAMESPACE = 0x8004100Eu,    /* WBEM_E_INVALID_NAMESPACE */
};

/* Level bits of WMI_Log; only errors reach the log. */
enum : uint32_t {
   WMI_LOG_ERROR = 0x1,
   WMI_LOG_NOTE = 0x4,
   WMI_LOG_PROGRESS = 0x10,
   WMI_LOG_DETAIL = 0x20,
};

/*
 * Connects to a namespace (u"root\\cimv2"). A namespace that does not
 * exist is reported as a note only; other failures as errors.
 * Release the services with WMI_ReleaseServices.
 */
bool WMI_ConnectToWMI(const char16_t *nameSpace, WmiServices **services);

/* The enumeration of a class's instances (release with WMI_ReleaseObjectEnum). */
bool WMI_CreateWMIObjectEnum(WmiServices *services, const char16_t *className,
                             WmiObjectEnum **objectEnum);

/* The first instance of a class (release with WMI_ReleaseObject). */
bool WMI_CreateWMIObjectInstance(WmiServices *services, const char16_t *className,
                                 WmiObject **object);

/*
 * An attribute as a new BSTR: strings are copied, booleans become "TRUE"
 * or "FALSE", a null value gives true with *bstr NULL; other types are
 * reported as unsupported.
 */
bool WMI_GetWMIObjectAttributeAsBstr(WmiObject *object, const char16_t *attribute,
                                     char16_t **bstr);

/* The same as a new UTF-8 string (free()); a null value gives true with *str NULL. */
bool WMI_GetWMIObjectAttributeAsString(WmiObject *object, const char16_t *attribute,
                                       char **str);

/*
 * "Name", "UUID" and "Vendor" of "Win32_ComputerSystemProduct" in
 * "root\cimv2" as new strings; each output may be NULL. On any failure
 * every output is NULL and the result false.
 */
bool WMI_GetSystemProduct(char **name, char **uuid, char **vendor);

/*
 * Sets the security of the services' proxy: its blanket is queried and
 * set again with call-level authentication and impersonation, the other
 * values kept. WMI_ConnectToWMI does this for every connection. There is
 * no COM security on this host: the blanket is recorded on the services
 * and enforced by nothing. False (logged) for NULL services.
 */
bool AdjustSecurity(WmiServices *services);

/*
 * Binds VariantClear, VariantInit, SysAllocString and SysFreeString from
 * "oleaut32.dll", but only when that library is already loaded in the
 * process (Win32U_GetModuleHandle); nothing is loaded for it. Done once
 * per process: the outcome is kept, logged ("True" or "False") and
 * returned by every later call.
 */
bool DynaLink(void);

/* Formats into 4096 bytes and logs the text as a line when level has WMI_LOG_ERROR. */
void WMI_Log(uint32_t level, const char *fmt, ...);

/*
 * The high-performance refresher. This host's only refreshable objects
 * are its processors, in the namespace WMI_HOSTPERF_NAMESPACE (which
 * WMI_ConnectToWMI serves with no WMI service installed): the object path
 * WMI_HOSTPERF_CLASS ".Name=\"<n>\"" names processor n, and a refresh
 * reads every added processor's times from the procfs "stat" file (see
 * docs/platform.md). Property values are 64-bit times in 100 ns units.
 */
#define WMI_HOSTPERF_NAMESPACE u"root\\cimv2\\hostperf"
#define WMI_HOSTPERF_CLASS u"Win32_PerfRawData_Processor"
typedef struct WmiRefresher WmiRefresher;
typedef struct WmiRefresherConfig WmiRefresherConfig;
typedef struct WmiHiPerfObject WmiHiPerfObject;

/* A refresher and its configuration interface (release both). */
bool WMI_CreateRefresher(WmiRefresher **refresher, WmiRefresherConfig **config);
/* Adds the object at path to the refresher of config; its access interface. */
bool WMI_AddRefresherObject(WmiServices *services, WmiRefresherConfig *config,
                            const char16_t *path, WmiHiPerfObject **object);
/* The handle of a 64-bit property of the object's class. */
bool WMI_GetPropertyHandle(WmiHiPerfObject *object, const char16_t *property, int32_t *handle);
/* The property's value as of the last refresh. */
bool WMI_ReadQwordProperty(WmiHiPerfObject *object, int32_t handle, uint64_t *value);
/* Takes new values for every object added to the refresher. */
bool WMI_Refresh(WmiRefresher *refresher);

/*
 * An attribute that is a one-dimensional array of strings as a new
 * NULL-terminated array of new UTF-8 strings (free each, then the array).
 */
bool WMI_GetStringArrayAttribute(WmiObject *object, const char16_t *name, char ***array);
/*
 * An attribute as a 32-bit integer: signed, unsigned and 64-bit integers
 * (their low 32 bits), booleans (1 or 0), and strings that are wholly a
 * decimal number that fits; anything else fails.
 */
bool WMI_GetIntegerAttribute(WmiObject *object, const char16_t *name, int32_t *value);

void WMI_ReleaseRefresher(WmiRefresher *refresher);
void WMI_ReleaseRefresherConfig(WmiRefresherConfig *config);
void WMI_ReleaseHiPerfObject(WmiHiPerfObject *object);

/* COM's Release of each object type; NULL is ignored. */
void WMI_ReleaseServices(WmiServices *services);
void WMI_ReleaseObjectEnum(WmiObjectEnum *objectEnum);
void WMI_ReleaseObject(WmiObject *object);
