/*
 * hostNested.cpp --
 *
 *    Nested host detection and the hypervisor vendor signature (see
 *    hostNested.h).
 */
#include "qor/host/hostNested.h"

#include "qor/host/hostConst.h"
#include "qor/hostCheck.h"
#include "qor/mksCore.h"

#include "log/log.h"
#include "platform/platCpu.h"

#include <cstdlib>
#include <cstring>

namespace {

// Finds out whether the host is itself a virtual machine and keeps the answer as a kind and a
// channel flag for the small query functions. Host_DetectNested sets both: it compares the CPUID
// vendor signature with a table, falls back to a guarded probe when there is no signature, and
// then may try the channel. The queries only read that state, so detection has to run first. The
// CPUID source and the channel probe can be replaced, and a replacement has to be set before
// detection to influence it.
struct Signature {
   char text[13];
   int32_t kind;
   const char *name;
};

/* The signatures this process tells apart; any other is kind 6. */
const Signature kSignatures[] = {
   {HOST_SIGNATURE_SELF, HOST_NESTED_SAME_PRODUCT, HOST_SIGNATURE_SELF_NAME},
};

int32_t gKind;
bool gChannel;
HostCpuidFn gCpuid;
HostProbeFn gChannelProbe;

bool
Cpuid(uint32_t leaf, uint32_t regs[4])
{
   if (gCpuid != nullptr) {
      return gCpuid(leaf, regs);
   }
   PlatCpuidRegs r;
   bool ok = PlatCpu_Cpuid(leaf, &r);
   regs[0] = r.eax, regs[1] = r.ebx, regs[2] = r.ecx, regs[3] = r.edx;
   return ok;
}

bool
PortProbe(void)
{
   // Starts at zero, so a port call that leaves ebx alone cannot pass for the echoed magic.
   uint32_t ebx = 0;
   return PlatCpu_PortCall(HOST_CHANNEL_MAGIC, HOST_CHANNEL_COMMAND, HOST_CHANNEL_PORT, &ebx) &&
          ebx == HOST_CHANNEL_MAGIC;
}

bool
RunProbe(void *data)
{
   // The guarded call passes only a data pointer, so the probe's address travels in it and is cast
   // back here.
   return reinterpret_cast<HostProbeFn>(data)();
}

}  // namespace

char *
Hypervisor_GetVendor(void)
{
   uint32_t regs[4];
   // The vendor leaf means something only when leaf 1 reports a hypervisor in ECX, so that bit is
   // tested first.
   if (!Cpuid(1, regs) || (regs[2] & HOST_CPUID_HYPERVISOR_BIT) == 0) {
      return nullptr;
   }
   if (!Cpuid(HOST_CPUID_VENDOR_LEAF, regs)) {
      return nullptr;
   }
   if (regs[0] < HOST_CPUID_VENDOR_LEAF) {
      Log_Message("HOST: the hypervisor's vendor leaf answers a maximum leaf of 0x%x.\n",
                  regs[0]);
   }
   // The 12 signature bytes leave the last four zero, which terminates the text. The caller frees
   // the record.
   char *record = static_cast<char *>(calloc(1, 16));
   if (record == nullptr) {
      return nullptr;
   }
   memcpy(record, &regs[1], 4);
   memcpy(record + 4, &regs[2], 4);
   memcpy(record + 8, &regs[3], 4);
   return record;
}

bool
Host_GuardedProbe(HostProbeFn probe)
{
   bool faulted = false;
   bool answer = PlatCpu_GuardedCall(RunProbe, reinterpret_cast<void *>(probe), &faulted);
   if (faulted) {
      Log_Message("HOST: a probe raised a processor exception.\n");
   }
   // A fault overrides whatever the guarded call returned.
   return answer && !faulted;
}

/*
 * The channel's version command through the guarded probe: outside a
 * virtual machine of this product the port read faults, which answers
 * false.
 */
bool
Host_IsVirtualMachine(void)
{
   return Host_GuardedProbe(gChannelProbe != nullptr ? gChannelProbe : PortProbe);
}

bool
Host_DetectNested(void)
{
   gKind = HOST_NESTED_NONE;
   gChannel = false;
   char *vendor = Hypervisor_GetVendor();
   if (vendor != nullptr) {
      const Signature *found = nullptr;
      for (const Signature &s : kSignatures) {
         // Compares 13 bytes, the terminator included, so the whole 12-byte signature has to match
         // and not just a prefix.
         if (memcmp(s.text, vendor, sizeof s.text) == 0) {
            found = &s;
            break;
         }
      }
      if (found != nullptr) {
         gKind = found->kind;
         Log_Message("HOST: running inside a %s hypervisor.\n", found->name);
      } else {
         uint32_t words[3];
         memcpy(words, vendor, sizeof words);
         gKind = HOST_NESTED_UNKNOWN;
         Log_Message("HOST: running inside an unknown hypervisor (0x%08x 0x%08x 0x%08x).\n",
                     words[0], words[1], words[2]);
      }
   } else if (Host_GuardedProbe(Main_HypervisorProbe)) {
      gKind = HOST_NESTED_FALLBACK;
      Log_Message("HOST: a hypervisor answered the fallback probe.\n");
   }
   // An unknown vendor or a fallback answer keeps its kind and the channel is not tried. A host
   // with no sign of a hypervisor is still tried, and an answer raises it to the same-product
   // kind.
   if (gKind == HOST_NESTED_NONE || gKind == HOST_NESTED_SAME_PRODUCT) {
      if (Host_IsVirtualMachine()) {
         gChannel = true;
         gKind = HOST_NESTED_SAME_PRODUCT;
         Log_Message("HOST: the backdoor channel answered: the host is a virtual machine of "
                     "this product.\n");
      }
   }
   free(vendor);
   return true;
}

int32_t
Host_GetNestedKind(void)
{
   return gKind;
}

bool
Host_HasChannel(void)
{
   return gChannel;
}

bool
Host_IsSameProduct(void)
{
   return gKind == HOST_NESTED_SAME_PRODUCT;
}

bool
Host_IsNested(void)
{
   // Running inside the same product does not count as nested here; Host_IsSameProduct reports
   // that case.
   return gKind != HOST_NESTED_NONE && gKind != HOST_NESTED_SAME_PRODUCT;
}

bool
Host_IsNestedKind3(void)
{
   return gKind == HOST_NESTED_KIND3;
}

void
Host_SetCpuidSource(HostCpuidFn fn)
{
   gCpuid = fn;
}

void
Host_SetChannelProbe(HostProbeFn fn)
{
   gChannelProbe = fn;
}
