/*
 * vcpu.cpp --
 *
 *    The virtual-CPU count check and set-up, and the virtual CPUs'
 *    checkpoint participant (see vcpu.h).
 */
#include "qor/vcpu/vcpu.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "qor/vcpu/cpuStats.h"
#include "qor/deviceRegistry/device.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/stateNames.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <cstring>

static uint32_t vcpuMask;
static DeviceDesc cpuDesc;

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

/* Step 4 of the set-up with n CPUs: 0 only gives back what an earlier set-up took. */
static void
VCpuBind(VMMain *vm, int32_t n)
{
   VThread_ReserveIds(n);
   Poll_DropThreadClasses();
   if (vm == nullptr) {
      return;
   }
   for (int w = 0; w < 4; w++) {
      vm->firstClasses[w] = 0;
      vm->secondClasses[w] = 0;
   }
   for (int32_t i = 0; i < n; i++) {
      int first = Poll_AddThreadClass(VCPU_FIRST_THREAD + i);
      int second = Poll_AddThreadClass(VCPU_FIRST_THREAD + i);
      vm->firstClasses[first / 32] |= 1u << (first % 32);
      vm->secondClasses[second / 32] |= 1u << (second % 32);
   }
}

bool
VCpu_Setup(void)
{
   int32_t n = Config_GetLong(1, VCPU_COUNT_SETTING);
   int32_t hostCpus = 0;
   switch (VCpu_CheckCount(n, &hostCpus)) {
   case VCPU_CHECK_OK:
      break;
   case VCPU_CHECK_TOO_FEW:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.vcpu.tooFew)This virtual machine is configured "
                  "with %d virtual processors; it needs at least one.", n);
      return false;
   case VCPU_CHECK_TOO_MANY:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.vcpu.tooMany)This virtual machine is configured "
                  "with %d virtual processors; at most %d are supported.", n, VCPU_MAX);
      return false;
   case VCPU_CHECK_ABOVE_HOST:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.vcpu.aboveHost)This virtual machine is configured "
                  "with %d virtual processors, but the host has only %d logical processors.",
                  n, hostCpus);
      return false;
   case VCPU_CHECK_NO_HOST_INFO:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.vcpu.noHostInfo)The host's processors cannot be "
                  "identified.");
      Panic("VCPU: no host processor information for %d virtual processors.\n", n);
   default:
      NOT_REACHED();
   }
   VMMain *vm = Main_GetVMMain();
   ASSERT(vm != nullptr);
   vm->numVCpus = n;
   vcpuMask = (2u << (n - 1)) - 1;
   vm->vcpuMask = vcpuMask;
   VCpuBind(vm, n);
   return true;
}

void
VCpu_ReleaseThreads(void)
{
   VCpuBind(nullptr, 0);
}

uint32_t
VCpu_GetMask(void)
{
   return vcpuMask;
}

/* The "cpu" group: the number of virtual CPUs, which a restore must find unchanged. */
static int
VCpuCheckpoint(CheckpointCtx *ctx, void *data)
{
   (void)data;
   VMMain *vm = Main_GetVMMain();
   uint32_t count = vm != nullptr ? (uint32_t)vm->numVCpus : 0;
   uint32_t stored = count;
   if (!Checkpoint_Item32(ctx, VCPU_CHECKPOINT_COUNT_ITEM, -1, -1, &stored)) {
      if (Checkpoint_IsSaving(ctx)) {
         return CHECKPOINT_FAILED;
      }
      Log_Message("VCPU: the saved state does not give the number of virtual CPUs.\n");
      return CHECKPOINT_DONE;
   }
   if (!Checkpoint_IsSaving(ctx) && stored != count) {
      Log_Warning("VCPU: the saved state has %u virtual CPUs, the machine %u.\n", stored, count);
      Msg_Append("@&!*@*@(qor.vcpu.restoreCount)The saved state was made with %u virtual "
                 "processors; this virtual machine is configured with %u.\n", stored, count);
      return CHECKPOINT_FAILED;
   }
   return CHECKPOINT_DONE;
}

static void
VCpuRemoveCheckpoint(DeviceDesc *desc)
{
   Device_Cleanup(desc);
}

void
VCpu_RegisterCheckpoint(void)
{
   cpuDesc = DeviceDesc{};
   cpuDesc.name = CHECKPOINT_GROUP_CPU;
   cpuDesc.checkpoint.checkpoint = VCpuCheckpoint;
   cpuDesc.remove = VCpuRemoveCheckpoint;
   Device_Register(&cpuDesc);
}

namespace {

thread_local int32_t boundCpu = -1;
uint64_t chargedUs[VCPU_MAX];   // atomic

}  // namespace

void
VCpu_BindThread(int32_t cpu)
{
   boundCpu = cpu >= 0 && cpu < VCPU_MAX ? cpu : -1;
}

int32_t
VCpu_CurrentCpu(void)
{
   return boundCpu;
}

void
Vcpu_Stall(uint32_t low, uint32_t high)
{
   if (boundCpu < 0) {
      Panic("VCpu: a stall was charged on thread %d, which runs no virtual CPU.\n",
            (int)VThread_GetCurrentId());
   }
   __atomic_add_fetch(&chargedUs[boundCpu], (uint64_t)high << 32 | low, __ATOMIC_SEQ_CST);
}

uint64_t
VCpu_TakeStall(int32_t cpu)
{
   if (cpu < 0 || cpu >= VCPU_MAX) {
      return 0;
   }
   return __atomic_exchange_n(&chargedUs[cpu], 0, __ATOMIC_SEQ_CST);
}

/* ---- Statistics operations ---- */

static uint32_t
VCpuStatsCounterCount(void)
{
   return CpuStats_Count(nullptr);
}

static void
VCpuStatsFillCounts(int cpu, uint32_t *counts, uint32_t count)
{
   if (count < CpuStats_Count(nullptr)) {
      memset(counts, 0, count * sizeof(uint32_t));
      return;
   }
   CpuStats_Read((uint32_t)cpu, counts);
}

static void
VCpuStatsCounterItem(int, uint32_t j, const char **name, int64_t *value)
{
   uint32_t id = 0;
   CpuStats_Describe(j, &id, name);
   *value = id;
}

/* The numbered handlers registered with the built-in table (one slot each). */
static struct {
   uint32_t number;
   VCpuStatsHandler fn;
} vcpuStatsHandlers[4];

static void
VCpuStatsRegisterHandler(uint32_t number, uint32_t, VCpuStatsHandler fn, void *)
{
   for (auto &slot : vcpuStatsHandlers) {
      if (slot.fn == nullptr || slot.number == number) {
         slot = {number, fn};
         return;
      }
   }
   Log_Warning("VCPU: no room for statistics handler %u.\n", number);
}

VCpuStatsHandler
VCpu_GetStatsHandler(uint32_t number)
{
   for (const auto &slot : vcpuStatsHandlers) {
      if (slot.fn != nullptr && slot.number == number) {
         return slot.fn;
      }
   }
   return nullptr;
}

static const VCpuStatsOps vcpuBuiltInStatsOps = {
   VCpuStatsCounterCount, VCpuStatsFillCounts, VCpuStatsCounterItem, nullptr, nullptr, nullptr,
   VCpuStatsRegisterHandler, nullptr, nullptr};
static const VCpuStatsOps *vcpuStatsOps = &vcpuBuiltInStatsOps;

const VCpuStatsOps *
VCpu_GetStatsOps(void)
{
   return vcpuStatsOps;
}

const VCpuStatsOps *
VCpu_SetStatsOps(const VCpuStatsOps *ops)
{
   const VCpuStatsOps *previous = vcpuStatsOps;
   vcpuStatsOps = ops != nullptr ? ops : &vcpuBuiltInStatsOps;
   return previous;
}
