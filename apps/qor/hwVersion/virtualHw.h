/*
 * virtualHw.h --
 *
 *    The machine's virtual hardware version: which version it really has
 *    (from its configuration, else from its disks), the check of that
 *    version at power-on, and the upgrade to the current version on the
 *    user's request with its questions, refusals and guest tools notes.
 *    Every request reads the configuration afresh and saves what it
 *    changes. Main thread, apart from HwUpgrade_ToolsImagePath.
 */
#pragma once

#include <cstdint>

/* Outcomes of HwUpgrade_Decide. */
enum {
   HWUPGRADE_GO = 0,        /* the user confirmed */
   HWUPGRADE_NOTHING = 1,   /* nothing to upgrade */
   HWUPGRADE_REFUSED = 2,   /* refused; a message was shown */
   HWUPGRADE_DECLINED = 3,  /* declined by the user, or not possible now */
};

/* Answers of HwVersion_Resolve. */
enum {
   HWVERSION_OK = 0,
   HWVERSION_DISKS_DIFFER = 1,
   HWVERSION_REFUSED = 2,
};

/* The request: true when the machine is (now) up to date; *declined (may be NULL). */
bool HwUpgrade_Run(bool interactive, bool *declined);
int HwUpgrade_Decide(bool interactive);
/* Rewrites the configuration for the disks' version; true. */
bool HwUpgrade_Apply(void);
int HwVersion_Resolve(void);
/* The power-on form of the check: false refuses the power-on (a message was shown or logged). */
bool HwUpgrade_PowerOnCheck(void);
/* The guest tools images' directory, built once and then shared by every thread. */
const char *HwUpgrade_ToolsImagePath(void);

/* The guest tools note that ends an upgrade (or a request with nothing to upgrade). */
void HwUpgrade_PostToolsNote(void);
/* The note on the guest's new devices, for the guests that have one. */
void HwUpgrade_PostGuestNote(void);
/* The note on the older devices kept. */
void HwUpgrade_PostLegacyNote(void);
/* The user's confirmation of the upgrade. */
bool HwUpgrade_Confirm(void);
/* Whether the guest must update its tools before the upgrade (logged either way). */
bool HwUpgrade_GuestInList(int32_t guestOS);
/* Whether the guest tools CD would be offered after the upgrade. */
bool HwUpgrade_ToolsCdWanted(void);
