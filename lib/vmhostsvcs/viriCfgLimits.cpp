/*
 * viriCfgLimits.cpp --
 *
 *    What a user interface needs to make or edit a virtual machine on
 *    this host, published once at start-up under "cfgLimits/" of the host
 *    tree path: per hardware version the guest-OS catalogue with each
 *    guest's memory range fitted to the host's installed memory
 *    ("info/memory/sizeMb", published before), the memory for all
 *    machines together and for one, and the NIC maximum of the server
 *    products.
 *
 *    Each info set is written in its own transaction; a failure aborts
 *    that transaction, so a half-written catalogue is never seen.
 */
#include <cctype>
#include <cstdio>
#include <string>

#include "productState/productState.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const ViriGosInfoSet *gCatalogue;   /* set by tests; NULL is the built-in one */

std::string
Lower(const char *text)
{
   std::string s = text;
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

/* The family's named default guest, else its first supported guest; NULL when neither. */
const char *
DefaultGuest(const ViriGosFamily &family)
{
   if (family.defaultGuest != nullptr) {
      return family.defaultGuest;
   }
   for (const ViriGosGuest *g = family.guests; g->key != nullptr; g++) {
      if ((g->flags & VIRI_GOS_SUPPORTED) != 0) {
         return g->key;
      }
   }
   return nullptr;
}

/* The lowest hardware version of a guest: its own entry (exact key), else the list's end entry. */
uint32_t
MinHwVersion(const ViriGosFamily &family, const char *key)
{
   if (family.minHw == nullptr) {
      return 0;
   }
   const ViriGosMinHw *entry = family.minHw;
   for (; entry->key != nullptr; entry++) {
      if (strcmp(entry->key, key) == 0) {
         break;
      }
   }
   return entry->hwVersion;
}

/* The guest's values other than its key and memory; their statuses are not checked. */
void
PublishGuestValues(VmdbCtx *ctx, const std::string &at, const ViriGosFamily &family,
                   const ViriGosGuest &guest)
{
   uint64_t f = guest.flags;
   bool supported = (f & VIRI_GOS_SUPPORTED) != 0 &&
                    !(ProductState_GetCapabilities() == 8 && (f & VIRI_GOS_NOT_ON_CAP8) != 0);
   const char *scsiType = (f & VIRI_GOS_LSISAS) != 0     ? "lsisas1068"
                          : (f & VIRI_GOS_LSILOGIC) != 0 ? "lsilogic"
                                                         : "buslogic";
   const char *hotPlug = (f & VIRI_GOS_VCPU_ADDREMOVE) != 0 ? "addremove"
                         : (f & VIRI_GOS_VCPU_ADD) != 0     ? "add"
                                                            : "none";
   auto set = [&](const char *name, const char *value) {
      Vmdb_Set(ctx, (at + name).c_str(), value);
   };
   auto flag = [&](const char *name, uint64_t bit) {
      Vmdb_SetBool(ctx, (at + name).c_str(), (f & bit) != 0);
   };
   set("family", Lower(family.key).c_str());
   set("name", guest.name);
   Vmdb_SetBool(ctx, (at + "supported").c_str(), supported);
   flag("defaultScsiDisk", VIRI_GOS_SCSI_DISK);
   flag("defaultScsiCd", VIRI_GOS_SCSI_CD);
   set("defaultScsiType", scsiType);
   flag("defaultUsb", VIRI_GOS_USB);
   flag("defaultAudio", VIRI_GOS_AUDIO);
   flag("is64Bit", VIRI_GOS_64BIT);
   flag("defaultSmc", VIRI_GOS_SMC);
   flag("defaultIch7m", VIRI_GOS_ICH7M);
   flag("defaultEfi", VIRI_GOS_EFI);
   Vmdb_SetInt64(ctx, (at + "defaultDiskSize").c_str(), (int64_t)(guest.defaultDiskMb * 1048576));
   Vmdb_SetUint(ctx, (at + "defaultColorDepth").c_str(), guest.defaultColorDepth);
   set("defaultVcpuHotPlug", hotPlug);
   flag("multimonSupported", VIRI_GOS_MULTIMON);
   flag("mirroredSharedFoldersSupported", VIRI_GOS_MIRRORED_FOLDERS);
   flag("thinPrintSupported", VIRI_GOS_THINPRINT);
   flag("ghiSupported", VIRI_GOS_GHI);
   flag("accel3D", VIRI_GOS_ACCEL3D);
   Vmdb_SetUint(ctx, (at + "maxVcpuNum").c_str(), guest.maxVcpus);
   Vmdb_SetUint(ctx, (at + "maxCPUSockets").c_str(), guest.maxSockets);
   Vmdb_SetUint(ctx, (at + "minHWVersion").c_str(), MinHwVersion(family, guest.key));
   flag("memory/defaultHotAdd", VIRI_GOS_MEM_HOTADD);
}

/*
 * The guest's memory on this host: minHostMb the smallest threshold, the
 * other values those of the last range the host reaches (0 when none).
 */
VmdbError
PublishGuestMemory(VmdbCtx *ctx, const std::string &at, uint32_t hostMemMb,
                   const ViriGosGuest &guest)
{
   int32_t minHostMb = 0;
   uint32_t minMb = 0, defaultMb = 0;
   bool warning = false;
   for (const ViriGosMemRange *r = guest.memory; r != nullptr && r->minMb != 0; r++) {
      if (minHostMb <= 0 || (uint32_t)minHostMb >= r->hostMinMb) {
         minHostMb = (int32_t)r->hostMinMb;
      }
      if (hostMemMb >= r->hostMinMb) {
         minMb = r->minMb;
         defaultMb = r->defaultMb;
         warning = r->warning != 0;
      }
   }
   std::string memory = at + "memory/";
   VmdbError err = Vmdb_SetInt(ctx, (memory + "minHostMb").c_str(), minHostMb);
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, (memory + "minMb").c_str(), minMb);
   }
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, (memory + "defaultMb").c_str(), defaultMb);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (memory + "warning").c_str(), warning);
   }
   return err;
}

VmdbError
PublishFamily(VmdbCtx *ctx, const std::string &at, uint32_t hostMemMb, uint32_t hwVersion,
              const ViriGosFamily &family)
{
   VmdbError err = Vmdb_Set(ctx, (at + "key").c_str(), Lower(family.key).c_str());
   if (err >= 0) {
      err = Vmdb_Set(ctx, (at + "name/").c_str(), family.name);
   }
   if (err < 0) {
      return err;
   }
   if (const char *defaultGuest = DefaultGuest(family)) {
      err = Vmdb_Set(ctx, (at + "defaultGuest/").c_str(), Lower(defaultGuest).c_str());
      if (err < 0) {
         return err;
      }
   }
   for (size_t j = 0; family.guests[j].key != nullptr; j++) {
      const ViriGosGuest &guest = family.guests[j];
      char index[16];
      snprintf(index, sizeof index, "#%.4x/", (unsigned)j);
      std::string g = at + "guests/" + index;
      err = Vmdb_Set(ctx, (g + "key").c_str(), Lower(guest.key).c_str());
      if (err >= 0 && hwVersion <= 7) {
         err = Vmdb_Set(ctx, (g + "rawKey/").c_str(), guest.key);
      }
      if (err < 0) {
         return err;
      }
      PublishGuestValues(ctx, g, family, guest);
      err = PublishGuestMemory(ctx, g, hostMemMb, guest);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/* The current path of ctx, '/'-ended. */
std::string
CurrentPath(VmdbCtx *ctx)
{
   char path[VMDB_PATH_SIZE] = "";
   Vmdb_GetCurrentPath(ctx, path);
   return VIRISlash(path);
}

} // namespace

void
ViriCfgLimits_SetCatalogue(const ViriGosInfoSet *sets)
{
   gCatalogue = sets;
}

int32_t
ViriCfgLimitsAllVMMemoryMb(int32_t sizeMb)
{
   int32_t a = (9 * sizeMb) / 10;
   int32_t b = sizeMb - 128;
   int32_t c = a < b ? a : b;
   double d = sizeMb * 7.5 / 10;
   return c < d ? (int32_t)d : c;
}

VmdbError
ViriCfgLimitsPublishGosInfo(VmdbCtx *ctx, uint32_t hostMemMb, const ViriGosInfoSet *set)
{
   char version[32];
   snprintf(version, sizeof version, "cfgLimits/gosinfos/#%u/", set->hwVersion);
   std::string base = CurrentPath(ctx) + version;
   VmdbError err = Vmdb_BeginTransaction(ctx);
   if (err < 0) {
      return err;
   }
   Vmdb_Unset(ctx, base.c_str());
   err = Vmdb_Set(ctx, (base + "defaultFamily/").c_str(), set->defaultFamily);
   for (size_t i = 0; err >= 0 && set->families[i].key != nullptr; i++) {
      std::string at = base + "families/#" + std::to_string(i) + "/";
      err = PublishFamily(ctx, at, hostMemMb, set->hwVersion, set->families[i]);
   }
   VmdbError end = Vmdb_EndTransaction(ctx, err >= 0);
   return err < 0 ? err : end;
}

VmdbError
ViriCfgLimits_Populate(VmdbCtx *ctx)
{
   int32_t sizeMb = 0;
   VmdbError err = Vmdb_GetInt(ctx, "info/memory/sizeMb", &sizeMb);
   if (err < 0) {
      return err;
   }
   const ViriGosInfoSet *sets = gCatalogue != nullptr ? gCatalogue : viriGosInfoSets;
   for (const ViriGosInfoSet *set = sets; set->hwVersion != 0; set++) {
      err = ViriCfgLimitsPublishGosInfo(ctx, (uint32_t)sizeMb, set);
      if (err < 0) {
         return err;
      }
   }
   std::string host = CurrentPath(ctx);
   std::string limits = host + "cfgLimits/";
   int32_t allMb = ViriCfgLimitsAllVMMemoryMb(sizeMb);
   err = Vmdb_SetInt(ctx, (limits + "allVMMemoryLimit/hostLimitMb").c_str(), -1);
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (limits + "allVMMemoryLimit/minMb").c_str(), 16);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (limits + "allVMMemoryLimit/maxMb").c_str(), allMb);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (limits + "allVMMemoryLimit/defaultMb").c_str(), allMb);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (limits + "perVMMemoryLimit/vmLimitMb").c_str(), -1);
   }
   if (err < 0) {
      return err;
   }
   char product[40] = "";
   err = Vmdb_Get(ctx, (host + "setup/product/type").c_str(), product, sizeof product);
   if (err < 0) {
      return err;
   }
   for (const char *server : {"benchra", "morv-server", "keln-server"}) {
      if (strcmp(product, server) == 0) {
         return Vmdb_SetInt(ctx, (limits + "dev/nic/max").c_str(), 10);
      }
   }
   return VMDB_S_OK;
}
