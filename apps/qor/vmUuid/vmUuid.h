/*
 * vmUuid.h --
 *
 *    The virtual machine's two identity UUIDs: the machine UUID the
 *    virtual hardware shows the guest ("uuid.bios") and the location UUID
 *    of where its configuration file lay when it last ran
 *    ("uuid.location"). At power-on VmUuid_Check compares the stored
 *    location with the one of the current path; a machine that was moved
 *    keeps its machine UUID, one that was copied gets a new one (by the
 *    "uuid.action" setting, else by the user's answer). The machine UUID
 *    is then cached for the run and kept in checkpoints.
 */
#pragma once

#include <cstdint>

/* The cached machine UUID, else the settings' (machine, else location); false when none parses. */
bool VmUuid_Get(uint8_t out[16]);
/* Sixteen hexadecimal byte pairs; blanks and dashes may stand between pairs. */
bool VmUuid_Parse(const char *text, uint8_t out[16]);

/*
 * The power-on check (see above): writes, publishes and saves what
 * changed, caches the machine UUID and registers the "vmUuid" device
 * that keeps it in checkpoints. False when the location UUIDs cannot be
 * computed or the moved-or-copied question is not answered.
 */
bool VmUuid_Check(void);
/* Whether the cached UUID came from a checkpoint (or the check ran outside the usual phase). */
bool VmUuid_IsRestored(void);
