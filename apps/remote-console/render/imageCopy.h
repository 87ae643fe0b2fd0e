/*
 * imageCopy.h --
 *
 *    The box and pixel arithmetic the rendering back ends share when they
 *    move image data between guest-format memory and their own surfaces:
 *    clipping boxes against image extents, texel <-> block coordinates of
 *    block-compressed formats, the extent of a box list, image size
 *    limits, the box-by-box copy between two memory images with a
 *    per-pixel conversion, and the staging logic of back ends that move
 *    whole rows (a transfer uses memory in place or a converted staging
 *    buffer) with their row iterator.
 *
 *    Nothing here keeps state except Transfer_ForceStaging's counter.
 *    Missing arguments and impossible conversions are internal errors
 *    (the console's panic with the source line).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* FormatDescriptor flag bits. */
enum : uint32_t {
   FORMAT_CHANNEL0 = 0x01,
   FORMAT_CHANNEL1 = 0x02,
   FORMAT_CHANNEL2 = 0x04,
   FORMAT_ALPHA = 0x08,
   FORMAT_BUFFER = 0x10,
   FORMAT_BLOCK = 0x20,
   FORMAT_FLOAT = 0x40,
};

/* How a surface format lays out its pixels (channel 3 is alpha). */
struct FormatDescriptor {
   uint32_t flags;
   uint32_t blockWidth, blockHeight, blockDepth;
   uint32_t bytesPerBlock;
   uint32_t reserved;
   uint8_t widths[4];
   uint8_t shifts[4];
};

struct MipSize {
   uint32_t width, height, depth;
};

/* A destination box and the origin of its source, in texels (bytes for buffers). */
struct CopyBox {
   uint32_t x, y, z;
   uint32_t w, h, d;
   uint32_t srcx, srcy, srcz;
};

struct CopyBoxList {
   uint32_t count;
   CopyBox *boxes;
};

/* An image in memory; depth slices follow each other every (height in blocks) rows. */
struct MemoryImage {
   const FormatDescriptor *desc;
   MipSize extent;
   uint32_t pitch;
   uint8_t *address;
};

/* The largest image the back ends move in one piece. */
enum : uint32_t { IMAGE_MAX_BYTES = 0x10000000 };

void Box_ToBlocks(const FormatDescriptor *desc, const CopyBox *box, CopyBox *out);
void Box_FromBlocks(CopyBox *out, const FormatDescriptor *desc, const CopyBox *blocks);
void BoxList_Extent(uint32_t count, const CopyBox *boxes, MipSize *src, MipSize *dst);
bool Box_ClipToExtent(const MipSize *extent, const CopyBox *box, CopyBox *out);
bool CopyBox_Clip(const MipSize *src, const MipSize *dst, const CopyBox *box, CopyBox *out);
/* A new list (free out->boxes with free) of the boxes that survive, in order; false on no memory. */
bool BoxList_Clip(const MipSize *src, const MipSize *dst, const CopyBoxList *list,
                  CopyBoxList *out);
bool StretchBox_Clip(const MipSize *src, const MipSize *dst, const CopyBox *srcBox,
                     const CopyBox *dstBox, CopyBox *outSrc, CopyBox *outDst);

MipSize Image_BlockExtent(const FormatDescriptor *desc, const MipSize *extent);
uint32_t Image_PackedPitch(const FormatDescriptor *desc, uint32_t width);
bool Image_FitsLimits(const FormatDescriptor *desc, const MipSize *extent, uint32_t pitch);
/* Bytes of an image at pitch (0 = packed); 64-bit so that no extent overflows it. */
uint64_t Image_ByteSize(const FormatDescriptor *desc, const MipSize *extent, uint32_t pitch);
/* A zeroed packed image (free image->address with free); NULL when the limits refuse it. */
uint8_t *Image_AllocPacked(const FormatDescriptor *desc, const MipSize *extent, MemoryImage *image);
/* Guest memory for an image (modes 1 read, 2 write); NULL when the boxes or limits refuse it. */
void *Image_MapGuest(const FormatDescriptor *desc, const MipSize *extent, const CopyBoxList *list,
                     uint64_t guestRegion, uint32_t mode);

typedef void (*RowFn)(const FormatDescriptor *dstDesc, uint8_t *dst,
                      const FormatDescriptor *srcDesc, const uint8_t *src, uint32_t blocks);
void Row_Copy(const FormatDescriptor *dstDesc, uint8_t *dst, const FormatDescriptor *srcDesc,
              const uint8_t *src, uint32_t blocks);
void Row_Convert(const FormatDescriptor *dstDesc, uint8_t *dst, const FormatDescriptor *srcDesc,
                 const uint8_t *src, uint32_t blocks);
/* Row_Copy, Row_Convert, or NULL when no conversion exists between the two. */
RowFn RowConverter(const FormatDescriptor *src, const FormatDescriptor *dst);
uint32_t Channel_Pack(float value, uint32_t width);
void Image_CopyBoxes(const MemoryImage *src, const MemoryImage *dst, const CopyBoxList *list);

/* TransferState flag bits and directions. */
enum : uint32_t {
   TRANSFER_WANT_STAGING = 0x1,
   TRANSFER_NO_CLIP = 0x4,
   TRANSFER_UPLOAD = 1,
   TRANSFER_DOWNLOAD = 2,
};

/* One box of a row-moving transfer. */
struct TransferState {
   uint32_t flags;
   uint32_t direction;
   CopyBox box;                   /* clipped, in texels */
   const FormatDescriptor *desc;  /* the surface's */
   MipSize extent;                /* of the memory image */
   uint32_t pitch;                /* of the memory image */
   uint8_t *memory;
   CopyBox blocks;
   CopyBox texels;
   bool staging;
   const FormatDescriptor *stagingDesc;
   uint32_t stagingPitch;
   uint8_t *stagingBuffer;
   uint32_t hostFormat[3];
   /* Outputs: where the back end reads or writes the rows. */
   uint8_t *data;
   uint32_t dataPitch;
};

/* False when the staging buffer cannot be had (the caller skips the box). */
bool Transfer_Prepare(TransferState *state);
void Transfer_Finish(TransferState *state);
bool Transfer_ForceStaging(void);
/* Forgets the threshold read by Transfer_ForceStaging (tests change the preference). */
void Transfer_ResetForceStaging(void);

struct RowIterator {
   MemoryImage image;
   const CopyBoxList *list;
   uint32_t box, slice, row;
   bool started;
   MipSize blocksExtent;
   uint32_t surfacePitch;
   CopyBox clipped, blocks;
   uint32_t rowBytes;
   size_t memoryOffset, surfaceOffset;
};

void RowIterator_Init(RowIterator *it, const MemoryImage *image, const CopyBoxList *list);
bool RowIterator_Next(RowIterator *it);
