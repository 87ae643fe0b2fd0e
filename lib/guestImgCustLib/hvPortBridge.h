/*
 * hvPortBridge.h --
 *
 *    The records of the port bridge, shared by the guest tool's end
 *    (hvPortBridge.cpp) and the VM process's end. A stream socket carries
 *    one record per port access, each answered before the next is sent:
 *
 *      request: kind, EAX, EBX, ECX, EDX, ESI, EDI, EBP, count (nine
 *               little-endian 32-bit words), then, for HVBRIDGE_HB_OUT,
 *               count bytes from the guest;
 *      answer:  EAX, EBX, ECX, EDX, ESI, EDI, EBP (seven words), then,
 *               for HVBRIDGE_HB_IN, count bytes for the guest.
 *
 *    count is ECX for the transfers and 0 for the low-bandwidth call; a
 *    count above HVBRIDGE_MAX_COUNT or an unknown kind ends the
 *    connection.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   HVBRIDGE_CALL = 1,     // 32-bit IN on 0x6B2E
   HVBRIDGE_HB_OUT = 2,   // REP OUTSB on 0x6B2F
   HVBRIDGE_HB_IN = 3,    // REP INSB on 0x6B2F
   HVBRIDGE_REQUEST_WORDS = 9,
   HVBRIDGE_ANSWER_WORDS = 7,
   HVBRIDGE_MAX_COUNT = 16u << 20,
};

/* The environment variable that names the bridge socket on the guest's side. */
#define HVBRIDGE_ENV "PELQAR_GUEST_PORT_BRIDGE"
