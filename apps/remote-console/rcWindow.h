/*
 * rcWindow.h --
 *
 *    The console's window service: one window of the class
 *    "RemoteConsoleWindow", made on the main thread by the final display
 *    step of start-up, shown through the presenter that
 *    Display_CreateWindowSink makes for it, and given back at the display
 *    stop. Its procedure turns the keys and pointer events that reach it
 *    into the input routing's events: scan codes (extended keys from
 *    0x100) and client points mapped into display coordinates (divided by
 *    the presenter's scale factors). A button press in the window grabs
 *    the pointer; losing the focus releases it. Getting the focus hands
 *    the host clipboard's text to the session, once for each new text.
 *
 *    States: none --RcWindow_Start--> shown --RcWindow_Stop--> none
 *    Main thread only.
 */
#pragma once

#include "platform/platWindow.h"

#define RC_WINDOW_CLASS "RemoteConsoleWindow"

/* Makes the window and its presenter; false (nothing left) when either cannot be made. */
bool RcWindow_Start(void);
/* Detaches the presenter and destroys the window. */
void RcWindow_Stop(void);
PlatHwnd RcWindow_Get(void);
/* One round of the main loop: the main thread's window messages, then the queued pointer events. */
void RcWindow_Pump(void);
/* A window point in display coordinates. */
void RcWindow_ToDisplay(int32_t *x, int32_t *y);
