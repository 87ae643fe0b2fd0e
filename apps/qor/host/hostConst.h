/*
 * hostConst.h --
 *
 *    The fixed values of the nested host detection: the hypervisor
 *    signature table's entry and the backdoor channel's registers (the
 *    mks thread's are qor/ui/mksThreadConsts.h).
 */
#pragma once

#include <cstdint>

/* This product's hypervisor vendor signature (12 characters). */
#define HOST_SIGNATURE_SELF "PelqarPelqar"
#define HOST_SIGNATURE_SELF_NAME "Pelqar"

/* The backdoor channel probe. */
enum : uint32_t {
   HOST_CHANNEL_MAGIC = 0x514F5268,
   HOST_CHANNEL_COMMAND = 10,
   HOST_CHANNEL_PORT = 0x6B2E,
};

/* CPUID: the hypervisor bit of leaf 1's ECX and the vendor leaf. */
enum : uint32_t {
   HOST_CPUID_HYPERVISOR_BIT = 0x80000000u,
   HOST_CPUID_VENDOR_LEAF = 0x40000000u,
};
