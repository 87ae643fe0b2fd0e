/*
 * pacedCharConsts.h --
 *
 *    The names the paced character back end (pacedChar.cpp) chooses for
 *    itself: its marker setting, the options read at open and its name.
 */
#pragma once

/* ---- paced character back end (pacedChar.cpp) ---- */

/* The marker setting: the name of the device whose paced back end is open. */
#define PACEDCHAR_SETTING_MARKER "pacedChar.openDevice"
/* Options read at open for the device's use. */
#define PACEDCHAR_SETTING_OPTION_A "pacedChar.keepOpen"     /* boolean, FALSE */
#define PACEDCHAR_SETTING_OPTION_B "pacedChar.hardwareFlow" /* boolean, TRUE */
#define PACEDCHAR_SETTING_OPTION_C "pacedChar.timeout"      /* integer, 60 */
/* The back end's name text. */
#define PACEDCHAR_NAME "pacedChar"
