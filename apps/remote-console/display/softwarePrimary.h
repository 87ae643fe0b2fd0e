/*
 * softwarePrimary.h --
 *
 *    The software primary display: a display source that executes every
 *    accelerated drawing operation (fill, copy, image, stretch) on the
 *    shared pixel surface before handing it to the fan-out, so every
 *    consumer can rely on the surface holding the current picture. A
 *    presentation back end built on it calls SoftwarePrimary_Init first
 *    and then overrides what it renders itself.
 */
#pragma once

#include "remote-console/display/displaySource.h"

struct SoftwarePrimary {
   DisplaySource source;
   DisplaySourceOps saved;   /* slots 0-22 as DisplaySource_Init filled them */
};

bool SoftwarePrimary_Init(SoftwarePrimary *primary);
/* A new primary (freed by the hub after its release), or none. */
SoftwarePrimary *SoftwarePrimary_Create(void);
