/*
 * viriHostInfo.cpp --
 *
 *    Host information below "<host path>info/": names, operating system,
 *    system identity (the machine GUID, and the product's model and vendor
 *    from the firmware), memory, processors and the number of physical
 *    network adapters. Everything is written once at start, except the
 *    adapter count, which a path callback on the host's virtual-network
 *    state keeps current.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/netAddrInfo.h"
#include "misc/win32u.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platFirmware.h"
#include "platform/platHostFacts.h"
#include "platform/platSocket.h"
#include "platform/platWinVersion.h"
#include "uuid/uuid.h"
#include "vmdb/vmdbCallback.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { ERROR_INSUFFICIENT_BUFFER_CODE = 122, EDITION_NAME_SIZE = 128 };

// Covers the adapter arrays below every "/host2" element, while the count itself reads only the
// host whose path is current.
const char kNicWatch[] = "/host2/#/pqnetState/val/nic/";

// Tries three sources in turn: the canonical name of the full DNS name, the NetBIOS name, and
// "localhost". Some name is therefore written in each case, and the only error returned is that of
// the write.
VmdbError
PopulateHostname(VmdbCtx *ctx)
{
   /* The host's own name, as gethostname gives it, then its canonical name. */
   std::string name = VIRITake(Win32U_GetComputerNameEx(PLAT_COMPUTER_NAME_DNS_FULLY_QUALIFIED));
   if (!name.empty()) {
      PlatAddrInfo hints = {};
      hints.flags = PLAT_AI_CANONNAME;
      PlatAddrInfo *found = nullptr;
      int rc = Net_GetAddrInfo(name.c_str(), nullptr, &hints, &found);
      // A lookup can succeed without giving a canonical name, so a zero rc alone is not enough. In
      // that case the message below logs rc as 0.
      if (rc == 0 && found != nullptr && found->canonName != nullptr &&
          found->canonName[0] != '\0') {
         // The name belongs to the address list, so it has to be stored before the list is freed.
         VmdbError err = Vmdb_Set(ctx, "hostname", found->canonName);
         PlatSocket_FreeAddrInfo(found);
         return err;
      }
      if (found != nullptr) {
         PlatSocket_FreeAddrInfo(found);
      }
      Log_Message("VIRI: Couldnt get host by name: %s: %d\n", name.c_str(), rc);
   }
   std::string netbios = VIRITake(Win32U_GetComputerNameEx(PLAT_COMPUTER_NAME_NETBIOS));
   if (netbios.empty()) {
      Log_Message("VIRI: Couldnt get hostname: Setting to localhost\n");
      netbios = "localhost";
   }
   return Vmdb_Set(ctx, "hostname", netbios.c_str());
}

// Publishes the domain of the account the process runs under. Unlike missing memory or CPU facts,
// a failure here is returned as an error, and ViriHostInfo_Populate then skips the steps after it.
VmdbError
PopulateDomain(VmdbCtx *ctx)
{
   std::string user = VIRITake(Win32U_GetUserName());
   if (user.empty()) {
      return VMDB_E_FAIL;
   }
   uint32_t sidSize = 0, domainSize = 0;
   int use = 0;
   bool ok = false;
   std::string domain;
   // The first call passes no buffers and is meant to fail: it only fills in the two sizes. Any
   // error other than a too small buffer leaves ok false and ends in the failure branch.
   if (!PlatAccess_LookupAccountName(nullptr, user.c_str(), nullptr, &sidSize, nullptr,
                                     &domainSize, &use) &&
       PlatError_GetLast() == ERROR_INSUFFICIENT_BUFFER_CODE) {
      std::string sid(sidSize, '\0');
      std::string buffer(domainSize + 1, '\0');
      ok = PlatAccess_LookupAccountName(nullptr, user.c_str(), sid.data(), &sidSize,
                                        buffer.data(), &domainSize, &use);
      // Going through c_str cuts the string at its first NUL, so the unused rest of the buffer
      // does not reach the database.
      domain = buffer.c_str();
   }
   if (!ok) {
      Log_Message("Getting domain name failed: %s\n", Err_LastErrorText());
      return VMDB_E_FAIL;
   }
   return Vmdb_Set(ctx, "domainname", domain.c_str());
}

// A fact the host cannot give is only logged, and its node is not written. A failed write is
// different: it stops the later writes and is returned.
VmdbError
PopulateSystem(VmdbCtx *ctx)
{
   const char *fn = "ViriHostInfoPopulateSystem";
   const char *guid = Hostinfo_GetMachineGuid();
   VmdbError err = VMDB_S_OK;
   if (guid != nullptr && guid[0] != '\0') {
      err = Vmdb_Set(ctx, "system/uuid", guid);
   } else {
      Log_Message("%s: Could not get UUID of host.\n", fn);
   }
   /* The system product: the firmware's identity, the one source on this host. */
   char *model = nullptr, *vendor = nullptr;
   (void)PlatFirmware_GetSystemProduct(&model, &vendor);
   if (model != nullptr) {
      err = err >= 0 ? Vmdb_Set(ctx, "system/model", model) : err;
   } else {
      Log_Message("%s: Could not get model of host.\n", fn);
   }
   if (vendor != nullptr) {
      err = err >= 0 ? Vmdb_Set(ctx, "system/vendor", vendor) : err;
   } else {
      Log_Message("%s: Could not get vendor of host.\n", fn);
   }
   free(model);
   free(vendor);
   return err;
}

// Once err is negative the writes are skipped but the text is still put together, so the failure
// is logged at one place near the end.
VmdbError
PopulateOS(VmdbCtx *ctx)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   VmdbError err = v.available ? Vmdb_Set(ctx, "os/type", "win32") : VMDB_E_FAIL;
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "os/version/major", v.major);
   }
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "os/version/minor", v.minor);
   }
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "os/version/build", v.build);
   }
   std::string name = "Unknown Windows OS";
   char full[192] = "", shortName[64] = "";
   if (Hostinfo_GetOSName(sizeof full, sizeof shortName, full, shortName) && full[0] != '\0') {
      /* The edition: the full name without its " (Build n)" and service-pack parts. */
      std::string edition(full);
      // With "Windows 7 Professional Service Pack 1 (Build 7601)" this cuts the build part, and
      // the search below then cuts the service pack, leaving "Windows 7 Professional". If no name
      // is found the default above stays.
      size_t build = edition.rfind(" (Build ");
      if (build != std::string::npos) {
         edition.resize(build);
      }
      if (edition.size() > EDITION_NAME_SIZE) {
         edition.resize(EDITION_NAME_SIZE);
      }
      size_t sp = edition.find(" Service Pack");
      name = sp == std::string::npos ? edition : edition.substr(0, sp);
   }
   std::string servicePack = v.csdVersion;
   if (err >= 0) {
      err = Vmdb_Set(ctx, "os/name", name.c_str());
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "os/servicePack", servicePack.c_str());
   }
   char text[512];
   // For that example, version 6.1 and "Service Pack 1" give "Windows 7 Professional 6.1.7601,
   // Service Pack 1". With no service pack the comma goes too. A longer text is cut to fit the
   // buffer.
   snprintf(text, sizeof text, "%s %u.%u.%u%s%s", name.c_str(), v.major, v.minor, v.build,
            servicePack.empty() ? "" : ", ", servicePack.c_str());
   if (err >= 0) {
      Log_Message("Host OS: '%s', product type '%u', suite mask '0x%.4x'.\n", text,
                  (unsigned)v.productType, (unsigned)v.suiteMask);
      err = Vmdb_Set(ctx, "os/version/string", text);
   }
   if (err < 0) {
      Log_Message("%s failed: ret = %s\n", "ViriHostInfoPopulateOS", Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
PopulateMemory(VmdbCtx *ctx)
{
   uint32_t total = 0, avail = 0;
   if (!Hostinfo_GetMemoryPages(&total, &avail)) {
      // Not an error: VMDB_S_FALSE is not negative, so the later steps still run and the memory
      // nodes are just absent.
      return VMDB_S_FALSE;
   }
   VmdbError err = Vmdb_SetInt(ctx, "memory/sizeMb", ViriHostInfoMemorySizeMb(total));
   if (err >= 0) {
      // Pages of 4 KB to MB: 262144 pages are 1048576 KB, or 1024 MB. Widening to 64 bits first
      // keeps the multiplication from overflowing at 2^30 pages. This value is not rounded as the
      // total is.
      err = Vmdb_SetInt(ctx, "memory/sizeAvailMb",
                        static_cast<int32_t>((static_cast<uint64_t>(avail) * 4) >> 10));
   }
   return err;
}

VmdbError
PopulateCpus(VmdbCtx *ctx)
{
   HostinfoCpuIdInfo info = {};
   if (!Hostinfo_GetCpuid(&info)) {
      Log_Message("Failed to get information about CPUs.\n");
      // Reported as success, so a host without CPU facts does not fail the whole start-up.
      return VMDB_S_OK;
   }
   VmdbError err = Vmdb_SetUint(ctx, "cpuNum", info.numCores);
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "logCpuNum", info.numLogCPUs);
   }
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "physCpuNum", info.numPhysCPUs);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "supports64Bit", HostCpu_Supports64Bit());
   }
   const char *vendor = info.vendor == CPUID_VENDOR_INTEL ? "intel"
                        : info.vendor == CPUID_VENDOR_AMD ? "amd"
                                                          : "unknown";
   for (uint32_t i = 0; err >= 0 && i < info.numCores; i++) {
      char element[32];
      // The key is the index as eight hex digits: index 10 gives "cpu/#0000000a".
      snprintf(element, sizeof element, "cpu/#%.8x", i);
      err = Vmdb_SetCurrentPath(ctx, element);
      if (err < 0) {
         break;
      }
      // Preset to zero, so a speed that cannot be read is published as 0.
      uint32_t mhz = 0, maxMhz = 0;
      Hostinfo_GetMhzOfProcessor(static_cast<int32_t>(i), &mhz, &maxMhz);
      char *desc = Hostinfo_GetCpuDescription(i);
      const struct {
         const char *node;
         uint32_t value;
      } numbers[] = {
         {"id", i},
         {"mhz", mhz},
         {"family", info.family},
         {"model", info.model},
         {"stepping", info.stepping},
         {"type", info.type},
         {"features", info.features},
         {"extfeatures", info.extfeatures},
      };
      for (const auto &n : numbers) {
         if (err >= 0) {
            err = Vmdb_SetUint(ctx, n.node, n.value);
         }
      }
      if (err >= 0 && desc != nullptr) {
         err = Vmdb_Set(ctx, "desc", desc);
      }
      free(desc);
      if (err >= 0) {
         err = Vmdb_Set(ctx, "vendor", vendor);
      }
      // Climbs from "cpu/#<index>" back to "info", also after a failed write, since the next
      // element path is relative. An earlier error wins over one from this step.
      VmdbError back = Vmdb_SetCurrentPath(ctx, "../..");
      if (err >= 0) {
         err = back;
      }
   }
   if (err >= 0) {
      char *text = Hostinfo_GetCpuidText();
      err = Vmdb_Set(ctx, "cpuidStr", text != nullptr ? text : "");
      free(text);
   }
   return err;
}

/* Counts the physical adapters of the host; the current path is "<host path>info/nic". */
VmdbError
CountHardwareNics(VmdbCtx *ctx)
{
   char current[VMDB_PATH_SIZE], list[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, current);
   if (err >= 0) {
      // Two levels up from "info/nic" is the host path, which is why callers have to set the
      // current path first.
      err = Vmdb_MakeAbsPath(current, "../../pqnetState/val/nic/#", list);
   }
   int32_t count = 0;
   std::string at = list;
   // The walk ends normally with VMDB_S_FALSE, which is not negative, so a count of 0 is also
   // written. Only a real error leaves the old count in place.
   while (err >= 0 && (err = VIRINextElement(ctx, &at)) == VMDB_S_OK) {
      if (Vmdb_TestEqual(ctx, (at + "type").c_str(), "physical") == VMDB_S_OK) {
         count++;
      }
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "nicHardwareCount", count);
   }
   return err;
}

// Counts again from scratch and ignores the change it is given. The context is shared and its
// current path can be anything here, so the path is set absolutely from hostPath and put back
// afterwards.
void
ViriHostInfoPopulateHardwareNicCB(VIRIContext *viri, VmdbChange *)
{
   VmdbCtx *ctx = viri->hostCtx;
   char saved[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, saved);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, (std::string(viri->hostPath) + "info/nic").c_str());
   }
   if (err >= 0) {
      err = CountHardwareNics(ctx);
   }
   if (err < 0) {
      Log_Message("ViriHostInfoPopulateHardwareNicCB Failed: %s\n", Vmdb_GetErrorText(err));
   }
   Vmdb_SetCurrentPath(ctx, saved);
}

} // namespace

int32_t
ViriHostInfoMemorySizeMb(uint64_t totalPages)
{
   // The steps below round to the nearest multiple of 4, with a remainder of 2 going up. 2097152
   // pages give 8193 and become 8192; 2096640 pages give 8191 and also become 8192. Zero pages
   // give 1 and become 0.
   uint64_t m = totalPages / 256 + 1;   /* the installed size in MB, plus one */
   uint64_t r = m % 4;
   m = r >= 2 ? m + (4 - r) : m - r;
   return static_cast<int32_t>(m);
}

VmdbError
ViriHostInfoPopulateHardwareNic(VIRIContext *viri, VmdbCtx *ctx)
{
   // Registered before the first count, so a change that comes in between is not lost. The
   // function is passed as void *, so the compiler does not check its signature; keep it in step
   // with what the database calls.
   VmdbError err = Vmdb_AddPathCallback(
      viri->hostCtx, kNicWatch, VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
      reinterpret_cast<void *>(&ViriHostInfoPopulateHardwareNicCB));
   return err < 0 ? err : CountHardwareNics(ctx);
}

// Expects the host path as current path, since "info" is relative to it. The first error skips the
// remaining steps, but the caller's path is put back either way.
VmdbError
ViriHostInfo_Populate(VIRIContext *viri, VmdbCtx *ctx)
{
   char saved[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, saved);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "info");
   }
   if (err >= 0) {
      err = PopulateHostname(ctx);
   }
   if (err >= 0) {
      err = PopulateDomain(ctx);
   }
   if (err >= 0) {
      err = PopulateSystem(ctx);
   }
   if (err >= 0) {
      err = PopulateOS(ctx);
   }
   if (err >= 0) {
      err = PopulateMemory(ctx);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "nic");
      if (err >= 0) {
         err = ViriHostInfoPopulateHardwareNic(viri, ctx);
      }
      // Leaves "nic" even if the count failed, and keeps the earlier error if there was one.
      // PopulateCpus writes relative to "info" and depends on this.
      VmdbError back = Vmdb_SetCurrentPath(ctx, "..");
      if (err >= 0) {
         err = back;
      }
   }
   if (err >= 0) {
      err = PopulateCpus(ctx);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   // Turns any non-negative result, such as VMDB_S_FALSE, into plain VMDB_S_OK.
   return err < 0 ? err : VMDB_S_OK;
}
