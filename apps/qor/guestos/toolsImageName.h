/*
 * toolsImageName.h --
 *
 *    The tools image (a file of the installation) that serves a guest OS
 *    number of the configuration's "guestOS" table: one image per guest OS
 *    family, and the kind of each image, which tells its reader how to
 *    open it.
 */
#pragma once

/* Image kinds the reader opens. */
enum { TOOLS_IMAGE_KIND_2 = 2, TOOLS_IMAGE_KIND_4 = 4 };

/* The image file name of a guest OS number, NULL for none; its kind. */
const char *ToolsImage_NameForGuest(int guestNumber, int *kind);
