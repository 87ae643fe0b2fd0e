/*
 * ruxConfig.h --
 *
 *    The installed-product probe of the automation wrapper: which service
 *    provider serves a host name, which product is installed on this host
 *    (the "Core" value of the company's registry key) and the installed
 *    versions of the desktop and the free edition, in the form the
 *    wrapper's version table holds ("6.5.0" of "6.5.0.1234").
 */
#pragma once

#include <cstdint>

/* Service providers (host types) of the automation API. */
enum : int32_t {
   RUX_SERVICEPROVIDER_DEFAULT = 1,
   RUX_SERVICEPROVIDER_PELQAR_SERVER = 2,
   RUX_SERVICEPROVIDER_PELQAR_BENCHRA = 3,
   RUX_SERVICEPROVIDER_PELQAR_ONDEX = 4,
   RUX_SERVICEPROVIDER_PELQAR_KELN = 5,
   RUX_SERVICEPROVIDER_GUEST = 7,
   RUX_SERVICEPROVIDER_OTHER_VIRTUAL_SERVER = 8,
   RUX_SERVICEPROVIDER_CIM = 9,
   RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER = 10,
};

/* The key and value that name the installed product, and its texts. */
#define RUX_CONFIG_COMPANY_KEY "SOFTWARE\\Pelqar, Inc."
#define RUX_CONFIG_CORE_VALUE "Core"
#define RUX_CONFIG_CORE_SERVER "Pelqar Server"
#define RUX_CONFIG_CORE_BENCHRA "Pelqar Benchra"
#define RUX_CONFIG_CORE_ONDEX "Pelqar Ondex"
/* The keys of the two editions whose "ProductVersion" the probe reads. */
#define RUX_CONFIG_BENCHRA_KEY RUX_CONFIG_COMPANY_KEY "\\Pelqar Benchra"
#define RUX_CONFIG_ONDEX_KEY RUX_CONFIG_COMPANY_KEY "\\Pelqar Ondex"
#define RUX_CONFIG_VERSION_VALUE "ProductVersion"

/*
 * The host type of the installed product: "Core" exactly "Pelqar Server"
 * gives 10, "Pelqar Benchra" 3, "Pelqar Ondex" 4; anything else, or no
 * readable REG_SZ value, gives 3.
 */
int32_t RuxConfig_GetHostTypeFromCore(void);

/*
 * The host type of a connection: the installed product's for none or an
 * empty name, 10 for a name beginning "http://" or "https://" (any case),
 * else 2.
 */
int32_t RuxConfig_GetHostType(const char *hostName);

/*
 * The "ProductVersion" of the desktop (desktopEdition) or the free edition,
 * cut before its last dot (a value without a dot whole); NULL when the key
 * or the value is missing, not REG_SZ or unreadable. Freed with free().
 */
char *ProductState_GetVersionFromRegistry(bool desktopEdition);

/* ProductState_GetVersionFromRegistry(true) and (false). */
char *RuxConfig_GetBenchraVersion(void);
char *RuxConfig_GetOndexVersion(void);

/*
 * The REG_SZ value name of HKEY_LOCAL_MACHINE keyName as a new string
 * (freed with free()); NULL when the key or value is missing, of another
 * type or unreadable.
 */
char *RuxConfig_ReadMachineString(const char *keyName, const char *valueName);
