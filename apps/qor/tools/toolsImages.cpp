/*
 * toolsImages.cpp --
 *
 *    The tools images of the installation: the components a manifest lists
 *    with the number of version components compared for each, and the
 *    reader that extracts one file of an image (ISO 9660, with or without
 *    Joliet names) by name. Which image serves which guest OS family is
 *    qor/guestos/toolsImageName.cpp.
 */
#include "qor/tools/toolsVersion.h"

#include "log/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Component {
   const char *name;
   int count;
};

/* The components a manifest lists and how many version components count. */
const Component kComponents[] = {
   {"toolbox", 3},    {"service", 3},   {"upgrader", 3},  {"display", 4},
   {"svga", 4},       {"mouse", 4},     {"keyboard", 3},  {"net", 4},
   {"netfast", 4},    {"scsi", 4},      {"sas", 4},       {"memctl", 3},
   {"sync", 3},       {"hgfs", 3},      {"filesharer", 3}, {"print", 2},
   {"audio", 4},      {"vss", 3},       {"timesync", 3},  {"clipboard", 2},
   {"dnd", 2},        {"unity", 3},     {"sso", 3},       {"perfmon", 2},
   {"guestlib", 3},   {"vmci", 4},      {"sockets", 4},
};
static_assert(sizeof kComponents / sizeof kComponents[0] == 27);

/* The entry's name without a leading "./" or "/", for the comparison. */
const char *
EntryName(const char *path)
{
   while (path[0] == '.' && path[1] == '/') {
      path += 2;
   }
   while (path[0] == '/') {
      path++;
   }
   return path;
}

bool
CopyData(struct archive *a, int fd)
{
   const void *block;
   size_t size;
   la_int64_t offset;
   la_int64_t written = 0;
   int rc;
   while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      /* Sparse stretches (never in these images) are written as zeros. */
      static const char zeros[4096] = {};
      while (written < offset) {
         size_t n = (size_t)(offset - written) < sizeof zeros ? (size_t)(offset - written)
                                                              : sizeof zeros;
         if (write(fd, zeros, n) != (ssize_t)n) {
            return false;
         }
         written += (la_int64_t)n;
      }
      const char *p = static_cast<const char *>(block);
      size_t left = size;
      while (left > 0) {
         ssize_t n = write(fd, p, left);
         if (n <= 0) {
            return false;
         }
         p += n;
         left -= (size_t)n;
      }
      written += (la_int64_t)size;
   }
   return rc == ARCHIVE_EOF;
}

}  // namespace

int
ToolsImage_ComponentCount(const char *component)
{
   for (const Component &c : kComponents) {
      if (strcasecmp(c.name, component) == 0) {
         return c.count;
      }
   }
   return 3;
}

bool
ToolsImage_ExtractFile(const char *image, int kind, const char *name, const char *dest)
{
   if (kind != TOOLS_IMAGE_KIND_2 && kind != TOOLS_IMAGE_KIND_4) {
      Log_Message("TOOLS: image kind %d is not known.\n", kind);
      return false;
   }
   struct archive *a = archive_read_new();
   if (a == nullptr) {
      return false;
   }
   archive_read_support_format_iso9660(a);
   bool found = false;
   bool ok = false;
   if (archive_read_open_filename(a, image, 65536) != ARCHIVE_OK) {
      Log_Message("TOOLS: cannot open the image %s: %s\n", image, archive_error_string(a));
   } else {
      struct archive_entry *entry;
      while (!found && archive_read_next_header(a, &entry) == ARCHIVE_OK) {
         const char *path = archive_entry_pathname(entry);
         if (path == nullptr || archive_entry_filetype(entry) != AE_IFREG ||
             strcasecmp(EntryName(path), name) != 0) {
            continue;
         }
         found = true;
         int fd = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         if (fd < 0) {
            Log_Message("TOOLS: cannot create %s.\n", dest);
            break;
         }
         ok = CopyData(a, fd);
         ok = close(fd) == 0 && ok;
         if (!ok) {
            Log_Message("TOOLS: cannot extract %s from %s: %s\n", name, image,
                        archive_error_string(a) ? archive_error_string(a) : "write failed");
            unlink(dest);
         }
      }
      if (!found) {
         Log_Message("TOOLS: the image %s holds no %s.\n", image, name);
      }
   }
   archive_read_free(a);
   return ok;
}
