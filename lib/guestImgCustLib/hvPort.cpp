/*
 * hvPort.cpp --
 *
 *    The I/O-port calls of hvPort.h and the choice of their backend: a
 *    test's backend when one is set, else the port bridge when the
 *    environment names one, else the processor under a fault guard.
 */
#include "guestImgCustLib/hvPort.h"

#include <cstdlib>
#include <mutex>

#include "guestImgCustLib/hvPortBridge.h"
#include "guestImgCustLib/hvPortInt.h"
#include "platform/platCpu.h"

namespace {

enum { KIND_IN = 0, KIND_OUTSB = 1, KIND_INSB = 2 };

/* The image the assembly routine loads and stores: 64-bit slots, pointers whole. */
struct CpuImage {
   uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp;
};

}  // namespace

#if defined(__x86_64__)
/*
 * HvPortCpuAccess(image, kind): loads every register from the image,
 * clears the direction flag, performs IN EAX,DX (kind 0), REP OUTSB
 * (kind 1) or REP INSB (kind 2) and stores every register back. RBX, RBP
 * and the flags are saved and restored around the access.
 */
extern "C" void HvPortCpuAccess(CpuImage *image, uint64_t kind);
__asm__(".text\n"
        ".p2align 4\n"
        ".type HvPortCpuAccess,@function\n"
        "HvPortCpuAccess:\n"
        "   pushq %rbp\n"
        "   pushq %rbx\n"
        "   pushfq\n"
        "   pushq %rdi\n"
        "   movq %rsi, %r11\n"
        "   movq 8(%rdi), %rbx\n"
        "   movq 16(%rdi), %rcx\n"
        "   movq 24(%rdi), %rdx\n"
        "   movq 32(%rdi), %rsi\n"
        "   movq 48(%rdi), %rbp\n"
        "   movq 0(%rdi), %rax\n"
        "   movq 40(%rdi), %rdi\n"
        "   cld\n"
        "   cmpq $1, %r11\n"
        "   je 1f\n"
        "   cmpq $2, %r11\n"
        "   je 2f\n"
        "   inl %dx, %eax\n"
        "   jmp 3f\n"
        "1: rep outsb\n"
        "   jmp 3f\n"
        "2: rep insb\n"
        "3: pushq %rdi\n"
        "   movq 8(%rsp), %rdi\n"
        "   movq %rax, 0(%rdi)\n"
        "   movq %rbx, 8(%rdi)\n"
        "   movq %rcx, 16(%rdi)\n"
        "   movq %rdx, 24(%rdi)\n"
        "   movq %rsi, 32(%rdi)\n"
        "   movq %rbp, 48(%rdi)\n"
        "   popq %rax\n"
        "   movq %rax, 40(%rdi)\n"
        "   popq %rdi\n"
        "   popfq\n"
        "   popq %rbx\n"
        "   popq %rbp\n"
        "   ret\n"
        ".size HvPortCpuAccess, .-HvPortCpuAccess\n");
#endif

namespace {

struct CpuProbe {
   CpuImage image;
   uint64_t kind;
};

bool
CpuProbeRun(void *data)
{
#if defined(__x86_64__)
   CpuProbe *p = static_cast<CpuProbe *>(data);
   HvPortCpuAccess(&p->image, p->kind);
   return true;
#else
   (void)data;
   return false;
#endif
}

bool
CpuAccess(HvPortRegs *regs, int kind, const void *bytes)
{
   CpuProbe p{};
   p.kind = (uint64_t)kind;
   p.image = {regs->eax, regs->ebx, regs->ecx, regs->edx, regs->esi, regs->edi, regs->ebp};
   if (kind == KIND_OUTSB) {
      p.image.rsi = (uint64_t)(uintptr_t)bytes;
   } else if (kind == KIND_INSB) {
      p.image.rdi = (uint64_t)(uintptr_t)bytes;
   }
   bool faulted = false;
   if (!PlatCpu_GuardedCall(CpuProbeRun, &p, &faulted) || faulted) {
      return false;
   }
   *regs = {(uint32_t)p.image.rax, (uint32_t)p.image.rbx, (uint32_t)p.image.rcx,
            (uint32_t)p.image.rdx, (uint32_t)p.image.rsi, (uint32_t)p.image.rdi,
            (uint32_t)p.image.rbp};
   return true;
}

bool CpuCall(void *, HvPortRegs *regs) { return CpuAccess(regs, KIND_IN, nullptr); }
bool CpuHbOut(void *, HvPortRegs *regs, const uint8_t *b) { return CpuAccess(regs, KIND_OUTSB, b); }
bool CpuHbIn(void *, HvPortRegs *regs, uint8_t *b) { return CpuAccess(regs, KIND_INSB, b); }

const HvPortBackend cpuBackend = {CpuCall, CpuHbOut, CpuHbIn, nullptr};

const HvPortBackend *testBackend = nullptr;
const HvPortBackend *envBackend = nullptr;
std::once_flag envOnce;

const HvPortBackend *
Backend()
{
   if (testBackend != nullptr) {
      return testBackend;
   }
   std::call_once(envOnce, [] {
      const char *path = getenv(HVBRIDGE_ENV);
      envBackend = path != nullptr && path[0] != '\0' ? HvPortBridgeBackend(path) : &cpuBackend;
   });
   return envBackend;
}

/* Fills in the magic and the port of every access. */
void
Prepare(HvPortRegs *regs, uint32_t port)
{
   regs->eax = HVPORT_MAGIC;
   regs->edx = (regs->edx & 0xFFFF0000u) | port;
}

}  // namespace

bool
HvPort_Call(HvPortRegs *regs)
{
   Prepare(regs, HVPORT_LB_PORT);
   HvPortRegs work = *regs;
   const HvPortBackend *b = Backend();
   if (!b->call(b->ctx, &work)) {
      return false;
   }
   *regs = work;
   return true;
}

bool
HvPort_HbOut(HvPortRegs *regs, const void *bytes)
{
   Prepare(regs, HVPORT_HB_PORT);
   regs->esi = (uint32_t)(uintptr_t)bytes;
   HvPortRegs work = *regs;
   const HvPortBackend *b = Backend();
   if (!b->hbOut(b->ctx, &work, static_cast<const uint8_t *>(bytes))) {
      return false;
   }
   *regs = work;
   return true;
}

bool
HvPort_HbIn(HvPortRegs *regs, void *bytes)
{
   Prepare(regs, HVPORT_HB_PORT);
   regs->edi = (uint32_t)(uintptr_t)bytes;
   HvPortRegs work = *regs;
   const HvPortBackend *b = Backend();
   if (!b->hbIn(b->ctx, &work, static_cast<uint8_t *>(bytes))) {
      return false;
   }
   *regs = work;
   return true;
}

void
HvPort_SetBackend(const HvPortBackend *backend)
{
   testBackend = backend;
}
