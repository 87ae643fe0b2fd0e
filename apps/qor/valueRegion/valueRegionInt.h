/*
 * valueRegionInt.h --
 *
 *    Inside the value region module: the shared blocks and the block growth
 *    used while a result is built (exposed to the module's tests).
 */
#pragma once

#include "qor/valueRegion/valueRegion.h"

extern ValueRegionData gValueRegionEmptyData;
extern ValueRegionData gValueRegionBrokenData;

/*
 * Makes room for n more boxes in a full block: n == 1 grows by the current
 * count (by 250 above 500 boxes); a region without a block gets n + 1
 * boxes with its one box copied in; the empty block is replaced by a block
 * of n. False (the region broken) when the allocation fails.
 */
bool ValueRegionGrow(ValueRegion *region, int n);

/* Appends a box to the block, growing it by ValueRegionGrow(region, 1) when full. */
bool ValueRegionAppend(ValueRegion *region, const ValueBox *box);
