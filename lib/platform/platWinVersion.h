/*
 * platWinVersion.h --
 *
 *    The Windows version this machine claims to be: the record behind
 *    GetVersionExW, GetProductInfo, GetSystemInfo, GetNativeSystemInfo and
 *    IsWow64Process. It is a setting of the layer, not a fact of the host,
 *    so that code that reasons about editions runs (and is tested) against
 *    any Windows. The default is Windows 7 Ultimate with service pack 1 on
 *    this host's processor width, native, not under WOW64.
 */
#pragma once

#include <cstdint>

/* Processor architectures of GetSystemInfo. */
enum : uint16_t {
   PLAT_PROCESSOR_ARCHITECTURE_INTEL = 0,
   PLAT_PROCESSOR_ARCHITECTURE_IA64 = 6,
   PLAT_PROCESSOR_ARCHITECTURE_AMD64 = 9,
   PLAT_PROCESSOR_ARCHITECTURE_ARM64 = 12,
   PLAT_PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF,
};

/* Platform ids and product types of the version record. */
enum : uint32_t {
   PLAT_VER_PLATFORM_WIN32S = 0,
   PLAT_VER_PLATFORM_WIN32_WINDOWS = 1,
   PLAT_VER_PLATFORM_WIN32_NT = 2,
   PLAT_VER_NT_WORKSTATION = 1,
   PLAT_VER_NT_DOMAIN_CONTROLLER = 2,
   PLAT_VER_NT_SERVER = 3,
};

struct PlatWinVersion {
   /* GetVersionExW */
   bool available;            /* false: every GetVersionEx call fails */
   bool hasExtended;          /* the extended record (suite, product type) is accepted */
   uint32_t major;
   uint32_t minor;
   uint32_t build;
   uint32_t platformId;
   char csdVersion[128];      /* service-pack text, UTF-8 */
   uint16_t servicePackMajor;
   uint16_t servicePackMinor;
   uint16_t suiteMask;
   uint8_t productType;
   /* GetProductInfo */
   bool hasProductInfo;       /* kernel32 exports it */
   uint32_t productInfo;      /* the PRODUCT_* code it answers */
   /* Processors */
   bool hasWow64Calls;        /* kernel32 exports IsWow64Process and GetNativeSystemInfo */
   bool isWow64;              /* the process runs under WOW64 */
   uint16_t nativeArchitecture;   /* GetNativeSystemInfo */
   uint16_t processArchitecture;  /* GetSystemInfo */
};

/* The record in force (the setting, else the default). */
void PlatWinVersion_Get(PlatWinVersion *out);

/* Replaces the record for the whole process; NULL restores the default. */
void PlatWinVersion_Set(const PlatWinVersion *version);

/* The default record of this host. */
void PlatWinVersion_GetDefault(PlatWinVersion *out);

/* SYSTEM_INFO, as GetSystemInfo and GetNativeSystemInfo fill it. */
struct PlatSystemInfo {
   uint16_t processorArchitecture;
   uint16_t reserved;
   uint32_t pageSize;
   void *minimumApplicationAddress;
   void *maximumApplicationAddress;
   uintptr_t activeProcessorMask;
   uint32_t numberOfProcessors;
   uint32_t processorType;
   uint32_t allocationGranularity;
   uint16_t processorLevel;
   uint16_t processorRevision;
};
