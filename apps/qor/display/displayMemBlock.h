/*
 * displayMemBlock.h --
 *
 *    The display adapter's framebuffer as a named block of host memory
 *    ("svgaFramebuffer", kept by HostMem_ReleaseAll): its size and format
 *    are the display memory's (qor/state/displayMem.h).
 */
#pragma once

/*
 * Prepares the display memory (DisplayMem_PrepareAllocation) and takes
 * its framebuffer; false, the size back to 0, when none could be taken.
 */
bool DisplayMem_Allocate(void);
/* Gives the framebuffer back (when there is one); the size goes back to 0. */
void DisplayMem_Free(void);
