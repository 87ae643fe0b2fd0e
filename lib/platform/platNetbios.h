/*
 * platNetbios.h --
 *
 *    The NetBIOS calls a guest uses to learn its adapters' addresses:
 *    Netbios with NCBENUM (the LAN adapter numbers), NCBRESET and
 *    NCBASTAT (an adapter's status, which begins with its 6-byte
 *    address). The adapters are this host's (PlatHostFacts_GetAdapters),
 *    unless the script "netbios.script" lists them: one address per line
 *    as 12 hex digits (an empty script is a machine without adapters).
 *    Each call is recorded (recorder "netbios": "NCBENUM", "NCBRESET
 *    lana=%u" or "NCBASTAT lana=%u").
 */
#pragma once

#include <cstdint>

enum : uint8_t {
   PLAT_NCBRESET = 0x32,
   PLAT_NCBASTAT = 0x33,
   PLAT_NCBENUM = 0x37,
   PLAT_NRC_GOODRET = 0x00,
   PLAT_NRC_BUFLEN = 0x01,
   PLAT_NRC_ILLCMD = 0x03,
   PLAT_NRC_BRIDGE = 0x23,   // no such adapter
   PLAT_MAX_LANA = 254,
};

/* The control block of a call (the fields this layer reads and writes). */
struct PlatNcb {
   uint8_t command;
   uint8_t retcode;
   uint8_t lana;
   uint8_t *buffer;
   uint16_t length;
   char callName[16];
};

/* Netbios: the return code (also in ncb->retcode). NCBENUM fills a LANA_ENUM (count, numbers). */
uint8_t PlatNetbios_Call(PlatNcb *ncb);
