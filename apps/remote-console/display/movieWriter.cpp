/*
 * movieWriter.cpp --
 *
 *    The movie file's layout (see movieWriter.h).
 */
#include "remote-console/display/movieWriter.h"
#include "misc/byteOrder.h"

#include <new>
#include <vector>

struct MovieWriter {
   MovieWriteFn write;
   void *ctx;
   uint32_t bitsPerPixel;
   uint32_t tag;
   uint32_t interval;
   uint32_t width;
   uint32_t height;
   // Stays 0 until the first frame puts down the header's placeholder, so 0 also means that
   // nothing has been written.
   uint64_t end;                   /* where the next frame goes */
   std::vector<uint32_t> offsets;
   bool failed;
};

namespace {

// A failure sticks: after one failed write each later call returns false without calling the write
// function again.
bool
Put(MovieWriter *w, uint64_t offset, const void *data, size_t length)
{
   if (w->failed || !w->write(w->ctx, offset, data, length)) {
      w->failed = true;
      return false;
   }
   return true;
}

bool
Frame(MovieWriter *w, uint32_t flags, const void *data, size_t length)
{
   // The index holds 32-bit offsets, hence the limit. A refused frame also marks the writer as
   // failed, so the close writes neither index nor header.
   if (w->end + 8 + length > UINT32_MAX) {
      w->failed = true;
      return false;
   }
   if (w->end == 0) {
      uint8_t zeros[MOVIE_HEADER_SIZE] = {};
      if (!Put(w, 0, zeros, sizeof zeros)) {
         return false;
      }
      w->end = MOVIE_HEADER_SIZE;
   }
   uint8_t head[8];
   ByteOrder_PutLE32(head, flags);
   ByteOrder_PutLE32(head + 4, (uint32_t)length);
   if (!Put(w, w->end, head, sizeof head) || (length > 0 && !Put(w, w->end + 8, data, length))) {
      return false;
   }
   // Recorded only once head and bytes are both written, so the index never names a partial frame.
   // A first frame of 5 bytes gets offset 32 and moves the end to 45.
   w->offsets.push_back((uint32_t)w->end);
   w->end += 8 + length;
   return true;
}

}  // namespace

MovieWriter *
MovieWriter_Create(MovieWriteFn write, void *ctx, uint32_t bitsPerPixel, uint32_t tag,
                   uint32_t interval)
{
   if (bitsPerPixel < 16 || write == nullptr) {
      return nullptr;
   }
   MovieWriter *w = new (std::nothrow) MovieWriter();
   if (w != nullptr) {
      w->write = write;
      w->ctx = ctx;
      w->bitsPerPixel = bitsPerPixel;
      w->tag = tag;
      w->interval = interval;
   }
   return w;
}

void
MovieWriter_SetFrameSize(MovieWriter *w, uint32_t width, uint32_t height)
{
   // Once a frame is in the file, later sizes are ignored and the header keeps the first one.
   if (w->offsets.empty()) {
      w->width = width;   /* the picture the first frame starts from */
      w->height = height;
   }
}

bool
MovieWriter_AddFrame(MovieWriter *w, const void *data, size_t length, bool key)
{
   return Frame(w, key ? (uint32_t)MOVIE_FRAME_KEY : 0u, data, length);
}

bool
MovieWriter_AddEmptyFrame(MovieWriter *w)
{
   return Frame(w, MOVIE_FRAME_EMPTY, nullptr, 0);
}

uint32_t
MovieWriter_FrameCount(const MovieWriter *w)
{
   return (uint32_t)w->offsets.size();
}

bool
MovieWriter_Close(MovieWriter *w)
{
   if (w == nullptr) {
      return true;
   }
   bool ok = !w->failed;
   if (ok) {
      // Without frames the file is the header alone, with a count of 0 and an index offset of 32.
      if (w->end == 0) {
         w->end = MOVIE_HEADER_SIZE;
      }
      std::vector<uint8_t> index(4 * w->offsets.size());
      for (size_t i = 0; i < w->offsets.size(); i++) {
         ByteOrder_PutLE32(&index[4 * i], w->offsets[i]);
      }
      uint8_t header[MOVIE_HEADER_SIZE];
      const uint32_t fields[8] = {w->tag,   MOVIE_VERSION, w->bitsPerPixel,
                                  w->interval, w->width, w->height,
                                  (uint32_t)w->offsets.size(), (uint32_t)w->end};
      for (int i = 0; i < 8; i++) {
         ByteOrder_PutLE32(header + 4 * i, fields[i]);
      }
      // The index goes out before the header, so a filled-in header implies that the index was
      // written.
      ok = (index.empty() || Put(w, w->end, index.data(), index.size())) &&
           Put(w, 0, header, sizeof header);
   }
   // The writer is freed on failure as well, so the caller must drop its pointer whatever the
   // result.
   delete w;
   return ok;
}
