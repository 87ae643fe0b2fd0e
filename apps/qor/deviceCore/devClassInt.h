/*
 * devClassInt.h --
 *
 *    Declarations shared by the device-class table (devClass.cpp) and
 *    the slot numbering (devSlot.cpp).
 */
#pragma once

#include "qor/deviceCore/devClass.h"

bool DevClassIsBridge(const DevClass *cls);
/* Whether the extended slot layout is on (read by DevSlotReadLayout). */
bool DevSlotExtendedLayout(void);
/* Reads the layout from the hot-plug capabilities (bit value 1). */
void DevSlotReadLayout(void);
/* Forgets that a slot setting was rewritten (a hot add saves its own configuration). */
void DevSlotClearChanged(void);
/* Whether the slot sets exist (slots are numbered: the bridge is present). */
bool DevSlotHasSets(void);
