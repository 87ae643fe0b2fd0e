// The Direct3D 9 back end's draw over a guest's draw payload, against the
// platform's recording Direct3D 9: four buffer surfaces (ids 0 to 3, of
// 64 to 4096 bytes) and one context (id 1). The input is the two counts
// of the command (16-bit each, little-endian) followed by the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platD3d9.h"
#include "remote-console/d3d/d3dContext.h"
#include "remote-console/d3d/d3dSurface.h"
#include "thread/vthread.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 4) {
      return 0;
   }
   static bool initialised = false;
   if (!initialised) {
      VThread_Init(1, "main");   /* the device's focus window is made on the main thread */
      initialised = true;
   }
   PlatD3d9_Reset();
   D3DDevice dev;
   if (!D3DDevice_Open(&dev, (data[0] & 1) != 0)) {
      return 0;
   }
   D3DBackend backend = {&dev, IdTable_Create(4, sizeof(D3DSurface)),
                         IdTable_Create(2, sizeof(D3DContext))};
   for (uint32_t id = 0; id < 4; id++) {
      IdTable_Reserve(backend.surfaces, id);
      D3DSurface *s = (D3DSurface *)IdTable_Slot(backend.surfaces, id);
      MipSize m = {64u << (id * 2), 1, 1};
      SurfaceDefinition def = {0, 37, {1, 0, 0, 0, 0, 0}};
      D3DSurface_Define(&dev, s, &def, &m, 1);
      IdTable_SetPresent(backend.surfaces, id, true);
   }
   IdTable_Reserve(backend.contexts, 1);
   D3DContext *ctx = (D3DContext *)IdTable_Slot(backend.contexts, 1);
   D3DContext_Init(ctx, 1, &dev);
   IdTable_SetPresent(backend.contexts, 1, true);

   DrawCommand cmd = {1, (uint32_t)(data[0] | data[1] << 8) >> 1, (uint32_t)(data[2] | data[3] << 8)};
   D3DContext_Draw(&backend, &cmd, data + 4, (uint32_t)(size - 4));
   D3DContext_Draw(&backend, &cmd, data + 4, (uint32_t)(size - 4));

   D3DContext_Destroy(ctx);
   for (uint32_t id = 0; id < 4; id++) {
      D3DSurface_Destroy((D3DSurface *)IdTable_Slot(backend.surfaces, id));
   }
   IdTable_Free(backend.surfaces);
   IdTable_Free(backend.contexts);
   D3DDevice_Release(&dev);
   return 0;
}
