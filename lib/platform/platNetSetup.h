/*
 * platNetSetup.h --
 *
 *    Joining a domain: NetJoinDomain. It never acts on this host: each
 *    call is recorded (recorder "netsetup", one line of tab-separated
 *    fields: "NetJoinDomain", the domain, the OU or "-", the account as
 *    given, "password" or "nopassword", the options in hex; never the
 *    password itself) and answers from the script "netsetup.script",
 *    whose lines "<account>=<error>" give the answer for an account form
 *    (0 when the account has no line: success).
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLAT_NETSETUP_JOIN_DOMAIN = 0x1,
   PLAT_NETSETUP_ACCT_CREATE = 0x2,
   PLAT_NETSETUP_DOMAIN_JOIN_IF_JOINED = 0x20,
};

/* NetJoinDomain: 0 (NERR_Success) or the scripted error. server NULL is this computer. */
uint32_t PlatNetSetup_JoinDomain(const char16_t *server, const char16_t *domain,
                                 const char16_t *ou, const char16_t *account,
                                 const char16_t *password, uint32_t options);
