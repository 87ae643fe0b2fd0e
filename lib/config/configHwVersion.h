/*
 * configHwVersion.h --
 *
 *    Virtual hardware versions: which hardware version a product
 *    version's virtual machines are made with. The configuration layers
 *    apply it to a version override (Config_ApplyHWVersion) and the VM
 *    configuration module to the files it reads, so it lives down here.
 */
#pragma once

#include <cstdint>

/*
 * The hardware version of a configuration-version text ("8", "7.1.2", ...):
 * 7 for "8" or later, 3 for "7" or later, 2 for "5" or later, else 1.
 */
int32_t VmCfgHwCheck_HwVersionForConfigVersion(const char *configVersion);

/*
 * The hardware version code that a recorded configuration version stands
 * for: 7 for "8" or later, 3 for "7" or later, 1 for a text below "1", else
 * 2 (an empty or unreadable text counts as "1").
 */
int32_t HwVersion_FromText(const char *configVersion);
