/*
 * virtualHw.h --
 *
 *    The machine's virtual-hardware upgrade as the host I/O services run
 *    it: an upgrade of the given kind runs only when these services find
 *    it due. This process keeps no record of a due upgrade, so none runs.
 */
#pragma once

/* True when the upgrade of kind ran; *canceled (may be NULL) that it was canceled. */
bool VirtualHw_Upgrade(int kind, bool *canceled);
