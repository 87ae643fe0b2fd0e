/*
 * displayGlue.h --
 *
 *    The display layer in the VM process: started at power-on (after the
 *    platform devices' bus, so that the display memory's requests have a
 *    back end) and stopped at power-off. While it runs, the display
 *    memory's rectangle, cursor and palette requests (uiForward.h) go
 *    through the layer, screenshots capture from the headless back end's
 *    host image, the VGA record with its video memory and checkpoint entry
 *    exists, and the display poll (every 16666 us on the main thread's
 *    real-time class) runs the VGA renderer and the graphics adapter's
 *    refresh once the adapter's host half is up.
 */
#pragma once

/* Reads the display settings and starts the layer; false (logged) when no back end could be made. */
bool DisplayGlue_PowerOn(void);
void DisplayGlue_PowerOff(void);
