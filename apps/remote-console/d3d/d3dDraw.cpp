/*
 * d3dDraw.cpp --
 *
 *    Vertex declarations built from the guest's arrays and cached per
 *    context, buffer binding and the draw calls (see d3dContext.h).
 */
#include "remote-console/d3d/d3dContext.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "remote-console/display/displaySink.h"

namespace {

// Direct3D 9 reads a declaration up to this marker (stream 0xFF, type 17, unused), so
// VertexDecl_Build has to place it behind the last real element.
const D3DVERTEXELEMENT9 endElement = {0xFF, 0, 17, 0, 0, 0};

void
ReleaseLast(IPlatD3dUnknown *object)
{
   D3DDevice_ReleaseLast(object, "vertex declaration");
}

/* The cached declaration for elements, made and cached on a miss; NULL when it cannot be made. */
IDirect3DVertexDeclaration9 *
CachedDeclaration(D3DContext *ctx, const D3DVERTEXELEMENT9 *elements)
{
   for (uint32_t k = 0; k < ctx->declFilled; k++) {
      // Walks the ring from the newest entry backwards, as successive draws tend to repeat a
      // layout. The cache size is added before k is subtracted so that the unsigned index cannot
      // wrap: newest 1 and k 3 give the size minus 2.
      DeclCacheEntry &e = ctx->declCache[(ctx->declNewest + D3D_DECL_CACHE - k) % D3D_DECL_CACHE];
      // The whole stored array is compared, including what follows the end marker. That works
      // because VertexDecl_Build zeroes the unused tail; leftover stack bytes there would turn
      // equal layouts into misses.
      if (memcmp(e.elements, elements, sizeof e.elements) == 0) {
         return e.declaration;
      }
   }
   IDirect3DVertexDeclaration9 *decl = nullptr;
   // Creation comes before any change to the ring, so a failure leaves the cached entries as they
   // were, and the next draw with this layout tries again.
   if (FAILED(ctx->device->device->CreateVertexDeclaration(elements, &decl)) || decl == nullptr) {
      return nullptr;
   }
   uint32_t slot = (ctx->declNewest + 1) % D3D_DECL_CACHE;
   DeclCacheEntry &e = ctx->declCache[slot];
   if (slot < ctx->declFilled) {
      // The draw skips SetVertexDeclaration when the pointer equals declCurrent. A later
      // declaration could be allocated at the released address, so the remembered pointer has to
      // go with the object.
      if (ctx->declCurrent == e.declaration) {
         ctx->declCurrent = nullptr;
      }
      ReleaseLast(e.declaration);
   }
   e.declaration = decl;
   memcpy(e.elements, elements, sizeof e.elements);
   ctx->declNewest = slot;
   ctx->declFilled = std::min(ctx->declFilled + 1, (uint32_t)D3D_DECL_CACHE);
   return decl;
}

}  // namespace

// Maps the guest's primitive number to the D3DPRIMITIVETYPE value: 1 becomes 4 (triangle list), 2
// to 4 become 1 to 3 (points, lines, line strip), and 5 and 6 stay as they are. Anything else
// gives 0, which is no Direct3D primitive type.
uint32_t
PrimitiveType_ToD3D(uint32_t type)
{
   static const uint32_t map[7] = {0, 4, 1, 2, 3, 5, 6};
   return type <= 6 ? map[type] : 0;
}

// Turns the guest's vertex arrays into Direct3D elements plus the smallest set of streams the
// grouping finds, and derives the vertex range the hints allow. Arrays whose surface id is
// UINT32_MAX are ignored. On false the element array and the three result numbers are untouched,
// but streams may be partly written. With no usable hint, vertexCount is UINT32_MAX, meaning no
// limit.
bool
VertexDecl_Build(const GuestVertexDecl *decls, const int32_t *divisors, uint32_t count,
                 D3DVERTEXELEMENT9 *elements, VertexStream *streams, uint32_t *streamCount,
                 uint32_t *firstVertex, uint32_t *vertexCount)
{
   DISPLAY_VERIFY(elements != nullptr && streams != nullptr && streamCount != nullptr &&
                  firstVertex != nullptr && vertexCount != nullptr && (count == 0 || decls));
   struct Pending {
      uint32_t stream, offset;
      const GuestVertexDecl *decl;
   } pending[D3D_STREAMS];
   uint32_t used = 0, nStreams = 0;
   uint32_t first = 0, vcount = UINT32_MAX;
   for (uint32_t i = 0; i < count; i++) {
      const GuestVertexDecl &d = decls[i];
      if (d.surfaceId == UINT32_MAX) {
         continue;
      }
      if (used == D3D_STREAMS) {
         return false;
      }
      int32_t divisor = divisors != nullptr ? divisors[i] : 0;
      uint32_t s = 0;
      for (; s < nStreams; s++) {
         VertexStream &st = streams[s];
         uint32_t diff = st.offset > d.offset ? st.offset - d.offset : d.offset - st.offset;
         // Arrays interleaved in one buffer share a stream when surface, stride and divisor agree
         // and their offsets lie less than one stride apart. With stride 32 and offsets 12, 0 and
         // 24, the stream starts at 12, moves down to 0, and the elements end up at 12, 0 and 24.
         // Stride 0 never matches, so such an array gets a stream of its own.
         if (st.surfaceId == d.surfaceId && st.stride == d.stride && diff < d.stride &&
             (divisors == nullptr || st.divisor == divisor)) {
            st.offset = std::min(st.offset, d.offset);
            break;
         }
      }
      if (s == nStreams) {
         if (nStreams == D3D_STREAMS) {
            return false;
         }
         streams[nStreams++] = {d.surfaceId, d.offset, d.stride, divisor};
      }
      // Keeps the array's own offset, because a later array may still lower the stream's start;
      // the element offsets can only be worked out after this loop.
      pending[used++] = {s, d.offset, &d};
      if (divisors == nullptr || divisor >= 0) {
         first = std::max(first, d.rangeFirst);
      }
   }
   // A second pass is needed because first is final only now. Ranges 10 to 110 and 0 to 60 give
   // first 10 and counts of 100 and 50, so vcount becomes 50.
   for (uint32_t i = 0; i < count; i++) {
      const GuestVertexDecl &d = decls[i];
      int32_t divisor = divisors != nullptr ? divisors[i] : 0;
      /* A hint that ends at or before the first vertex says nothing. */
      if (d.surfaceId != UINT32_MAX && (divisors == nullptr || divisor >= 0) &&
          d.rangeLast > first) {
         vcount = std::min(vcount, d.rangeLast - first);
      }
   }
   memset(elements, 0, sizeof(D3DVERTEXELEMENT9) * D3D_DECL_ELEMENTS);
   for (uint32_t e = 0; e < used; e++) {
      const Pending &p = pending[e];
      uint32_t offset = p.offset - streams[p.stream].offset;
      if (offset > streams[p.stream].stride) {
         offset = 0;
      }
      elements[e] = {(uint16_t)p.stream, (uint16_t)offset, (uint8_t)p.decl->type,
                     (uint8_t)p.decl->method, (uint8_t)p.decl->usage, (uint8_t)p.decl->usageIndex};
   }
   // Ordering by stream and offset lets arrays of one stream that arrive in another order produce
   // the same elements, and so hit the same cache entry.
   std::stable_sort(elements, elements + used, [](const D3DVERTEXELEMENT9 &a,
                                                  const D3DVERTEXELEMENT9 &b) {
      return a.Stream != b.Stream ? a.Stream < b.Stream : a.Offset < b.Offset;
   });
   // used can reach D3D_STREAMS, so the caller's element array must hold at least one entry more
   // than that.
   elements[used] = endElement;
   *streamCount = nStreams;
   *firstVertex = first;
   *vertexCount = vcount;
   return true;
}

// Runs one guest draw: unpacks the payload, builds or finds the vertex declaration, then for each
// range binds the streams, works out the vertex limits and issues the call. The context remembers
// the declaration, streams and index buffer last set, and only changes reach the device, so code
// that sets these elsewhere must keep those records in step.
void
D3DContext_Draw(D3DBackend *backend, const DrawCommand *command, const uint8_t *payload,
                uint32_t payloadSize)
{
   DISPLAY_VERIFY(backend != nullptr && command != nullptr);
   D3DContext *ctx = (D3DContext *)IdTable_Get(backend->contexts, command->cid);
   DISPLAY_VERIFY(ctx != nullptr);
   uint64_t nd = command->numDecls, nr = command->numRanges;
   // The payload holds 36-byte declarations, then 28-byte ranges, then optionally one 4-byte
   // divisor per declaration. Two declarations and one range need 100 bytes, and divisors are read
   // from 108 up. The 64-bit sum cannot wrap for 32-bit counts, and the check below bounds the
   // vector sizes by the payload.
   uint64_t need = 36 * nd + 28 * nr;
   if (payloadSize < need || (need != 0 && payload == nullptr)) {
      Log_Warning("D3D: draw of context %u: %u bytes for %u declarations and %u ranges\n",
                  command->cid, payloadSize, command->numDecls, command->numRanges);
      return;
   }
   std::vector<GuestVertexDecl> decls(nd);
   std::vector<GuestPrimitiveRange> ranges(nr);
   std::vector<int32_t> divisors;
   if (nd != 0) {
      memcpy(decls.data(), payload, 36 * nd);
   }
   if (nr != 0) {
      memcpy(ranges.data(), payload + 36 * nd, 28 * nr);
   }
   if (payloadSize >= 40 * nd + 28 * nr && nd != 0) {
      divisors.resize(nd);
      memcpy(divisors.data(), payload + 36 * nd + 28 * nr, 4 * nd);
   }
   D3DVERTEXELEMENT9 elements[D3D_DECL_ELEMENTS];
   VertexStream streams[D3D_STREAMS];
   uint32_t streamCount = 0, firstVertex = 0, hintCount = 0;
   if (!VertexDecl_Build(decls.data(), divisors.empty() ? nullptr : divisors.data(),
                         command->numDecls, elements, streams, &streamCount, &firstVertex,
                         &hintCount)) {
      Log_Warning("D3D: draw of context %u uses more than 16 vertex arrays; skipped\n",
                  command->cid);
      return;
   }
   IDirect3DDevice9 *dev = ctx->device->device;
   IDirect3DVertexDeclaration9 *decl = CachedDeclaration(ctx, elements);
   if (decl == nullptr) {
      return;
   }
   if (decl != ctx->declCurrent) {
      dev->SetVertexDeclaration(decl);
      ctx->declCurrent = decl;
   }
   int64_t minimum = firstVertex;
   for (const GuestPrimitiveRange &r : ranges) {
      uint32_t capacity = UINT32_MAX;
      for (uint32_t i = 0; i < streamCount; i++) {
         const VertexStream &s = streams[i];
         D3DSurface *surf = (D3DSurface *)IdTable_Get(backend->surfaces, s.surfaceId);
         if (surf == nullptr || !D3DSurface_AsVertexBuffer(surf)) {
            continue;
         }
         uint32_t size = surf->mipSizes[0].width;
         if (s.divisor >= 0 && s.stride != 0) {
            // Counts the whole strides left behind the stream's offset, keeping the smallest over
            // the streams: 1000 bytes, offset 40 and stride 32 give 30 vertices.
            capacity = std::min(capacity, s.offset >= size ? 0 : (size - s.offset) / s.stride);
         }
         auto *buffer = static_cast<IDirect3DVertexBuffer9 *>(surf->object);
         StreamState &set = ctx->streams[i];
         if (set.buffer != buffer || set.offset != s.offset || set.stride != s.stride) {
            dev->SetStreamSource(i, buffer, s.offset, s.stride);
            set.buffer = buffer;
            set.offset = s.offset;
            set.stride = s.stride;
         }
         uint32_t frequency = s.divisor > 0 ? (uint32_t)s.divisor : 1;
         if (set.frequency != frequency) {
            dev->SetStreamSourceFreq(i, frequency);
            set.frequency = frequency;
         }
      }
      uint32_t type = PrimitiveType_ToD3D(r.primitiveType);
      if (r.indexSurfaceId == UINT32_MAX) {
         // Without an index surface, indexBias serves as the first vertex to draw.
         dev->DrawPrimitive(type, (uint32_t)r.indexBias, r.primitiveCount);
         continue;
      }
      D3DSurface *index = (D3DSurface *)IdTable_Get(backend->surfaces, r.indexSurfaceId);
      // Direct3D takes a start index, not a byte offset, so an offset that is no multiple of the
      // index size cannot be expressed and the range is skipped.
      if (index == nullptr || !D3DSurface_AsIndexBuffer(index, r.indexStride) ||
          r.indexOffset % r.indexStride != 0) {
         continue;
      }
      uint32_t startIndex = r.indexOffset / r.indexStride;
      // The lowest vertex addressed is bias plus minimum and must not be negative. Bias -10 with
      // minimum 4 would give -6, so minimum is raised to 10. The 64-bit type keeps the sum from
      // overflowing.
      if (r.indexBias + minimum < 0) {
         minimum = -(int64_t)r.indexBias;
      }
      int64_t low = r.indexBias + minimum;
      int64_t count = std::min(hintCount, capacity);
      // Trims the count so that the range ends inside the shortest stream: capacity 100, low 20
      // and count 100 leave 80.
      if ((int64_t)capacity >= low && (int64_t)capacity < low + count) {
         count = capacity - low;
      }
      auto *indices = static_cast<IDirect3DIndexBuffer9 *>(index->object);
      if (ctx->indexBuffer != indices) {
         dev->SetIndices(indices);
         ctx->indexBuffer = indices;
      }
      dev->DrawIndexedPrimitive(type, r.indexBias, (uint32_t)minimum, (uint32_t)count, startIndex,
                                r.primitiveCount);
   }
}
