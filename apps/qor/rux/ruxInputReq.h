/*
 * ruxInputReq.h --
 *
 *    The screen capture of the automation server (opcode 58): the result
 *    record its worker hands back, and the completion that answers the
 *    request from it on the main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct RuxServerRequest;

/* Capture format codes of the worker: the PNG file, or the 32-bit pixels as they are. */
enum : uint32_t {
   RUX_CAPTURE_CODE_RAW = 0,
   RUX_CAPTURE_CODE_PNG = 6,
};

/* Statuses of a capture result. */
enum : int32_t {
   RUX_CAPTURE_DONE = 0,
   RUX_CAPTURE_FAILED = 1,
   RUX_CAPTURE_COMPRESSION_FAILED = 3,
};

struct RuxCaptureResult {
   int32_t status;
   uint32_t first;        /* images asked for; not above second for a usable image */
   uint32_t second;       /* images captured */
   const uint8_t *data;   /* the image record (NULL: none) */
   size_t size;
};

/* Answers the capture request of id from the result; a request gone meanwhile is not answered. */
void RuxServer_OnCaptureDone(const RuxCaptureResult *result, uint32_t id);

/*
 * The reply message {header room, 1 or 0, 59 or 0, the image} (malloc(),
 * *total bytes), or NULL when memory runs out.
 */
uint8_t *RuxServer_BuildCaptureReply(const uint8_t *image, size_t size, bool hasImage,
                                     uint32_t *total);
/* The reply {1 or 0, 59 or 0, the image}, sent with error; the request is freed. */
void RuxServer_SendCaptureReply(const uint8_t *image, size_t size, bool hasImage,
                                RuxServerRequest *request, uint32_t error);
