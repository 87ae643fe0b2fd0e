/*
 * platAnimate.h --
 *
 *    The animation control of the window model ("SysAnimate32", registered
 *    with the other system controls of platform/platControls.h). It plays
 *    a silent AVI clip: ACM_OPENW opens one (lParam a resource id of type
 *    "AVI" in the process's table, or a wide file name; a null lParam
 *    closes the clip), reading it as a RIFF "AVI " file with one video
 *    stream of uncompressed or RLE8 frames. With ACS_AUTOPLAY an opened
 *    clip plays at once in an endless loop; ACM_PLAY and ACM_STOP start
 *    and stop it, ACN_START and ACN_STOP tell the parent. Nothing is
 *    drawn: the frame count, the period and the playing state are what a
 *    test reads back (PlatAnimate_GetInfo). Painting sends the parent
 *    WM_CTLCOLORSTATIC, as a transparent animation does, and keeps the
 *    brush answered.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platWindow.h"

inline constexpr uint32_t ACS_CENTER = 0x0001;
inline constexpr uint32_t ACS_TRANSPARENT = 0x0002;
inline constexpr uint32_t ACS_AUTOPLAY = 0x0004;
inline constexpr uint32_t ACM_PLAY = 0x0465;     /* wParam repeat (-1 endless), lParam from | to << 16 */
inline constexpr uint32_t ACM_STOP = 0x0466;
inline constexpr uint32_t ACM_OPENW = 0x0467;    /* wParam instance (ignored), lParam the clip */
inline constexpr uint32_t ACM_ISPLAYING = 0x0468;
inline constexpr uint32_t ACN_START = 1;
inline constexpr uint32_t ACN_STOP = 2;

/* The resource type of clips ("AVI"). */
inline constexpr const char PLAT_RT_AVI[] = "AVI";

/* What a clip holds and what the control does with it. */
struct PlatAnimateInfo {
   bool open = false;
   bool playing = false;
   int32_t repeat = 0;              /* -1 endless */
   uint32_t frames = 0;
   uint32_t microsPerFrame = 0;
   int32_t width = 0, height = 0;
   uint16_t bitCount = 0;
   uint32_t compression = 0;        /* 0 uncompressed, 1 RLE8 */
   uintptr_t brush = 0;             /* the parent's answer to the last WM_CTLCOLORSTATIC */
};

/*
 * Reads a RIFF "AVI " clip of the kind the control plays (one video
 * stream, uncompressed or RLE8, at least one frame, the frames that the
 * main header counts present and whole); false for anything else.
 */
bool PlatAnimate_ParseClip(const void *data, size_t size, PlatAnimateInfo *info);

/* The state of an animation control; false for a window that is none. */
bool PlatAnimate_GetInfo(PlatHwnd hwnd, PlatAnimateInfo *info);
