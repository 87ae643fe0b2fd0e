/*
 * clusterExtent.cpp --
 *
 *    Extents of the disks that live on the cluster file system: its two
 *    flat extent types are served by the flat back end; a raw device
 *    mapping (a small file on the volume that names a device, see
 *    platform/platClusterFs.h) is a flat extent over that device whose
 *    name, as the disk reports and describes it, is the mapping file.
 *    Deleting or moving the disk's files therefore touches the mapping
 *    only, never the device.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/flatExtent.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platClusterFs.h"
#include "platform/platError.h"

namespace {

/* Built on first use: the flat table it copies is made by another unit's initialiser. */
const DiskExtentOps *
MappingOps(void)
{
   static const DiskExtentOps ops = [] {
      DiskExtentOps o = FlatExtent_Ops;
      o.Open = ClusterMapping_Open;
      return o;
   }();
   return &ops;
}

int
ErrnoOf(uint32_t windowsError)
{
   switch (windowsError) {
   case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return ENOENT;
   case ERROR_ACCESS_DENIED: return EACCES;
   default: return EIO;
   }
}

}  // namespace

DiskLibError
ClusterMapping_Open(uint32_t openFlags, uint32_t access, const char *spec, const char *directory,
                    size_t extraBytes, uint64_t extentStart, uint64_t size, DiskLibKey *key,
                    DiskExtent **extent)
{
   *extent = nullptr;
   std::string text = spec != nullptr ? spec : "";
   size_t first = text.find('"');
   size_t last = text.rfind('"');
   if (first == std::string::npos || last == first) {
      Log_Message("DISKLIB-CLUSTER: \"%s\": parse: no quoted mapping name\n", text.c_str());
      return DISKLIBERR_INVALID_VALUE;
   }
   /* A host path: the mapping is read here, not through the file layer. */
   std::string mapping = DiskLibExtentFilePath(text.substr(first + 1, last - first - 1),
                                               directory);
   size_t dirLength = directory != nullptr ? strlen(directory) : 0;
   if (dirLength != 0 && mapping.size() > dirLength && mapping[dirLength] == '\\' &&
       mapping.compare(0, dirLength, directory) == 0) {
      mapping[dirLength] = '/';
   }
   char *device = nullptr;
   uint32_t mode = 0;
   if (!PlatClusterFs_ReadMapping(mapping.c_str(), &device, &mode)) {
      uint32_t error = PlatError_GetLast();
      Log_Message("DISKLIB-CLUSTER: \"%s\" is no readable device mapping (%u)\n",
                  mapping.c_str(), error);
      return error == ERROR_INVALID_DATA
                ? (DiskLibError)DISKLIBERR_INVALID_VALUE
                : DiskLib_MakeErrorFromSystem((uint32_t)ErrnoOf(error));
   }
   /* The device is read from its start; a mapping covers the whole of it. */
   std::string deviceSpec = std::string("\"") + device + "\" 0";
   free(device);
   DiskLibError err = FlatExtent_Open(openFlags, access, deviceSpec.c_str(), "", extraBytes,
                                      extentStart, size, key, extent);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   FlatExtent *flat = reinterpret_cast<FlatExtent *>(*extent);
   reinterpret_cast<DiskObject *>(flat)->ops = MappingOps();
   free(flat->path);
   flat->path = MEM_STRDUP_OR_DIE(mapping.c_str());
   free(flat->directory);
   flat->directory = MEM_STRDUP_OR_DIE(directory != nullptr ? directory : "");
   return DISKLIBERR_SUCCESS;
}

void
ClusterExtent_Install(void)
{
   DiskLib_SetDiskTypeDesc(DISKDESC_EXTENT_CLUSTER_FLAT, &FlatExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKDESC_EXTENT_CLUSTER_RAW, &FlatExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKDESC_EXTENT_CLUSTER_DEVICE, MappingOps());
}
