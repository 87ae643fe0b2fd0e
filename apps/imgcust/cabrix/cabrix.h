/*
 * cabrix.h --
 *
 *    The bundle generator's one export. The kiosk player's host services
 *    load "libcabrix.so" from their own directory for the per-VM command
 *    "generateCustBundle" and call Cabrix_Generate with the command's
 *    VMDB context and paths.
 */
#pragma once

#include <cstdint>

struct VmdbCtx;

/*
 * Turns the machine's image-customization settings (below vmPath) and
 * the command's inputs (below cmdPath + "in/") into the guest's answer
 * files, setup commands and bundle, and publishes them below cmdPath +
 * "out/". Both paths end in '/'. 0 on success, -1 on failure. When
 * errorText is given it receives a new string (free it with free): on
 * failure the catalogue text of the step that failed, on success "".
 * The context's current path and the thread's locale are left as found.
 */
extern "C" int32_t Cabrix_Generate(VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                                   char **errorText);
