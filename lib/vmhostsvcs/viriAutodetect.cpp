/*
 * viriAutodetect.cpp --
 *
 *    Before a managed machine is asked to power on, every removable
 *    device whose backing is a host device (or asks for one to be found)
 *    gets a concrete host device in "<VM path>qor/autodetect/#_<key>/hostdev",
 *    where the VM process takes it. Host devices come from the host's
 *    "dev/#" lists; one that a device of the machine uses is not given to
 *    another.
 *
 *    Three steps over one resolution record: the host's devices by kind,
 *    the machine's devices (named backings and default-device preferences
 *    take their host devices first), then the devices still without one,
 *    autodetected before unbacked, each the unused host device that comes
 *    last in the host's list (for sound only the host's first device).
 */
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "config/preference.h"
#include "log/log.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum AdKind { AD_CDROM, AD_FLOPPY, AD_SERIAL, AD_PARALLEL, AD_AUDIO, AD_KINDS, AD_NONE = -1 };

/* A device of the machine still waiting for a host device. */
struct AdDevice {
   std::string devClass;
   std::string key;
};

struct AdResolution {
   /* Per kind the host devices, first entry last in "dev/#"; a used entry is cleared. */
   std::vector<std::string> host[AD_KINDS];
   int counter[AD_AUDIO] = {0, 0, 0, 0};
   std::vector<AdDevice> autodetect;
   std::vector<AdDevice> unbacked;
};

const char *const kPreference[AD_AUDIO] = {"defaultDevice.cdrom%d", "defaultDevice.floppy%d",
                                          "defaultDevice.serial%d", "defaultDevice.parallel%d"};

AdKind
KindOf(const std::string &devClass, const std::string &subclass)
{
   if (devClass == "scsiDev" || devClass == "ideDev") {
      return subclass == "cdrom" ? AD_CDROM : AD_NONE;
   }
   if (devClass == "floppy") {
      return AD_FLOPPY;
   }
   if (devClass == "serial") {
      return AD_SERIAL;
   }
   if (devClass == "parallel") {
      return AD_PARALLEL;
   }
   return devClass == "audio" ? AD_AUDIO : AD_NONE;
}

/* Reads path into *value ("" when it has none); the status of the read. */
VmdbError
Read(VmdbCtx *ctx, const std::string &path, std::string *value)
{
   char *text = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &text);
   *value = err >= 0 && text != nullptr ? text : "";
   free(text);
   return err;
}

/* Marks the first unused host device of kind named path (any case) as used. */
void
MarkUsed(AdResolution *res, AdKind kind, const std::string &path)
{
   for (std::string &entry : res->host[kind]) {
      if (!entry.empty() && strcasecmp(entry.c_str(), path.c_str()) == 0) {
         entry.clear();
         return;
      }
   }
}

VmdbError
FillInAllHostDevices(VmdbCtx *ctx, const char *hostPath, AdResolution *res)
{
   for (const std::string &e : VIRIArrayElements(ctx, std::string(hostPath) + "dev/#")) {
      std::string devClass, name, path, subclass;
      VmdbError err = Read(ctx, e + "class", &devClass);
      if (err >= 0) {
         err = Read(ctx, e + "name", &name);
      }
      if (err >= 0) {
         err = Read(ctx, e + "path", &path);
      }
      if (err >= 0 && (devClass == "scsiDev" || devClass == "ideDev")) {
         err = Read(ctx, e + "class/" + devClass + "/subclass", &subclass);
      }
      if (err < 0) {
         Log_Message("VMHSVMFillInAllHostDevices: %s.\n", Vmdb_GetErrorText(err));
         return err;
      }
      AdKind kind = KindOf(devClass, subclass);
      if (kind != AD_NONE) {
         res->host[kind].insert(res->host[kind].begin(), path);
      }
   }
   return VMDB_S_OK;
}

/* The default-device preference of kind (a sound device's has no number), "" when unset. */
std::string
DefaultDevice(AdResolution *res, AdKind kind)
{
   char *value = kind == AD_AUDIO
                    ? Preference_GetStringDup("defaultDevice.sound", nullptr)
                    : Preference_GetStringDupFmt(nullptr, kPreference[kind], res->counter[kind]++);
   std::string s = value != nullptr ? value : "";
   free(value);
   return s;
}

} // namespace

VmdbError
VMHSVMGetDeviceBackingPath(const char *element, VmdbCtx *ctx, std::string *key,
                           std::string *devClass, std::string *backing, bool *found)
{
   *found = false;
   backing->clear();
   std::string e = element;
   bool present = false;
   VmdbError err = Vmdb_GetBool(ctx, (e + "present/").c_str(), &present);
   std::string subclass, hostif;
   if (err >= 0 && present) {
      err = Read(ctx, e + "class/", devClass);
   }
   if (err >= 0 && present) {
      const std::string &c = *devClass;
      if (c != "scsiDev" && c != "ideDev" && c != "floppy" && c != "serial" && c != "parallel" &&
          c != "audio") {
         return VMDB_S_OK;
      }
      err = Read(ctx, e + "key/", key);
      std::string at = e + "class/" + c + "/";
      if (err >= 0 && c == "audio") {
         std::string emulation;
         err = Read(ctx, at + "emulation", &emulation);
         if (err >= 0) {
            *backing = at + "emulation/" + emulation + "/";
            *found = true;
         }
      } else if (err >= 0 && (c == "scsiDev" || c == "ideDev")) {
         err = Read(ctx, at + "subclass/", &subclass);
         if (err >= 0 && subclass == "cdrom") {
            err = Read(ctx, at + "subclass/cdrom/hostif", &hostif);
            if (err >= 0) {
               if (strcasecmp(hostif.c_str(), "device") == 0) {
                  *backing = at + "subclass/cdrom/hostif/device/";
               }
               *found = true;
            }
         }
      } else if (err >= 0) {
         err = Read(ctx, at + "hostif", &hostif);
         if (err >= 0) {
            if (strcasecmp(hostif.c_str(), "device") == 0) {
               *backing = at + "hostif/device/";
            }
            *found = true;
         }
      }
   }
   if (err < 0) {
      Log_Message("VMHSVMGetDeviceBackingPath: %s.\n", Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
VMHSVMSetAutodetectBacking(const char *key, const char *vmPath, VmdbCtx *ctx, const char *hostDev)
{
   std::string path = std::string(vmPath) + "qor/autodetect/#_" + key + "/hostdev";
   VmdbError err = Vmdb_Set(ctx, path.c_str(), hostDev);
   if (err < 0) {
      Log_Message("VMHSVMSetAutodetectBacking: %s.\n", Vmdb_GetErrorText(err));
   }
   return err;
}

namespace {

/* Step 2 for one device with a host-device backing: its host device, written, or a wait. */
VmdbError
GetDeviceBacking(const std::string &backing, VmdbCtx *ctx, const char *vmPath,
                 const std::string &key, const std::string &devClass, AdResolution *res)
{
   AdKind kind = KindOf(devClass, "cdrom");
   bool autodetect = false;
   std::string hostDev;
   VmdbError err = Vmdb_GetBool(ctx, (backing + "autodetect/").c_str(), &autodetect);
   if (err >= 0 && autodetect) {
      hostDev = DefaultDevice(res, kind);
      if (hostDev.empty()) {
         res->autodetect.push_back({devClass, key});
      }
   } else if (err >= 0) {
      err = Read(ctx, backing + "hostdev", &hostDev);
   }
   if (err < 0) {
      Log_Message("VMHSVMGetDeviceBacking: %s.\n", Vmdb_GetErrorText(err));
      return err;
   }
   if (!hostDev.empty() || !autodetect) {
      VMHSVMSetAutodetectBacking(key.c_str(), vmPath, ctx, hostDev.c_str());
   }
   if (!hostDev.empty()) {
      MarkUsed(res, kind, hostDev);
   }
   return VMDB_S_OK;
}

VmdbError
RemoveUsedHostDevicesAndFindADDevices(VmdbCtx *ctx, const char *vmPath, AdResolution *res)
{
   std::string devices = std::string(vmPath) + "qor/cfgState/val/dev/#";
   for (const std::string &e : VIRIArrayElements(ctx, devices)) {
      std::string key, devClass, backing;
      bool found = false;
      VmdbError err = VMHSVMGetDeviceBackingPath(e.c_str(), ctx, &key, &devClass, &backing, &found);
      if (err >= 0 && !backing.empty()) {
         err = GetDeviceBacking(backing, ctx, vmPath, key, devClass, res);
      } else if (err >= 0 && found) {
         res->unbacked.push_back({devClass, key});
      }
      if (err < 0) {
         Log_Message("VMHSVMRemoveUsedHostDevicesAndFindADDevices: %s.\n", Vmdb_GetErrorText(err));
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
FillInAutodetectDevicesWithHostDevices(VmdbCtx *ctx, const char *vmPath, AdResolution *res)
{
   for (const std::vector<AdDevice> *list : {&res->autodetect, &res->unbacked}) {
      for (const AdDevice &d : *list) {
         AdKind kind = KindOf(d.devClass, "cdrom");
         std::string *pick = nullptr;
         if (kind == AD_AUDIO) {
            if (!res->host[kind].empty() && !res->host[kind].back().empty()) {
               pick = &res->host[kind].back();
            }
         } else {
            for (std::string &entry : res->host[kind]) {
               if (!entry.empty()) {
                  pick = &entry;
                  break;
               }
            }
         }
         if (pick == nullptr) {
            continue;
         }
         VmdbError err = VMHSVMSetAutodetectBacking(d.key.c_str(), vmPath, ctx, pick->c_str());
         if (err < 0) {
            Log_Message("VMHSVMFillInAutodetectDevicesWithHostDevices: %s.\n",
                        Vmdb_GetErrorText(err));
            return err;
         }
         pick->clear();
      }
   }
   return VMDB_S_OK;
}

} // namespace

VmdbError
VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostPath, const char *vmPath)
{
   AdResolution res;
   VmdbError err = FillInAllHostDevices(ctx, hostPath, &res);
   if (err >= 0) {
      err = RemoveUsedHostDevicesAndFindADDevices(ctx, vmPath, &res);
   }
   if (err < 0) {
      Log_Message("VMHSVMFindAutodetectAndHostDevices: %s.\n", Vmdb_GetErrorText(err));
   }
   if (err >= 0) {
      err = FillInAutodetectDevicesWithHostDevices(ctx, vmPath, &res);
   }
   if (err < 0) {
      Log_Message("VMHSVMResolveAutodetectDeviceBackings: %s.\n", Vmdb_GetErrorText(err));
   }
   return err;
}
