/*
 * netAddrInfo.h --
 *
 *    The system's address resolution, bound at run time on first use.
 */
#pragma once

#include "platform/platSocket.h"

/* The getaddrinfo form of the system's resolver. */
typedef int (*NetGetAddrInfoFn)(const char *node, const char *service, const PlatAddrInfo *hints,
                                PlatAddrInfo **result);

/* The system's address-resolution function (never NULL on this host). */
NetGetAddrInfoFn Net_LoadAddrInfoFuncs(void);

/*
 * Resolves node and service through the function bound on first use: 0
 * and a list for PlatSocket_FreeAddrInfo, else the socket error. The
 * result is also left as the thread's last error.
 */
int Net_GetAddrInfo(const char *node, const char *service, const PlatAddrInfo *hints,
                    PlatAddrInfo **result);
