/*
 * screenshot.cpp --
 *
 *    Screenshots of the virtual screens (see screenshot.h): capture under
 *    the global lock, PNG encoding (the display library's writer) and the
 *    file written on the worker queue.
 */
#include "qor/screenshot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "file/fileIO.h"
#include "lib/mks/pngImage.h"
#include "log/log.h"
#include "qor/workerPool.h"
#include "qor/locks/qorLocks.h"

namespace {

// Turns a request into captured images, PNG bytes and files by way of one heap-allocated Work that
// travels through the queue. Screenshot_Request fills it, Run captures and encodes into it, and
// Complete reports the outcome and frees it along with its images. The display table must be
// installed before Run executes, otherwise the request ends with SCREENSHOT_NO_DISPLAY. Requests
// are accepted only between Screenshot_InitQueue and Screenshot_ExitQueue. The first failure sets
// the status and ends the remaining steps, but results gathered so far still reach the callback.
const ScreenshotDisplayOps *display = nullptr;
WorkerQueue *queue = nullptr;
uint32_t defaultOptions = 0;
std::atomic<ScreenshotEncodeFn> encoder{nullptr};

struct Work {
   ScreenshotRequest request;
   std::string fileName;
   std::vector<ScreenshotResult> results;
   int status = SCREENSHOT_OK;
};

/* Captures one rectangle of the display: a screen, or (screen -1) all of them composed. */
ScreenshotImage *
Capture(int screen, const ScreenRect &rect, int *status)
{
   ScreenshotImage *image = Screenshot_AllocImage(rect.width, rect.height);
   if (image == nullptr) {
      *status = SCREENSHOT_NO_IMAGE;
      return nullptr;
   }
   bool ok = true;
   if (screen >= 0) {
      ok = display->capture(screen, image);
   } else {
      // Screens missing from the mask or without a rectangle are skipped; their area keeps the
      // zeroed pixels of the new image, so gaps show black.
      for (int s = 0; s < 32 && ok; s++) {
         ScreenRect r;
         if ((display->screenMask(0) & (1u << s)) == 0 || !display->screenRect(s, &r)) {
            continue;
         }
         ScreenshotImage *part = Screenshot_AllocImage(r.width, r.height);
         ok = part != nullptr && display->capture(s, part);
         // Subtracting the bounding origin keeps offsets right for screens at negative positions
         // too. With bounds 9x7 at (0, 0) and a screen at (5, 1), its row 0 lands at 1 * 36 + 5 *
         // 4 = byte 56. Nothing is clipped, so the bounds must enclose the screen.
         for (uint32_t y = 0; ok && y < r.height; y++) {
            memcpy(image->pixels + (uint64_t)(r.y - rect.y + (int32_t)y) * image->bytesPerRow +
                      (uint64_t)(r.x - rect.x) * 4,
                   part->pixels + (uint64_t)y * part->bytesPerRow, (size_t)r.width * 4);
         }
         Screenshot_FreeImage(part);
      }
   }
   if (!ok) {
      Screenshot_FreeImage(image);
      *status = SCREENSHOT_NO_IMAGE;
      return nullptr;
   }
   return image;
}

// Only a dot after the last slash starts an extension: index 1 turns "vm.png" into "vm-1.png",
// while "/a.b/shot" becomes "/a.b/shot-1".
std::string
FileNameOf(const std::string &name, size_t index)
{
   if (index == 0) {
      return name;
   }
   size_t slash = name.rfind('/');
   size_t dot = name.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      dot = name.size();
   }
   return name.substr(0, dot) + "-" + std::to_string(index) + name.substr(dot);
}

bool
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   FileIODescriptor fd = {};
   FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN_CREATE_EMPTY);
   size_t written = 0;
   if (r == FILEIO_SUCCESS) {
      r = FileIO_Write(&fd, bytes.data(), bytes.size(), &written);
      FileIO_CloseDescriptor(&fd);
   }
   // A write can succeed yet store fewer bytes, so the count is checked as well as the result.
   if (r != FILEIO_SUCCESS || written != bytes.size()) {
      Log_Message("SCREENSHOT: cannot write \"%s\": %s\n", path.c_str(),
                  r != FILEIO_SUCCESS ? FileIO_MsgError(r) : "short write");
      return false;
   }
   return true;
}

void
Run(void *data)
{
   Work *w = static_cast<Work *>(data);
   if (display == nullptr || display->capture == nullptr || display->screenMask == nullptr ||
       display->screenRect == nullptr) {
      w->status = SCREENSHOT_NO_DISPLAY;
      return;
   }
   // Held for the captures only; encoding and writing work on private pixel copies and need no
   // lock.
   Main_SetGlobalLockIfEnabled(true);
   if ((w->request.flags & SCREENSHOT_ONE_IMAGE) != 0) {
      ScreenRect r;
      if (display->boundingRect == nullptr || !display->boundingRect(&r)) {
         w->status = SCREENSHOT_NO_DISPLAY;
      } else if (ScreenshotImage *image = Capture(-1, r, &w->status)) {
         w->results.push_back({r, image, {}});
      }
   } else {
      // Requested screens that are not present are skipped without an error, so a request that
      // matches none ends as SCREENSHOT_OK with no results.
      uint32_t wanted = (w->request.flags & SCREENSHOT_ALL_SCREENS) != 0 ? display->screenMask(0)
                                                                          : w->request.screens;
      for (int s = 0; s < 32 && w->status == SCREENSHOT_OK; s++) {
         ScreenRect r;
         if ((wanted & (1u << s)) == 0 || (display->screenMask(0) & (1u << s)) == 0 ||
             !display->screenRect(s, &r)) {
            continue;
         }
         if (ScreenshotImage *image = Capture(s, r, &w->status)) {
            w->results.push_back({r, image, {}});
         }
      }
   }
   Main_SetGlobalLockIfEnabled(false);
   if ((w->request.flags & SCREENSHOT_NO_ENCODE) != 0) {
      return;
   }
   ScreenshotEncodeFn encode = encoder.load();
   if (encode == nullptr) {
      encode = Screenshot_EncodePNG;
   }
   // A failed capture leaves a status that keeps this loop from starting. The file index is the
   // position among the results, not the screen number: screens 0 and 2 give "a.png" and
   // "a-1.png".
   for (size_t i = 0; i < w->results.size() && w->status == SCREENSHOT_OK; i++) {
      std::vector<uint8_t> png;
      if (!encode(w->results[i].image, &png)) {
         w->status = SCREENSHOT_ENCODE_FAILED;
      } else if (!w->fileName.empty() && !WriteFile(FileNameOf(w->fileName, i), png)) {
         w->status = SCREENSHOT_WRITE_FAILED;
      } else if ((w->request.flags & SCREENSHOT_KEEP_PNG) != 0) {
         w->results[i].png = std::move(png);
      }
   }
}

// Images and PNG bytes die here, so a callback must copy whatever it wants to keep.
void
Complete(void *data)
{
   Work *w = static_cast<Work *>(data);
   if (w->request.callback != nullptr) {
      w->request.callback(w->status, w->results.data(), (int)w->results.size(), w->request.data);
   }
   for (ScreenshotResult &r : w->results) {
      Screenshot_FreeImage(r.image);
   }
   delete w;
}

}  // namespace

ScreenRect
ScreenRect_Make(int32_t x, int32_t y, uint32_t width, uint32_t height)
{
   return ScreenRect{x, y, width, height};
}

ScreenshotImage *
Screenshot_AllocImage(uint32_t width, uint32_t height)
{
   uint64_t bytes = (uint64_t)width * 4 * (uint64_t)height;
   if (bytes == 0 || bytes > SCREENSHOT_MAX_BYTES) {
      Log_Warning("SCREENSHOT: no image of %ux%u\n", width, height);
      return nullptr;
   }
   ScreenshotImage *image = static_cast<ScreenshotImage *>(calloc(1, sizeof *image));
   uint8_t *pixels = static_cast<uint8_t *>(calloc(1, (size_t)bytes));
   // Either allocation may have failed alone; free accepts the null one.
   if (image == nullptr || pixels == nullptr) {
      Log_Warning("SCREENSHOT: no memory for an image of %ux%u\n", width, height);
      free(image);
      free(pixels);
      return nullptr;
   }
   *image = {width, height, 24, 32, width * 4, 0xFF0000, 0xFF00, 0xFF, pixels};
   return image;
}

void
Screenshot_FreeImage(ScreenshotImage *image)
{
   if (image != nullptr) {
      free(image->pixels);
      free(image);
   }
}

bool
Screenshot_EncodePNG(const ScreenshotImage *image, std::vector<uint8_t> *png)
{
   png->clear();
   if (image == nullptr) {
      return false;
   }
   PngImageSource source = {image->width,    image->height,    image->bytesPerRow,
                            image->redMask,  image->greenMask, image->blueMask,
                            image->pixels};
   return PngImage_Encode(&source, png);
}

// Atomic because the worker may load the encoder while another thread swaps it; the old one is
// returned so that it can be put back.
ScreenshotEncodeFn
Screenshot_SetEncoder(ScreenshotEncodeFn encode)
{
   return encoder.exchange(encode);
}

const ScreenshotDisplayOps *
Screenshot_GetDisplay(void)
{
   return display;
}

const ScreenshotDisplayOps *
Screenshot_SetDisplay(const ScreenshotDisplayOps *ops)
{
   const ScreenshotDisplayOps *old = display;
   display = ops;
   return old;
}

// A repeated call keeps the open queue but reads the pointer setting again. The options are set
// even when the pool fails to start.
bool
Screenshot_InitQueue(void)
{
   if (queue == nullptr && WorkerPool_Init()) {
      queue = WorkerPool_OpenQueue(1);
   }
   defaultOptions = SCREENSHOT_OPT_POINTER;
   if (!Config_GetBool(true, "screenshot.pointer")) {
      defaultOptions &= ~(uint32_t)SCREENSHOT_OPT_POINTER;
   }
   return queue != nullptr;
}

void
Screenshot_ExitQueue(void)
{
   if (queue != nullptr) {
      // Queued work must finish before its queue closes; the pointer is then cleared so that later
      // requests are refused and a new queue can be opened.
      WorkerPool_Drain(queue);
      WorkerPool_CloseQueue(queue);
   }
   queue = nullptr;
}

uint32_t
Screenshot_DefaultOptions(void)
{
   return defaultOptions;
}

bool
Screenshot_Request(const ScreenshotRequest *request)
{
   if (queue == nullptr || request == nullptr) {
      return false;
   }
   Work *w = new Work;
   w->request = *request;
   // The name is copied because the caller's string may be gone when Run executes. The request's
   // data pointer is not duplicated in depth, so its target must live until the callback. A true
   // return means queued, not captured.
   w->fileName = request->fileName != nullptr ? request->fileName : "";
   w->request.fileName = nullptr;
   WorkerPool_Submit(queue, WORKERPOOL_NO_KEY, Run, w, Complete, w);
   return true;
}

void
Screenshot_Drain(void)
{
   if (queue != nullptr) {
      WorkerPool_Drain(queue);
   }
}
