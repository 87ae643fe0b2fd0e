/*
 * toolsImageName.cpp --
 *
 *    Which tools image of the installation serves which guest OS family,
 *    and the kind of each image (toolsImageName.h).
 */
#include "qor/guestos/toolsImageName.h"

#include <cstring>

namespace {

/* Guest OS families, each with its image. */
enum Family { FAMILY_NONE, FAMILY_WIN_OLD, FAMILY_WINDOWS, FAMILY_LINUX, FAMILY_SOLARIS,
              FAMILY_FREEBSD, FAMILY_NETWARE, FAMILY_DARWIN };

const char *const kImages[] = {
   nullptr,
   "pqtools-winPre2k.iso",
   "pqtools-windows.iso",
   "pqtools-linux.iso",
   "pqtools-solaris.iso",
   "pqtools-freebsd.iso",
   "pqtools-netware.iso",
   "pqtools-darwin.iso",
};

/* The images of kind 2 (the Windows ones), told by their leading characters. */
const char kKind2First[] = "pqtools-wind";    /* 12 characters */
const char kKind2Second[] = "pqtools-winPr";  /* 13 characters */

/* The family of each guest OS number of the configuration's "guestOS" table. */
Family
FamilyOf(int number)
{
   if (number >= 3 && number <= 6) {
      return FAMILY_WIN_OLD;
   }
   if ((number >= 7 && number <= 20) || (number >= 31 && number <= 36)) {
      return FAMILY_WINDOWS;
   }
   switch (number) {
   case 22: case 23: return FAMILY_NETWARE;
   case 24: case 25: return FAMILY_SOLARIS;
   case 26: case 27: return FAMILY_FREEBSD;
   case 28: case 29: case 30: case 37: return FAMILY_LINUX;
   case 39: case 40: return FAMILY_DARWIN;
   default: return FAMILY_NONE;
   }
}

}  // namespace

const char *
ToolsImage_NameForGuest(int guestNumber, int *kind)
{
   const char *name = kImages[FamilyOf(guestNumber)];
   if (name != nullptr && kind != nullptr) {
      *kind = strncmp(name, kKind2First, 12) == 0 || strncmp(name, kKind2Second, 13) == 0
                 ? TOOLS_IMAGE_KIND_2
                 : TOOLS_IMAGE_KIND_4;
   }
   return name;
}
