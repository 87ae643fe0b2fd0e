/*
 * ruxConfig.h --
 *
 *    The automation wrapper's configuration: which service provider a host
 *    name is served by, and which provider the installed product is (the
 *    "Core" value of the product's registry key).
 */
#pragma once

#include <cstdint>

enum : int32_t {
   RUX_SERVICEPROVIDER_DEFAULT = 1,
   RUX_SERVICEPROVIDER_PELQAR_SERVER = 2,
   RUX_SERVICEPROVIDER_PELQAR_BENCHRA = 3,
   RUX_SERVICEPROVIDER_PELQAR_ONDEX = 4,
   RUX_SERVICEPROVIDER_GUEST = 7,
   RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER = 10,
};

/* The registry value and the texts of the editions it names. */
#define RUX_CONFIG_CORE_VALUE "Core"
#define RUX_CONFIG_CORE_SERVER "Server"
#define RUX_CONFIG_CORE_DESKTOP "Benchra"
#define RUX_CONFIG_CORE_PLAYER "Ondex"

/* 10 for the server product, 3 for the desktop edition, 4 for the player, else 3. */
int32_t RuxConfig_GetInstalledProvider(void);

/*
 * The provider of a host: the installed one for none or an empty name,
 * 10 for a name beginning "http://" or "https://" (any case), else 2.
 */
int32_t RuxConfig_GetProviderForHost(const char *hostName);
