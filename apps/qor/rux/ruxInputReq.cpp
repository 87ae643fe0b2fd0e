/*
 * ruxInputReq.cpp --
 *
 *    Input and screen capture requests of the automation server: key
 *    records typed with their modifier keys (opcode 7), one pointer event
 *    (opcode 96), and the capture of the machine's screen (opcode 58),
 *    which runs on the screenshot worker and is answered on the main
 *    thread once the worker hands its result back.
 */
#include "qor/rux/ruxInputReq.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "qor/rux/ruxBody.h"
#include "qor/ruxNotices/ruxInputOps.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/screenshot.h"

namespace {

/* Key record flags. */
enum : uint32_t {
   KEY_PRESS = 0x1,
   KEY_RELEASE = 0x2,
   KEY_CTRL = 0x4,
   KEY_SHIFT = 0x8,
   KEY_ALT = 0x10,
};

const uint32_t kKeyRecordSize = 20;
const uint64_t kKeyFixedBody = 24;   /* 75 bytes of message */

struct Modifier {
   uint32_t flag;
   uint16_t scanCode;
};
const Modifier kModifiers[] = {{KEY_CTRL, 0x1D}, {KEY_SHIFT, 0x2A}, {KEY_ALT, 0x38}};

void
SendKey(uint16_t scanCode, bool pressed)
{
   RuxServer_GetInputOps()->sendKey(scanCode, pressed);
}

/* Pointer buttons and options of opcode 96. */
enum : uint32_t {
   BUTTON_WHEEL_BACK = 0x8,
   BUTTON_WHEEL_FORWARD = 0x10,
   POINTER_RELATIVE = 0x2,
   POINTER_SCALED = 0x4,
};

const uint32_t kNoLimit = 0xFFFFFFFFu;
const uint32_t kImageOffset = RUX_HEADER_LENGTH + 8;

/* What the worker hands to the main thread: the result and its own copy of the image. */
struct CaptureHandOff {
   PlatHandle event = 0;
   uint32_t id = 0;
   RuxCaptureResult result = {};
   bool hasImage = false;
   std::vector<uint8_t> image;
};

/* On the main thread, once the worker set the hand-off's event. */
void
OnCaptureHandedBack(void *data)
{
   CaptureHandOff *h = static_cast<CaptureHandOff *>(data);
   h->result.data = h->hasImage ? h->image.data() : nullptr;
   h->result.size = h->image.size();
   RuxServer_OnCaptureDone(&h->result, h->id);
   PlatHandle_Close(h->event);
   delete h;
}

/* The screenshot worker's callback (on the worker thread). */
void
OnCaptureWorkDone(int status, const ScreenshotResult *results, int count, void *data)
{
   CaptureHandOff *h = static_cast<CaptureHandOff *>(data);
   switch (status) {
   case SCREENSHOT_OK:
      h->result.status = RUX_CAPTURE_DONE;
      break;
   case SCREENSHOT_ENCODE_FAILED:
      h->result.status = RUX_CAPTURE_COMPRESSION_FAILED;
      break;
   default:
      h->result.status = status == SCREENSHOT_NO_DISPLAY ? 4 : RUX_CAPTURE_FAILED;
      break;
   }
   h->result.first = 1;
   h->result.second = count > 0 ? (uint32_t)count : 0;
   if (status == SCREENSHOT_OK && count > 0 && results[0].image != nullptr) {
      const ScreenshotResult &r = results[0];
      if (!r.png.empty()) {
         h->image = r.png;
      } else {
         const ScreenshotImage *im = r.image;
         h->image.assign(im->pixels, im->pixels + (size_t)im->bytesPerRow * im->height);
      }
      h->hasImage = true;
   }
   PlatEvent_Set(h->event);
}

}  // namespace

RuxError
RuxServer_SendKeys(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u sends keys\n", request->id);
   RuxBody body = RuxBody_Of(message);
   uint32_t format = 0;
   uint32_t count = 0;
   uint32_t gap = 0;
   RuxError err = RuxBody_GetU32(body, 0, &format);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   if (format != 1) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "key record format %u", format);
   }
   if (body.length < kKeyFixedBody) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   (void)RuxBody_GetU32(body, 16, &count);
   (void)RuxBody_GetU32(body, 20, &gap);
   if ((int32_t)count < 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   const uint8_t *records = nullptr;
   err = RuxBody_GetSlice(body, kKeyFixedBody + gap, (uint64_t)count * kKeyRecordSize, &records);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *record = records + (size_t)i * kKeyRecordSize;
      uint32_t flags = RuxServerMsg_GetU32(record, 0);
      uint16_t scanCode = (uint16_t)RuxServerMsg_GetU32(record, 4);
      for (const Modifier &m : kModifiers) {
         if ((flags & m.flag) != 0) {
            SendKey(m.scanCode, true);
         }
      }
      if (scanCode != 0) {
         if ((flags & KEY_PRESS) != 0) {
            SendKey(scanCode, true);
         }
         if ((flags & KEY_RELEASE) != 0) {
            SendKey(scanCode, false);
         }
      }
      for (const Modifier &m : kModifiers) {
         if ((flags & m.flag) != 0) {
            SendKey(m.scanCode, false);
         }
      }
   }
   return 0;
}

RuxError
RuxServer_SendPointer(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u sends a pointer event\n", request->id);
   if (RuxServer_VMNotRunning()) {
      return RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
   }
   const uint8_t *p = nullptr;
   RuxError err = RuxBody_GetSlice(RuxBody_Of(message), 0, 10, &p);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   int16_t x = (int16_t)(p[0] | p[1] << 8);
   int16_t y = (int16_t)(p[2] | p[3] << 8);
   uint16_t buttons = (uint16_t)(p[4] | p[5] << 8);
   uint32_t options = RuxServerMsg_GetU32(p, 6);

   /* Buttons: bit 0 left, bit 1 right, bit 2 middle. A scaled position spans the desktop. */
   RuxPointerInput state = {};
   bool relative = (options & POINTER_RELATIVE) != 0;
   if (relative) {
      state.dx = x;
      state.dy = y;
   } else {
      state.x = x;
      state.y = y;
      state.absolute = true;
   }
   if ((buttons & BUTTON_WHEEL_BACK) != 0) {
      state.wheel = -1;
   } else if ((buttons & BUTTON_WHEEL_FORWARD) != 0) {
      state.wheel = 1;
   }
   state.left = (buttons & 1) != 0;
   state.right = ((buttons >> 1) & 1) != 0;
   state.middle = ((buttons >> 2) & 1) != 0;
   state.normalized = (options & POINTER_SCALED) != 0;
   RuxServer_GetInputOps()->sendPointer(&state);
   return 0;
}

RuxError
RuxServer_CaptureScreen(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u captures the screen\n", request->id);
   if (message == nullptr) {
      RuxServer_SendCaptureReply(nullptr, 0, false, request, RUX_E_INVALID_MESSAGE_BODY);
      return 0;
   }
   uint32_t format = 0;
   uint32_t limit = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(message), 0, &format);
   if (err == RUX_OK) {
      /* The maximum size must be there too; the completion reads it again. */
      err = RuxBody_GetU32(RuxBody_Of(message), 4, &limit);
   }
   (void)limit;
   if (err != RUX_OK) {
      RuxServer_SendCaptureReply(nullptr, 0, false, request, (uint32_t)err);
      return 0;
   }
   uint32_t code;
   if (format == 1) {
      code = RUX_CAPTURE_CODE_PNG;
   } else if (format == 2) {
      code = RUX_CAPTURE_CODE_RAW;
   } else {
      Log_Message("RuxServer: capture format %u\n", format);
      RuxServer_SendCaptureReply(nullptr, 0, false, request, RUX_E_SCREEN_CAPTURE_BAD_FORMAT);
      return 0;
   }

   CaptureHandOff *h = new CaptureHandOff;
   h->id = request->id;
   h->event = PlatEvent_Create(false, false, nullptr);
   ScreenshotRequest work = {};
   work.flags = (uint8_t)(SCREENSHOT_ONE_IMAGE |
                          (code == RUX_CAPTURE_CODE_PNG ? SCREENSHOT_KEEP_PNG
                                                        : SCREENSHOT_NO_ENCODE));
   work.options = Screenshot_DefaultOptions();
   work.callback = OnCaptureWorkDone;
   work.data = h;
   bool queued = h->event != 0 &&
                 Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, OnCaptureHandedBack,
                                  h, POLL_DEVICE, (intptr_t)h->event, nullptr) == POLL_STATUS_OK;
   if (queued && !Screenshot_Request(&work)) {
      queued = Screenshot_InitQueue() && Screenshot_Request(&work);
      if (!queued) {
         Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, OnCaptureHandedBack, h,
                             POLL_DEVICE);
      }
   }
   if (!queued) {
      Log_Warning("RuxServer: the capture of request %u could not be queued\n", request->id);
      if (h->event != 0) {
         PlatHandle_Close(h->event);
      }
      delete h;
      RuxServer_SendCaptureReply(nullptr, 0, false, request, RUX_E_SCREEN_CAPTURE_ERROR);
   }
   return 0;
}

void
RuxServer_OnCaptureDone(const RuxCaptureResult *result, uint32_t id)
{
   Log_Message("RuxServer: capture of request %u done (%d)\n", id, result->status);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the capture's request %u is gone\n", id);
      return;
   }
   uint32_t error = 0;
   bool hasImage = false;
   switch (result->status) {
   case RUX_CAPTURE_DONE: {
      if (result->first > result->second || result->data == nullptr) {
         break;
      }
      uint32_t limit = kNoLimit;
      if (RuxBody_GetU32(RuxBody_Of(request->message), 4, &limit) != RUX_OK) {
         limit = kNoLimit;
      }
      /* A reply over the message limit would be refused by every client. */
      if ((limit != kNoLimit && result->size > limit) ||
          result->size > RUX_MESSAGE_MAX - kImageOffset) {
         error = RUX_E_SCREEN_CAPTURE_LARGE_DATA;
      } else {
         hasImage = true;
      }
      break;
   }
   case RUX_CAPTURE_COMPRESSION_FAILED:
      error = RUX_E_SCREEN_CAPTURE_COMPRESSION_FAIL;
      break;
   default:
      error = RUX_E_SCREEN_CAPTURE_ERROR;
      break;
   }
   RuxServer_SendCaptureReply(result->data, result->size, hasImage, request, error);
}

uint8_t *
RuxServer_BuildCaptureReply(const uint8_t *image, size_t size, bool hasImage, uint32_t *total)
{
   size_t imageSize = hasImage ? size : 0;
   *total = (uint32_t)(kImageOffset + imageSize);
   uint8_t *reply = static_cast<uint8_t *>(malloc(*total));
   if (reply == nullptr) {
      Log_Warning("RuxServer: no memory for a capture reply of %u bytes\n", *total);
      return nullptr;
   }
   RuxServerMsg_PutU32(reply, RUX_HEADER_LENGTH, hasImage ? 1 : 0);
   RuxServerMsg_PutU32(reply, RUX_HEADER_LENGTH + 4, hasImage ? kImageOffset : 0);
   if (imageSize > 0) {
      memcpy(reply + kImageOffset, image, imageSize);
   }
   return reply;
}

void
RuxServer_SendCaptureReply(const uint8_t *image, size_t size, bool hasImage,
                           RuxServerRequest *request, uint32_t error)
{
   uint32_t total = 0;
   uint8_t *reply = RuxServer_BuildCaptureReply(image, size, hasImage, &total);
   if (reply == nullptr) {
      RuxServer_SendReply(request->connection, request->message, 0, nullptr,
                          RUX_E_SCREEN_CAPTURE_ERROR, 0, 0, 0);
   } else {
      RuxServer_SendReplyEx(request->connection, request->message, total, reply, true, error, 0,
                            0, 0, 0);
   }
   RuxServer_FreeRequest(request);
}
