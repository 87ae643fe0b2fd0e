/*
 * ruxInputReq.h --
 *
 *    The input and screen capture requests of the automation server: the
 *    virtual input devices that key records (opcode 7) and pointer events
 *    (opcode 96) reach, and for the capture (opcode 58) the result record
 *    its worker hands back and the completion that answers the request
 *    from it on the main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct RuxServerRequest;

/* One pointer event of opcode 96 as the input devices take it. */
struct RuxPointerInput {
   int32_t x, y;          /* a position (absolute) */
   int32_t dx, dy;        /* a movement (not absolute) */
   int32_t wheel;         /* -1 back, 1 forward, 0 none */
   bool left, middle, right;
   bool absolute;
   bool normalized;       /* x and y span the guest desktop, 0 .. 0xFFFF */
};

/*
 * The virtual input devices the requests type and point through. The
 * input side installs them when it brings its devices up, which the
 * process's start does before the server's; until then a request's input
 * is dropped with a log line.
 */
struct RuxInputOps {
   void (*sendKey)(uint16_t scanCode, bool pressed);
   void (*sendPointer)(const RuxPointerInput *pointer);
};
/* Installs ops (NULL: none). */
void RuxServer_SetInputOps(const RuxInputOps *ops);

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
