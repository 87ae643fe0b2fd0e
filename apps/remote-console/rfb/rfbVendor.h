/*
 * rfbVendor.h --
 *
 *    The numbers and layouts of the project's RFB vendor extensions,
 *    shared by the console's client and its RFB server side. Every vendor
 *    encoding number has the high three bytes 0x50514B. Vendor messages,
 *    in both directions, are message type 127 with a header of four
 *    bytes: type, subtype, the whole message's length (u16, big-endian,
 *    header included); a reader skips a subtype it does not know by that
 *    length. All multi-byte fields are big-endian.
 *
 *    Client to server:
 *       subtype 0, key (8 bytes): key code u16, down u8, padding u8
 *       subtype 1, pointer (24 bytes): x i32, y i32, dx i32, dy i32,
 *                  wheel u16, buttons u16 (RFB_VENDOR_BUTTON_*)
 *
 *    Server to client (the subtype is the client callback slot it feeds):
 *       6  cursor position: x i32, y i32
 *       8  cursor state: flags u32
 *       9  three values u32 x 3
 *       10 two values u32 x 2
 *       11 one value u32
 *       12 notice flags u32
 *       13, 16, 17 update region: x u16, y u16, width u16, height u16
 *       24 update complete: nothing
 *       30 video frame: stream index u8, active u8, type u8, padding u8,
 *          key colour i32, source width u16, source height u16,
 *          destination x, y, width, height u16 x 4, data length u32,
 *          then the data
 */
#pragma once

#include <cstdint>

enum : int32_t {
   RFB_ENCODING_RAW = 0,
   RFB_ENCODING_COPYRECT = 1,
   RFB_ENCODING_RRE = 2,
   RFB_ENCODING_HEXTILE = 5,
   RFB_ENCODING_ZRLE = 16,
   RFB_ENCODING_CURSOR = -239,
   RFB_ENCODING_DESKTOP_SIZE = -223,

   RFB_VENDOR_BASE = 0x50514B00,
   RFB_VENDOR_STREAM = 0x50514B01,    /* compressed update stream */
   RFB_VENDOR_ZRLE2 = 0x50514B10,     /* the second ZRLE form */
   RFB_VENDOR_VIDEO = 0x50514B11,     /* video frames */
   RFB_VENDOR_VIDEO2 = 0x50514B12,    /* video frames, second form */
   RFB_VENDOR_DISPLAY = 0x50514B64,   /* display operations (values 9-11) */
   RFB_VENDOR_CURSOR_STATE = 0x50514B6B,
   RFB_VENDOR_GROUP_FIRST = 0x50514B6C,
   RFB_VENDOR_REGION = 0x50514B72,    /* update regions */
};

enum : uint8_t {
   RFB_MSG_VENDOR = 127,
   RFB_VENDOR_KEY = 0,
   RFB_VENDOR_POINTER = 1,
   RFB_VENDOR_CURSOR_POSITION = 6,
   RFB_VENDOR_CURSOR_STATE_MSG = 8,
   RFB_VENDOR_VALUES3 = 9,
   RFB_VENDOR_VALUES2 = 10,
   RFB_VENDOR_VALUES1 = 11,
   RFB_VENDOR_NOTICE = 12,
   RFB_VENDOR_UPDATE_REGION = 13,
   RFB_VENDOR_UPDATE_REGION2 = 16,
   RFB_VENDOR_UPDATE_REGION3 = 17,
   RFB_VENDOR_UPDATE_COMPLETE = 24,
   RFB_VENDOR_VIDEO_FRAME = 30,
};

enum {
   RFB_VENDOR_HEADER_SIZE = 4,
   RFB_VENDOR_KEY_SIZE = 8,
   RFB_VENDOR_POINTER_SIZE = 24,
   RFB_VENDOR_VIDEO_HEADER_SIZE = 24,   /* after the 4-byte header, before the data */
};

enum : uint16_t {
   RFB_VENDOR_BUTTON_LEFT = 0x1,
   RFB_VENDOR_BUTTON_MIDDLE = 0x2,
   RFB_VENDOR_BUTTON_RIGHT = 0x4,
   RFB_VENDOR_BUTTON_FOURTH = 0x8,
   RFB_VENDOR_BUTTON_ABSOLUTE = 0x10,
   RFB_VENDOR_BUTTON_LEAVE = 0x20,
};
