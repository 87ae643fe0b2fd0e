/*
 * hvPort.h --
 *
 *    The guest's I/O-port calls to the hypervisor: one call on the
 *    low-bandwidth port 0x6B2E (a 32-bit IN) and the byte-string transfers
 *    on the high-bandwidth port 0x6B2F (REP OUTSB / REP INSB), each with
 *    the whole register image loaded before the access and stored back
 *    after it, so that the host's answers are read from the same record.
 *
 *    The accesses go through one backend, chosen once per process:
 *      - the port bridge, when PELQAR_GUEST_PORT_BRIDGE names a Unix-domain
 *        socket: each access is one record to the VM process that serves
 *        the socket (hvPortBridge.h), the stand-in on this host for the
 *        monitor intercepting the guest's port accesses;
 *      - otherwise the processor itself, run guarded: outside a hypervisor
 *        the access faults and the call fails;
 *      - a test's own backend (HvPort_SetBackend).
 *
 *    A transfer's bytes are passed beside the image: this host's
 *    addresses do not fit in a 32-bit ESI/EDI, which carry the address's
 *    low word only as a record of the call.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   HVPORT_MAGIC = 0x514F5268,
   HVPORT_LB_PORT = 0x6B2E,
   HVPORT_HB_PORT = 0x6B2F,
};

/* The register image of one call; the high-bandwidth calls use EBP too. */
struct HvPortRegs {
   uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
};

/* A backend: each access loads and stores the image; false when it could not be made. */
struct HvPortBackend {
   bool (*call)(void *ctx, HvPortRegs *regs);
   bool (*hbOut)(void *ctx, HvPortRegs *regs, const uint8_t *bytes);
   bool (*hbIn)(void *ctx, HvPortRegs *regs, uint8_t *bytes);
   void *ctx;
};

/*
 * Low-bandwidth call: EAX = magic and DX = 0x6B2E are put into the image,
 * then one 32-bit IN. False when the access could not be made (no
 * hypervisor, the bridge lost); the image is then left as it was given.
 */
bool HvPort_Call(HvPortRegs *regs);

/* Guest to host: ECX bytes from bytes through port 0x6B2F. */
bool HvPort_HbOut(HvPortRegs *regs, const void *bytes);

/* Host to guest: ECX bytes into bytes through port 0x6B2F. */
bool HvPort_HbIn(HvPortRegs *regs, void *bytes);

/*
 * Replaces the backend for the whole process (tests); NULL goes back to
 * the one chosen from the environment. Not thread-safe against calls.
 */
void HvPort_SetBackend(const HvPortBackend *backend);
