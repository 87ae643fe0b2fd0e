/*
 * policyLegacyDisk.cpp --
 *
 *    The disk test of configurations in the older form: which device
 *    names of a dictionary are present disks.
 */
#include "policy/policy.h"

#include <cstdlib>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"

bool
Policy_IsLegacyDisk(Dictionary *dict, const char *name)
{
   static const char *const kDiskTypes[] = {"disk", "rawDisk", "plainDisk", "ata-hardDisk",
                                            "scsi-hardDisk"};
   if (dict == nullptr || name == nullptr || !Dictionary_GetBoolF(dict, false, "%s.present", name)) {
      return false;
   }
   char *type = Dictionary_GetStringFmt(dict, nullptr, "%s.deviceType", name);
   bool disk = type == nullptr;
   for (const char *known : kDiskTypes) {
      if (!disk && strcasecmp(type, known) == 0) {
         disk = true;
      }
   }
   free(type);
   return disk;
}
