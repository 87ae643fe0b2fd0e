/*
 * screenFb.h --
 *
 *    The screen framebuffer: the console's consumer of the display model.
 *    It keeps one 32-bit framebuffer (the primary's surface) over the
 *    bounding box of every positioned screen (the root rectangle), resizes
 *    and re-lays it out when screens change, writes pixel updates into it,
 *    turns the cursor layer into the console's cursor and the video
 *    layers into video frames for the primary, and keeps the 3D area and
 *    the 3D present list as tagged regions.
 *
 *    The console's display object 0 stands on the root with the root
 *    rectangle (redefined at every resize), may show the cursor layer and
 *    is the object whose routes carry the pixel updates. The framebuffer
 *    is also the display back-end candidate "screenFb" (score 1), whose
 *    read-rectangle callback is ScreenFb_CaptureRect.
 *
 *    One instance, main thread only. States:
 *       down --ScreenFb_Init--> up (no framebuffer until a screen is positioned)
 *       up --ScreenFb_Shutdown--> down
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMsg.h"
#include "lib/mks/rect.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/display/region.h"

struct Screen;
struct DisplayRoute;

enum : uint32_t {
   SCREENFB_MAX_SIDE = 16384,
   SCREENFB_VIDEO_SLOTS = 32,
   SCREENFB_OPT_SKIP_SCALED_3D = 0x01,
   SCREENFB_OPT_NO_READBACK = 0x02,
   SCREENFB_OPT_SOLID_CAPTURE = 0x04,
   SCREENFB_OPT_IGNORE_PIXELS = 0x08,
   SCREENFB_OPT_TINT = 0x10,
   SCREENFB_OPT_REFRESH_ALL = 0x20,
};

/*
 * A 3D present (code DISPLAYMSG_PRESENT_3D): the presenting surface's key
 * and its 32-bit image, the rectangle of that image presented onto the
 * message's rectangle, and the destination boxes relative to the
 * message's rectangle (the part of it the present covers).
 */
struct DisplayMsgPresent3D {
   DisplayMessage hdr;
   uint64_t key;
   const uint8_t *image;      /* 0x00RRGGBB words */
   int32_t imagePitch;
   int32_t imageWidth;
   int32_t imageHeight;
   Rect source;               /* in the image */
   const Rect *boxes;
   int32_t boxCount;
};

void ScreenFb_Init(void);
void ScreenFb_Shutdown(void);
bool ScreenFb_IsUp(void);
/* The display pump's part: the console's object redefined after a resize. */
void ScreenFb_Pump(void);

void ScreenFb_OnScreenChange(const Screen *screen, uint32_t change);
void ScreenFb_OnLayerMessage(DisplayMessage *msg);
void ScreenFb_OnObjectMessage(DisplayMessage *msg, const DisplayRoute *route);
void ScreenFb_OnEnd(DisplayMessage *msg);
void ScreenFb_Refresh(const Rect *rect);
void ScreenFb_Split3DArea(Region *outside, Region *inside);
void ScreenFb_ReadBack3D(const Rect *rect);
bool ScreenFb_CaptureRect(const Screen *screen, const Rect *rect, uint8_t *buffer, uint32_t pitch);

/* The root rectangle the framebuffer shows (empty before the first screen). */
void ScreenFb_GetRoot(Rect *out);
/* Resizes to the root rectangle; false when refused (a side outside 1-16384) or no surface. */
bool ScreenFb_Resize(const Rect *root);
/* The 3D area and present list (the presenters read them). */
const Region *ScreenFb_Area3D(void);
const Region *ScreenFb_PresentList(void);
/* The current video frame of a slot (tests), NULL for an empty one. */
const VideoFrame *ScreenFb_VideoSlot(uint32_t index);
