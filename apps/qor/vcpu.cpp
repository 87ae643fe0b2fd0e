/*
 * vcpu.cpp --
 *
 *    The virtual-CPU count check (see vcpu.h).
 */
#include "qor/vcpu.h"

#include "config/config.h"
#include "misc/hostinfo.h"

int
VCpu_CheckCountWith(int32_t n, bool overcommit, int32_t hostLogical, int32_t *hostCpus)
{
   if (n < 1) {
      return VCPU_CHECK_TOO_FEW;
   }
   if (n > VCPU_MAX) {
      return VCPU_CHECK_TOO_MANY;
   }
   if (n == 1) {
      return VCPU_CHECK_OK;
   }
   if (hostLogical < 1) {
      return VCPU_CHECK_NO_HOST_INFO;
   }
   *hostCpus = hostLogical;
   if (!overcommit && hostLogical < n) {
      return VCPU_CHECK_ABOVE_HOST;
   }
   return VCPU_CHECK_OK;
}

int
VCpu_CheckCount(int32_t n, int32_t *hostCpus)
{
   if (n <= 1 || n > VCPU_MAX) {
      return VCpu_CheckCountWith(n, false, -1, hostCpus);
   }
   bool overcommit = Config_GetBool(false, VCPU_OVERCOMMIT_SETTING);
   HostinfoCpuIdInfo info;
   int32_t logical = Hostinfo_GetCpuid(&info) ? Hostinfo_NumCpus() : -1;
   return VCpu_CheckCountWith(n, overcommit, logical, hostCpus);
}
