/*
 * vcpu.h --
 *
 *    The check of the configured number of virtual CPUs against the limit
 *    of the VM process and the host's logical processors.
 */
#pragma once

#include <cstdint>

enum {
   VCPU_MAX = 8,
   VCPU_CHECK_OK = 0,
   VCPU_CHECK_TOO_FEW = 1,
   VCPU_CHECK_TOO_MANY = 2,
   VCPU_CHECK_NO_HOST_INFO = 3,
   VCPU_CHECK_ABOVE_HOST = 4,
};

/* The setting that allows more virtual CPUs than the host has. */
#define VCPU_OVERCOMMIT_SETTING "qor.allowVCpuOvercommit"

/*
 * Checks n: below 1, above 8, then (for more than one) the host's logical
 * count, which *hostCpus receives. Without host information the answer is
 * VCPU_CHECK_NO_HOST_INFO; with fewer host processors than n and the
 * overcommit setting off, VCPU_CHECK_ABOVE_HOST.
 */
int VCpu_CheckCount(int32_t n, int32_t *hostCpus);

/* VCpu_CheckCount over given facts: hostLogical -1 when the host tells nothing. */
int VCpu_CheckCountWith(int32_t n, bool overcommit, int32_t hostLogical, int32_t *hostCpus);
