/*
 * hostConst.h --
 *
 *    The fixed values of the nested host detection and the mks thread:
 *    the hypervisor signature table's entry, the backdoor channel's
 *    registers, the thread's name, entry and setting.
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

/* The mks thread. */
#define MKS_THREAD_NAME "mks"
#define MKS_SETTING_PRIORITY "mks.threadPriority"   /* integer, default 0: unchanged */
#define MKS_SHARED_RECORD "mksThread"
enum { MKS_THREAD_ID = 1 };
enum : int64_t { MKS_PERIOD_US = 1000000 };
