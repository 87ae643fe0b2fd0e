/*
 * displayHeadless.h --
 *
 *    The headless back end's host image (see displayHeadless.cpp): what
 *    the screenshot module and tests read of the shown screen.
 */
#pragma once

#include <cstdint>

#include "qor/display/displayLayer.h"
#include "qor/screenshot.h"

/* The host image's size; false without a current headless back end or image. */
bool DisplayHeadless_GetSize(uint32_t *width, uint32_t *height);
/* Copies the host image into image (of the same size); false otherwise. */
bool DisplayHeadless_Capture(ScreenshotImage *image);
/* The framebuffer section's view the back end holds (NULL: none) and its size. */
void *DisplayHeadless_FramebufferView(uint32_t *size);
/* The cursor the back end keeps and its last placement; false when none is defined. */
bool DisplayHeadless_GetCursor(DisplayCursor *cursor, uint32_t placement[6]);
