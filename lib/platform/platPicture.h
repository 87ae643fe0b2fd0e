/*
 * platPicture.h --
 *
 *    Picture objects over bitmaps (OleCreatePictureIndirect with a
 *    PICTYPE_BITMAP description): an automation object answering
 *    IPictureDisp that carries a bitmap handle of the drawing layer
 *    (platGdi.h). A picture made without ownership leaves the bitmap to
 *    its maker; one made with ownership deletes it when it goes.
 */
#pragma once

#include "platform/platComObj.h"
#include "platform/platGdi.h"

extern const IID IID_IPictureDisp;

/* A new picture of the bitmap (one reference for the caller); E_INVALIDARG for no bitmap. */
HRESULT PlatPicture_CreateFromBitmap(PlatBitmap bitmap, bool own, IDispatch **picture);
/* The bitmap a picture made here carries; 0 for any other object. */
PlatBitmap PlatPicture_GetBitmap(IDispatch *picture);
