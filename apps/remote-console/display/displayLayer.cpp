/*
 * displayLayer.cpp --
 *
 *    The console's display layer (see displayLayer.h): shared surfaces,
 *    the console's display flags and the precondition that gates scaling.
 */
#include "remote-console/display/displayLayer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"
#include "platform/platFileMapping.h"
#include "remote-console/display/displaySource.h"

namespace {

std::atomic<uint32_t> surfaceCounter{0};
uint32_t paletteSetting;

}  // namespace

bool
Display_ScalingAllowed(void)
{
   return Config_GetBool(true, "remoteConsole.display.allowScaling");
}

bool
Display_PaletteFlag(void)
{
   return paletteSetting == 1;
}

bool
DisplaySurface_Alloc(uint32_t size, SurfaceRef *out)
{
   DISPLAY_VERIFY(out != nullptr);
   DISPLAY_VERIFY(size != 0);
   memset(out, 0, sizeof *out);
   char *name = nullptr;
   if (asprintf(&name, "rcSurface-%d-%u", (int)getpid(), surfaceCounter.fetch_add(1)) < 0) {
      Log_Warning("Display: no memory for a surface name.\n");
      return false;
   }
   PlatFileMapping *section = PlatFileMapping_Create(name, PLAT_MAPPING_READWRITE, size);
   uint32_t err = PlatError_GetLast();
   void *memory = nullptr;
   if (section != nullptr && err != ERROR_ALREADY_EXISTS) {
      memory = PlatFileMapping_MapView(section, PLAT_FILE_MAP_ALL_ACCESS, 0, 0);
      if (memory == nullptr) {
         err = PlatError_GetLast();
      }
   } else if (section != nullptr) {
      err = ERROR_ALREADY_EXISTS;
   }
   if (memory == nullptr) {
      Log_Warning("Display: the surface \"%s\" of %u bytes could not be made: %s (%u).\n", name,
                  size, Err_CodeToText((Err_Number)err), err);
      if (section != nullptr) {
         (void)PlatFileMapping_Close(section);
      }
      free(name);
      return false;
   }
   out->memory = static_cast<uint8_t *>(memory);
   out->size = size;
   out->section = section;
   out->name = name;
   return true;
}

void
DisplaySurface_Release(SurfaceRef *surface)
{
   DISPLAY_VERIFY(surface != nullptr);
   if (surface->memory != nullptr) {
      DISPLAY_VERIFY(surface->section != nullptr);
      (void)PlatFileMapping_UnmapView(surface->memory);
      (void)PlatFileMapping_Close(surface->section);
   }
   free(surface->name);
   surface->name = nullptr;
   surface->section = nullptr;
   surface->memory = nullptr;
   surface->size = 0;
}
