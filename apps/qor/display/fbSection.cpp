/*
 * fbSection.cpp --
 *
 *    The framebuffer's shared-memory section (see displayLayer.h): a named
 *    page-file mapping of the framebuffer's size, mapped whole.
 */
#include "qor/display/displayLayer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "qor/display/displayLayerInt.h"

// Makes and unmakes a shared-memory section that can be found by its name. FbSection_Create either
// fills the section or leaves it zeroed, with the name and the mapping given back;
// FbSection_Destroy gives back the view, the handle and the name, and does no harm when called
// again.
bool
FbSection_Create(uint32_t size, FbSection *section)
{
   memset(section, 0, sizeof *section);
   uint32_t counter = DisplayLayer_NextSectionNumber();
   char *name = nullptr;
   if (asprintf(&name, "qorFb-%d-%u", (int)getpid(), counter) < 0) {
      Log_Warning("Display: no memory for the framebuffer section's name.\n");
      return false;
   }
   PlatFileMapping *handle =
      Win32U_CreateNamedMapping(-1, nullptr, PLAT_MAPPING_READWRITE, 0, size, name);
   // Read at once, before another call can replace it: creating a name that exists still returns a
   // handle, and only this error tells the two cases apart.
   uint32_t err = PlatError_GetLast();
   void *view = nullptr;
   if (handle != nullptr && err != ERROR_ALREADY_EXISTS) {
      view = PlatFileMapping_MapView(handle, PLAT_FILE_MAP_ALL_ACCESS, 0, 0);
      if (view == nullptr) {
         err = PlatError_GetLast();
      }
   } else if (handle != nullptr) {
      err = ERROR_ALREADY_EXISTS;
   }
   if (view == nullptr) {
      Log_Warning("Display: the framebuffer section \"%s\" of %u bytes could not be made: "
                  "%s (%u).\n", name, size, Err_CodeToText((Err_Number)err), err);
      free(name);
      if (handle != nullptr) {
         (void)PlatFileMapping_Close(handle);
      }
      // Set again after the clean-up, whose calls may have changed it.
      PlatError_SetLast(err);
      return false;
   }
   section->view = view;
   section->size = size;
   section->handle = handle;
   section->name = name;
   return true;
}

void
FbSection_Destroy(FbSection *section)
{
   if (section->view != nullptr) {
      (void)PlatFileMapping_UnmapView(section->view);
      (void)PlatFileMapping_Close(section->handle);
      free(section->name);
      section->view = nullptr;
      section->handle = nullptr;
      section->name = nullptr;
   }
   section->size = 0;
}
