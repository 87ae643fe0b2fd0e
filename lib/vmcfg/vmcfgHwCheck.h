/*
 * vmcfgHwCheck.h --
 *
 *    What a virtual hardware version can run: the feature table, the
 *    device classes and their kinds per version and platform, the check
 *    of a configuration against a target version (with the problems it
 *    finds and their fixes), the devices an upgrade adds, and the
 *    processor and memory limits of each version.
 *
 *    All functions work on the dictionary directly. Only the implicit
 *    presence rule of the check, ApplyFixes and ApplyAdditions change it.
 *    Arrays handed out belong to the caller.
 */
#pragma once

#include <cstdint>

#include "dict/dictionary.h"

/* Platform mask bits; 6 means either. */
enum {
   VMCFG_HW_PLATFORM_HOSTED = 2,
   VMCFG_HW_PLATFORM_SERVER = 4,
   VMCFG_HW_PLATFORM_ANY = 6,
};

/* Kinds of a problem record. */
enum {
   VMCFG_HW_PROBLEM_ADAPTER = 1,
   VMCFG_HW_PROBLEM_DEVICE_BACKEND = 2,
   VMCFG_HW_PROBLEM_PCI_SLOTS = 3,
   VMCFG_HW_PROBLEM_REPLAY = 4,
};

/* One problem of a configuration at a target version. */
struct VmCfgHwProblem {
   char *key;      /* owned: the key in the way (for a device, its presence key) */
   int kind;       /* VMCFG_HW_PROBLEM_* */
   uint8_t fixable;
};

/* One setting of an addition; value NULL removes the key. */
struct VmCfgHwSetting {
   char *key;
   char *value;
};

/* One device an upgrade adds or changes, with its settings in order. */
struct VmCfgHwAddition {
   char *device;
   VmCfgHwSetting *settings;
   int count;
};

/* The word the host services log for a problem kind ("UNKNOWN" for others). */
const char *VmCfgHwCheck_ProblemKindName(int kind);

/* True when name (a feature or device, without case) exists at the version on a platform in mask. */
bool VmCfgHwCheck_LookupDevice(uint32_t hwVersion, uint32_t platformMask, const char *name);
bool VmCfgHwCheck_IsFeatureSupported(uint32_t hwVersion, const char *name);

/*
 * Checks the configuration against the target version; *problems
 * receives a malloc'd array of the returned count (NULL for none), freed
 * with VmCfgHwCheck_FreeProblems.
 */
int VmCfgHwCheck_CheckConfig(Dictionary *dict, uint32_t currentVersion, uint32_t targetVersion,
                             uint32_t platformMask, bool replay, VmCfgHwProblem **problems);
void VmCfgHwCheck_ApplyFixes(Dictionary *dict, const VmCfgHwProblem *problems, int count);
void VmCfgHwCheck_FreeProblems(VmCfgHwProblem *problems, int count);

/* The devices an upgrade from currentVersion to targetVersion adds (array in *additions). */
int VmCfgHwCheck_UpgradeAdditions(Dictionary *dict, uint32_t currentVersion,
                                  uint32_t targetVersion, uint32_t platform,
                                  VmCfgHwAddition **additions);
void VmCfgHwCheck_ApplyAdditions(Dictionary *dict, const VmCfgHwAddition *additions, int count);
void VmCfgHwCheck_FreeAdditions(VmCfgHwAddition *additions, int count);

uint32_t VmCfgHwCheck_MaxVcpus(uint32_t hwVersion, uint32_t platform);
uint32_t VmCfgHwCheck_MaxMemoryMB(uint32_t hwVersion, uint32_t platform);

/* The guest's number in the guest OS table: "guestOS", else "guestOSAltName"; -1 for neither. */
int VmCfgHwCheck_GuestOsId(Dictionary *dict);

/*
 * Names the device translation steps share with the checks: the
 * version-dependent controller and the feature that ends its implied
 * presence, and the sound kinds.
 */
#define VMCFG_HW_USB "usb"
#define VMCFG_HW_EHCI "ehci"
#define VMCFG_HW_ES1371 "es1371"
