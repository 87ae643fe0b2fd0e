/*
 * vmUuidConsts.h --
 *
 *    The names the machine's identity module (vmUuid.cpp) chooses for
 *    itself: its settings and their actions, its checkpoint device and
 *    item, and the question of a moved or copied machine.
 */
#pragma once

/* ---- VM identity (vmUuid.cpp) ---- */

#define VMUUID_SETTING_MACHINE "uuid.bios"
#define VMUUID_SETTING_LOCATION "uuid.location"
#define VMUUID_SETTING_ACTION "uuid.action"
#define VMUUID_ACTION_KEEP "keep"
#define VMUUID_ACTION_CREATE "create"
#define VMUUID_ACTION_ASK "ask"
#define VMUUID_SETTING_NEW_SCHEME "uuid.locationScheme3"   /* device setting: scheme 3 for new locations */
#define VMUUID_DEVICE_NAME "vmUuid"
#define VMUUID_ITEM "uuid"
#define VMUUID_MSG_MOVED                                                                 \
   "@&!*@*@(msg.uuid.moved)The virtual machine \"%s\" may have been moved or copied. "   \
   "To configure certain management and networking features, the product needs to know " \
   "which. Did you move this virtual machine, or did you copy it?"
