/*
 * platImageList.h --
 *
 *    Image lists as this headless host has them: a strip of equally wide
 *    images cut from a bitmap resource (platform/platResource.h, type
 *    RT_BITMAP); drawing an image records it in the surface's drawings
 *    (platform/platGdi.h) as an IMAGE with the list and the index.
 */
#pragma once

#include <cstdint>

#include "platform/platGdi.h"

typedef uintptr_t PlatImageList;

/*
 * ImageList_LoadImage of a bitmap resource: images imageWidth wide, as
 * many as the bitmap's width holds; growth and mask colour are kept. 0
 * with the bitmap's error when it cannot be loaded, 87 for a width of 0.
 */
PlatImageList PlatImageList_Load(const char *name, int32_t imageWidth, int32_t grow,
                                 PlatColor mask);
/* ImageList_GetImageCount (0 for no list). */
int32_t PlatImageList_GetCount(PlatImageList list);
/* ImageList_GetIconSize; false with 6 for no list. */
bool PlatImageList_GetSize(PlatImageList list, int32_t *width, int32_t *height);
/* The mask colour the list was made with. */
PlatColor PlatImageList_GetMask(PlatImageList list);
/* ImageList_Draw: records the image at (x, y); false for no list or an index outside it. */
bool PlatImageList_Draw(PlatImageList list, int32_t index, PlatDc dc, int32_t x, int32_t y);
/* ImageList_Destroy. */
bool PlatImageList_Destroy(PlatImageList list);
