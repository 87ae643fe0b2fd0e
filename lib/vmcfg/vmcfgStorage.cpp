/*
 * vmcfgStorage.cpp --
 *
 *    The storage device sections: SCSI controllers, IDE and SCSI disks,
 *    CD-ROMs and passthrough devices, floppy drives. Disks and CD-ROMs
 *    are numbered across the machine, IDE first, so the IDE and SCSI
 *    read steps share the counters of the read arguments.
 */
#include "vmcfg/vmcfgInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "disklib/diskLibFloppy.h"
#include "log/log.h"
#include "misc/panic.h"

#define ROWS(r) r, sizeof r / sizeof r[0]

namespace {

bool
IsOneOf(const std::string &text, std::initializer_list<const char *> list)
{
   for (const char *t : list) {
      if (strcasecmp(text.c_str(), t) == 0) {
         return true;
      }
   }
   return false;
}

}  // namespace

/* The kinds of disk and CD-ROM the device type keys name. */
static const char kCdromImage[] = "cdrom-image";
static const char kIdeCdromFirst[] = "atapi-cdrom";
static const char kScsiCdromFirst[] = "scsi-cdrom";
static const char kCdromRaw[] = "cdrom-raw";   /* the second host-device kind of both buses */
static const char kScsiPassthru[] = "scsi-passthru";
static const char kRdm[] = "scsi-passthru-rdm";
static const char kRdmNoPassthru[] = "scsi-nonpassthru-rdm";

static const VmCfgChoiceMap kDiskModes[] = {
   {"persistent", "persistent"},
   {"undoable", "undoable"},
   {"nonpersistent", "nonpersistent"},
   {"append", "append"},
   {"independent-persistent", "independent-persistent"},
   {"independent-nonpersistent", "independent-nonpersistent"},
   {nullptr, "persistent"},
   {nullptr, nullptr},
};

static const VmCfgRow kDiskRows[] = {
   {VMCFG_ROW_STRING, "%s.baseUrl", "baseUrl", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.redoCacheFile", "rcFileName", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.writeCacheFile", "wcFileName", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.baseCacheFile", "bcFileName", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.baseCacheUrl", "bcUrl", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "%s.writeThrough", "writethru", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kDiskModeRow[] = {
   {VMCFG_ROW_CHOICE, "%s.mode", "mode", "persistent", 0, kDiskModes, 0},
};
static const VmCfgRow kDiskTailRow[] = {
   {VMCFG_ROW_BOOL, "%s.ctkEnabled", "ctkEnabled", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kCdromTailRow[] = {
   {VMCFG_ROW_BOOL, "%s.exclusive", "hostif/device/exclusive", nullptr, 0, nullptr, 0},
};

namespace {
/* What differs between the IDE and the SCSI devices. */
struct Bus {
   const char *className;
   const char *cdromFirstKind;
   bool scsi;
};
const Bus kIde = {"ideDev", kIdeCdromFirst, false};
const Bus kScsi = {"scsiDev", kScsiCdromFirst, true};
}  // namespace

static bool
IsDiskType(const Bus &bus, const std::string &type)
{
   return bus.scsi ? IsOneOf(type, {"disk", "scsi-hardDisk", "rawDisk", "plainDisk", kRdm,
                                    kRdmNoPassthru})
                   : IsOneOf(type, {"disk", "ata-hardDisk", "rawDisk", "plainDisk"});
}

/* One IDE or SCSI device whose presence key is true. */
static VmdbError
ReadDrive(VmCfgReadArgs *a, const Bus &bus, int ctlr, int unit)
{
   const VmCfgDictOps *ops = a->ops;
   std::string stem = (bus.scsi ? "scsi" : "ide") + std::to_string(ctlr) + ":" +
                      std::to_string(unit);
   const char *s = stem.c_str();
   std::string type = VmCfgKeyText(ops, stem + ".deviceType", "disk");
   bool hasFile;
   std::string fileName = VmCfgKeyText(ops, stem + ".fileName", nullptr, &hasFile);
   bool disk = IsDiskType(bus, type);
   bool passthru = bus.scsi && !disk && strcasecmp(type.c_str(), kScsiPassthru) == 0;

   VmCfgDeviceInfo info = {s, bus.className, 0, "", !disk};
   if (disk) {
      a->disks++;
      info.ix = 20000 + a->disks;
      info.name = "Hard Disk " + std::to_string(a->disks);
   } else if (passthru) {
      a->passthrus++;
      info.ix = 100000 + a->passthrus;
      info.name = "Generic SCSI Device " + std::to_string(a->passthrus);
   } else {
      a->cdroms++;
      info.ix = 30000 + a->cdroms;
      info.name = "CD-ROM " + std::to_string(a->cdroms);
   }
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, info, &element);
   std::string base = element + "class/" + bus.className + "/";
   if (err >= 0) {
      err = VmCfg_SetTreeInt(a->ctx, (base + "ctlrIx").c_str(), ctlr);
   }
   if (err >= 0) {
      err = VmCfg_SetTreeInt(a->ctx, (base + "ix").c_str(), unit);
   }
   const char *subclass = disk ? "disk" : passthru ? "passthru" : "cdrom";
   if (err >= 0) {
      err = VmCfg_SetTreeString(a->ctx, (base + "subclass").c_str(), subclass);
   }
   std::string sub = base + "subclass/" + subclass + "/";
   if (err >= 0 && disk) {
      err = VmCfg_SetTreeString(a->ctx, (sub + "file").c_str(), fileName.c_str());
      if (err >= 0) {
         err = VmCfgRowsToTree(a, sub, s, ROWS(kDiskRows));
      }
      bool raw = IsOneOf(type, {"rawDisk", kRdm, kRdmNoPassthru});
      if (err >= 0) {
         err = VmCfg_SetTreeString(a->ctx, (sub + "hostif").c_str(), raw ? "device" : "file");
      }
      if (err >= 0 && raw && bus.scsi) {
         err = VmCfg_SetTreeString(a->ctx, (sub + "hostif/device/type").c_str(),
                                   strcasecmp(type.c_str(), "rawDisk") == 0 ? "rawDisk"
                                   : strcasecmp(type.c_str(), kRdm) == 0    ? kRdm
                                                                            : kRdmNoPassthru);
      } else if (err >= 0 && !raw) {
         err = VmCfg_SetTreeBool(a->ctx, (sub + "hostif/file/flat").c_str(),
                                 strcasecmp(type.c_str(), "plainDisk") == 0);
      }
      if (err >= 0) {
         err = VmCfgRowsToTree(a, sub, s, ROWS(kDiskModeRow));
      }
      if (err >= 0) {
         err = VmCfgRowsToTree(a, sub, s, ROWS(kDiskTailRow));
      }
   } else if (err >= 0 && passthru) {
      err = VmCfg_SetTreeString(a->ctx, (sub + "hostdev").c_str(), fileName.c_str());
   } else if (err >= 0) {
      if (strcasecmp(type.c_str(), kCdromImage) == 0) {
         err = VmCfg_SetTreeString(a->ctx, (sub + "hostif").c_str(), "image");
         if (err >= 0) {
            err = VmCfg_SetTreeString(a->ctx, (sub + "hostif/image/filePath").c_str(),
                                      fileName.c_str());
         }
      } else {
         bool autodetect = VmCfgKeyTrue(ops, stem + ".autodetect", false);
         bool client = VmCfgKeyTrue(ops, stem + ".clientDevice", false);
         if (!client && (!hasFile || strcasecmp(fileName.c_str(), "auto detect") == 0)) {
            autodetect = true;
         }
         err = VmCfg_SetTreeString(a->ctx, (sub + "hostif").c_str(), "device");
         if (err >= 0) {
            err = VmCfg_SetTreeBool(a->ctx, (sub + "hostif/device/clientDevice").c_str(), client);
         }
         if (err >= 0) {
            err = VmCfg_SetTreeBool(a->ctx, (sub + "hostif/device/autodetect").c_str(),
                                    autodetect);
         }
         if (err >= 0) {
            err = VmCfg_SetTreeString(a->ctx, (sub + "hostif/device/hostdev").c_str(),
                                      fileName.c_str());
         }
         if (err >= 0) {
            err = VmCfg_SetTreeBool(a->ctx, (sub + "hostif/device/raw").c_str(),
                                    strcasecmp(type.c_str(), kCdromRaw) == 0);
         }
         if (err >= 0) {
            err = VmCfgRowsToTree(a, sub, s, ROWS(kCdromTailRow));
         }
      }
   }
   return err;
}

/* The device type key's value for a disk element; -19 for a host connection this code does not write. */
static VmdbError
DiskTypeOf(const VmCfgWriteArgs *a, const Bus &bus, const std::string &sub, std::string *type)
{
   std::string hostif;
   VmdbError err = VmCfgReadNode(a->ctx, sub + "hostif", &hostif);
   if (err < 0) {
      return err;
   }
   if (hostif == "device") {
      if (!bus.scsi) {
         *type = "rawDisk";
         return VMDB_S_OK;
      }
      return VmCfgReadNode(a->ctx, sub + "hostif/device/type", type);
   }
   if (hostif == "file") {
      bool flat = false;
      err = Vmdb_GetBool(a->ctx, (sub + "hostif/file/flat").c_str(), &flat);
      *type = VmCfg_IsConfigVersion8(a->configVersion) ? "disk"
              : flat                                   ? "plainDisk"
              : bus.scsi                               ? "scsi-hardDisk"
                                                       : "ata-hardDisk";
      return err;
   }
   if (hostif.empty()) {
      return VMDB_S_FALSE;   /* no host connection yet: the type key stays as it is */
   }
   Log_Message("VmCfg: disk %s has host connection \"%s\", which cannot be saved\n", sub.c_str(),
               hostif.c_str());
   return VMDB_E_ONE_OF;
}

static VmdbError
WriteDisk(const VmCfgWriteArgs *a, const Bus &bus, const char *s, const std::string &sub)
{
   std::string type;
   VmdbError err = VmCfg_NodeToKeyString(a->ctx, (sub + "file").c_str(), a->ops,
                                         VmCfgKey("%s.fileName", s).c_str(), nullptr, a->changed);
   if (err >= 0) {
      err = VmCfgRowsToDict(a, sub, s, ROWS(kDiskRows));
   }
   bool hasType = false;
   if (err >= 0) {
      err = DiskTypeOf(a, bus, sub, &type);
      hasType = err == VMDB_S_OK;
   }
   if (err >= 0) {
      err = VmCfgRowsToDict(a, sub, s, ROWS(kDiskModeRow));
   }
   if (err >= 0 && bus.scsi && type == kRdmNoPassthru) {
      err = VmCfg_SetDictString(a->ops, VmCfgKey("%s.mode", s).c_str(), "persistent",
                                "persistent", a->changed);
   }
   if (err >= 0 && hasType) {
      err = VmCfg_SetDictString(a->ops, VmCfgKey("%s.deviceType", s).c_str(), "disk",
                                type.c_str(), a->changed);
   }
   return err < 0 ? err : VmCfgRowsToDict(a, sub, s, ROWS(kDiskTailRow));
}

static VmdbError
WriteCdrom(const VmCfgWriteArgs *a, const Bus &bus, const char *s, const std::string &sub)
{
   const VmCfgDictOps *ops = a->ops;
   std::string hostif;
   std::string fileKey = VmCfgKey("%s.fileName", s);
   std::string typeKey = VmCfgKey("%s.deviceType", s);
   std::string clientKey = VmCfgKey("%s.clientDevice", s);
   VmdbError err = VmCfgReadNode(a->ctx, sub + "hostif", &hostif);
   if (err < 0) {
      return err;
   }
   if (hostif == "image") {
      err = VmCfg_SetDictString(ops, typeKey.c_str(), "disk", kCdromImage, a->changed);
      if (err >= 0) {
         err = VmCfg_NodeToKeyString(a->ctx, (sub + "hostif/image/filePath").c_str(), ops,
                                     fileKey.c_str(), nullptr, a->changed);
      }
      return err < 0 ? err : VmCfg_SetDictBool(ops, clientKey.c_str(), false, false, a->changed);
   }
   if (hostif.empty()) {
      return VMDB_S_OK;   /* no host connection yet: nothing to write for it */
   }
   if (hostif != "device") {
      Log_Message("VmCfg: CD-ROM %s has host connection \"%s\", which cannot be saved\n", s,
                  hostif.c_str());
      return VMDB_E_ONE_OF;
   }
   bool raw = false, autodetect = false;
   err = Vmdb_GetBool(a->ctx, (sub + "hostif/device/raw").c_str(), &raw);
   if (err >= 0) {
      err = Vmdb_GetBool(a->ctx, (sub + "hostif/device/autodetect").c_str(), &autodetect);
   }
   if (err >= 0) {
      err = VmCfg_SetDictString(ops, typeKey.c_str(), "disk", raw ? kCdromRaw : bus.cdromFirstKind,
                                a->changed);
   }
   if (err >= 0) {
      err = VmCfgRowsToDict(a, sub, s, ROWS(kCdromTailRow));
   }
   if (err >= 0) {
      err = VmCfg_NodeToKeyBool(a->ctx, (sub + "hostif/device/clientDevice").c_str(), ops,
                                clientKey.c_str(), false, a->changed);
   }
   if (err >= 0 && !autodetect) {
      err = VmCfg_NodeToKeyString(a->ctx, (sub + "hostif/device/hostdev").c_str(), ops,
                                  fileKey.c_str(), nullptr, a->changed);
   } else if (err >= 0 && ops->isUnset(ops->dictionary, fileKey.c_str())) {
      err = VmCfg_SetDictString(ops, fileKey.c_str(), nullptr, "auto detect", a->changed);
   }
   if (err >= 0) {
      err = VmCfg_NodeToKeyBool(a->ctx, (sub + "hostif/device/autodetect").c_str(), ops,
                                VmCfgKey("%s.autodetect", s).c_str(), false, a->changed);
   }
   return err;
}

/* One IDE or SCSI device; *present tells whether it is present. */
static VmdbError
WriteDrive(const VmCfgWriteArgs *a, const Bus &bus, int32_t ctlr, int32_t unit, bool *present)
{
   std::string stem = (bus.scsi ? "scsi" : "ide") + std::to_string(ctlr) + ":" +
                      std::to_string(unit);
   const char *s = stem.c_str();
   std::string element;
   VmdbError err = VmCfgFindDevice(a, bus.className, &ctlr, &unit, (stem + ".present").c_str(),
                                   false, &element, present);
   if (err < 0 || !*present) {
      return err;
   }
   std::string base = element + "class/" + bus.className + "/";
   std::string subclass;
   err = VmCfgReadNode(a->ctx, base + "subclass", &subclass);
   if (err < 0) {
      return err;
   }
   std::string sub = base + "subclass/" + subclass + "/";
   if (subclass == "disk") {
      err = WriteDisk(a, bus, s, sub);
   } else if (subclass == "passthru" && bus.scsi) {
      err = VmCfg_SetDictString(a->ops, VmCfgKey("%s.deviceType", s).c_str(), "disk",
                                kScsiPassthru, a->changed);
      if (err >= 0) {
         err = VmCfg_NodeToKeyString(a->ctx, (sub + "hostdev").c_str(), a->ops,
                                     VmCfgKey("%s.fileName", s).c_str(), nullptr, a->changed);
      }
   } else if (subclass == "cdrom") {
      err = WriteCdrom(a, bus, s, sub);
   }
   return err < 0 ? err : VmCfgWriteMedia(a, element, s, subclass != "disk");
}

/*
 *----------------------------------------------------------------------
 * The steps
 *----------------------------------------------------------------------
 */

static const char *const kSharingKinds[] = {"physical", "none", "virtual"};

VmdbError
VmCfgReadScsiControllers(VmCfgReadArgs *a)
{
   int created = 0;
   for (int n = 0; n < 4; n++) {
      std::string stem = "scsi" + std::to_string(n);
      if (!VmCfgKeyTrue(a->ops, stem + ".present", false)) {
         continue;
      }
      std::string kind = VmCfgKeyText(a->ops, stem + ".virtualDev", "buslogic");
      bool hasSharing;
      std::string sharing = VmCfgKeyText(a->ops, stem + ".sharedBus", nullptr, &hasSharing);
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {stem.c_str(), "scsiCtlr", 150000 + created, "SCSI Controller " + std::to_string(n),
             false},
         &element);
      std::string base = element + "class/scsiCtlr/";
      if (err >= 0) {
         err = VmCfg_SetTreeString(a->ctx, (base + "virtualDev").c_str(), kind.c_str());
      }
      if (err >= 0 && hasSharing) {
         err = VmCfg_SetTreeString(a->ctx, (base + "sharedBus").c_str(), sharing.c_str());
      }
      if (err >= 0) {
         err = VmCfg_SetTreeInt(a->ctx, (base + "ix").c_str(), n);
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWriteScsiControllers(const VmCfgWriteArgs *a)
{
   for (int32_t n = 0; n < 4; n++) {
      std::string stem = "scsi" + std::to_string(n);
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, "scsiCtlr", nullptr, &n, (stem + ".present").c_str(),
                                      false, &element, &present);
      if (err < 0) {
         return err;
      }
      if (!present) {
         continue;
      }
      std::string base = element + "class/scsiCtlr/";
      std::string sharing, kind;
      bool hasKind = false;
      err = VmCfgWriteMedia(a, element, stem.c_str(), false);
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "sharedBus", &sharing);
      }
      bool knownSharing = false;
      for (const char *k : kSharingKinds) {
         knownSharing = knownSharing || sharing == k;
      }
      if (err >= 0 && knownSharing) {
         err = VmCfg_SetDictString(a->ops, (stem + ".sharedBus").c_str(), nullptr,
                                   sharing.c_str(), a->changed);
      }
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "virtualDev", &kind, &hasKind);
      }
      if (err >= 0 && hasKind) {
         err = VmCfg_SetDictString(a->ops, (stem + ".virtualDev").c_str(), "buslogic",
                                   kind.c_str(), a->changed);
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgReadIdeDevices(VmCfgReadArgs *a)
{
   for (int ch = 0; ch < 2; ch++) {
      for (int unit = 0; unit < 2; unit++) {
         std::string key = "ide" + std::to_string(ch) + ":" + std::to_string(unit) + ".present";
         if (VmCfgKeyTrue(a->ops, key, false)) {
            VmdbError err = ReadDrive(a, kIde, ch, unit);
            if (err < 0) {
               return err;
            }
         }
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWriteIdeDevices(const VmCfgWriteArgs *a)
{
   for (int32_t ch = 0; ch < 2; ch++) {
      for (int32_t unit = 0; unit < 2; unit++) {
         bool present;
         VmdbError err = WriteDrive(a, kIde, ch, unit, &present);
         if (err < 0) {
            return err;
         }
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgReadScsiDevices(VmCfgReadArgs *a)
{
   for (int ctlr = 0; ctlr < 4; ctlr++) {
      if (!VmCfgKeyTrue(a->ops, "scsi" + std::to_string(ctlr) + ".present", false)) {
         continue;
      }
      for (int target = 0; target < 16; target++) {
         std::string key = "scsi" + std::to_string(ctlr) + ":" + std::to_string(target) +
                           ".present";
         if (VmCfgKeyTrue(a->ops, key, false)) {
            VmdbError err = ReadDrive(a, kScsi, ctlr, target);
            if (err < 0) {
               return err;
            }
         }
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWriteScsiDevices(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   for (int32_t ctlr = 0; ctlr < 4; ctlr++) {
      bool any = false;
      for (int32_t target = 0; target < 16; target++) {
         bool present;
         VmdbError err = WriteDrive(a, kScsi, ctlr, target, &present);
         if (err < 0) {
            return err;
         }
         any = any || present;
      }
      std::string stem = "scsi" + std::to_string(ctlr);
      std::string element;
      bool ctlrPresent = false;
      VmdbError err = VmCfgFindDevice(a, "scsiCtlr", nullptr, &ctlr, nullptr, false, &element,
                                      &ctlrPresent);
      if (err < 0) {
         return err;
      }
      bool want = ctlrPresent || any;
      std::string presenceKey = stem + ".present";
      bool was = ops->getBool(ops->dictionary, false, presenceKey.c_str());
      VmCfg_SetDictBool(ops, presenceKey.c_str(), false, want, a->changed);
      if (want && !was) {
         /* A controller that only its devices bring gets the machine's kind. */
         VmCfgText kind(ops->getString(ops->dictionary, "buslogic", "scsi.virtualDev"));
         VmCfg_SetDictString(ops, (stem + ".virtualDev").c_str(), "buslogic", kind.c_str(),
                             a->changed);
      }
   }
   return VMDB_S_OK;
}

static const VmCfgRow kFloppyDeviceRows[] = {
   {VMCFG_ROW_BOOL, "%s.autodetect", "hostif/device/autodetect", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "%s.clientDevice", "hostif/device/clientDevice", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kFloppyImageRows[] = {
   {VMCFG_ROW_BOOL, "%s.readonly", "hostif/image/readonly", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadFloppies(VmCfgReadArgs *a)
{
   int created = 0;
   for (int n = 0; n < 2; n++) {
      std::string stem = "floppy" + std::to_string(n);
      const char *s = stem.c_str();
      if (!VmCfgKeyTrue(a->ops, stem + ".present", n == 0)) {
         continue;
      }
      std::string type = VmCfgKeyText(a->ops, stem + ".fileType", "device");
      std::string name = VmCfgKeyText(a->ops, stem + ".fileName", DiskLib_FloppyDefaultName(n));
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {s, "floppy", 40000 + created, "Floppy " + std::to_string(created), true}, &element);
      std::string base = element + "class/floppy/";
      if (err >= 0) {
         err = VmCfg_SetTreeInt(a->ctx, (base + "ix").c_str(), n);
      }
      if (err >= 0 && type == "device") {
         err = VmCfg_SetTreeString(a->ctx, (base + "hostif").c_str(), "device");
         if (err >= 0) {
            err = VmCfg_SetTreeString(a->ctx, (base + "hostif/device/hostdev").c_str(),
                                      name.c_str());
         }
         if (err >= 0) {
            err = VmCfgRowsToTree(a, base, s, ROWS(kFloppyDeviceRows));
         }
      } else if (err >= 0 && type == "file") {
         err = VmCfg_SetTreeString(a->ctx, (base + "hostif").c_str(), "image");
         if (err >= 0) {
            err = VmCfg_SetTreeString(a->ctx, (base + "hostif/image/filePath").c_str(),
                                      name.c_str());
         }
         if (err >= 0) {
            err = VmCfgRowsToTree(a, base, s, ROWS(kFloppyImageRows));
         }
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWriteFloppies(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   for (int32_t n = 0; n < 2; n++) {
      std::string stem = "floppy" + std::to_string(n);
      const char *s = stem.c_str();
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, "floppy", nullptr, &n, (stem + ".present").c_str(),
                                      n == 0, &element, &present);
      if (err < 0) {
         return err;
      }
      if (!present) {
         continue;
      }
      std::string base = element + "class/floppy/";
      std::string hostif;
      err = VmCfgWriteMedia(a, element, s, true);
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "hostif", &hostif);
      }
      std::string typeKey = stem + ".fileType";
      std::string nameKey = stem + ".fileName";
      if (err >= 0 && hostif == "image") {
         err = VmCfg_SetDictString(ops, typeKey.c_str(), "device", "file", a->changed);
         if (err >= 0) {
            err = VmCfg_NodeToKeyString(a->ctx, (base + "hostif/image/filePath").c_str(), ops,
                                        nameKey.c_str(), nullptr, a->changed);
         }
         if (err >= 0 && ops->getBool(ops->dictionary, false, (stem + ".clientDevice").c_str())) {
            ops->setBool(ops->dictionary, false, (stem + ".clientDevice").c_str());
         }
         if (err >= 0) {
            err = VmCfgRowsToDict(a, base, s, ROWS(kFloppyImageRows));
         }
      } else if (err >= 0) {
         err = VmCfg_SetDictString(ops, typeKey.c_str(), "device", "device", a->changed);
         if (err >= 0) {
            err = VmCfg_NodeToKeyString(a->ctx, (base + "hostif/device/hostdev").c_str(), ops,
                                        nameKey.c_str(), DiskLib_FloppyDefaultName(n),
                                        a->changed);
         }
         if (err >= 0) {
            err = VmCfgRowsToDict(a, base, s, ROWS(kFloppyDeviceRows));
         }
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}
