/*
 * platSignal_test.cpp --
 *
 *    Tests of the unhandled-exception filter, the reservations, the
 *    fault-free memory reads and the stack walks: each fault is a real one
 *    in a death-test child, whose filter answers through the exit status.
 */
#include "platform/platDebugHelp.h"
#include "platform/platMemory.h"
#include "platform/platSignal.h"

#include "platform/platError.h"

#include "testsupport/sanitizer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing::ExitedWithCode;
using testing::KilledBySignal;

class PlatSignalDeathTest : public testing::Test {
protected:
   void SetUp() override
   {
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      /* The children must meet the host's handling, not the sanitizer's. */
      setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                             "allow_user_segv_handler=1", 1);
   }
};

volatile int *volatile badPointer = reinterpret_cast<int *>(16);
volatile int zero = 0;

volatile int quotient = 0;

/*
 * The processor's own division fault, not the sanitizer's check. The
 * operands are read at run time and the quotient is kept, so that no build
 * type folds the division away or drops the call.
 */
__attribute__((noinline, no_sanitize_undefined)) void
Divide(int a, int b)
{
   volatile int dividend = a;
   volatile int divisor = b;
   quotient = dividend / divisor;
}

/* Exits with a number made of what the filter saw of an access violation. */
int32_t
AccessFilter(PlatExceptionPointers *p)
{
   const PlatExceptionRecord *r = p->record;
   bool ok = r->code == PLAT_EXCEPTION_ACCESS_VIOLATION && r->numberParameters == 2 &&
             r->parameters[1] == 16 && r->address == p->context->rip && p->context->fromFault &&
             r->hostSignal == SIGSEGV;
   _exit(ok ? 10 + (int)r->parameters[0] : 99);
}

int32_t
CodeFilter(PlatExceptionPointers *p)
{
   return p->record->code != 0 ? PLAT_EXCEPTION_EXECUTE_HANDLER : PLAT_EXCEPTION_CONTINUE_SEARCH;
}

int32_t
SearchFilter(PlatExceptionPointers *)
{
   return PLAT_EXCEPTION_CONTINUE_SEARCH;
}

int nestedCalls = 0;

/* Faults again inside itself once; the second entry reports both. */
int32_t
NestedFilter(PlatExceptionPointers *)
{
   if (++nestedCalls == 1) {
      *badPointer = 1;
   }
   _exit(20 + nestedCalls);
}

TEST_F(PlatSignalDeathTest, AccessViolationReadAndWrite)
{
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(AccessFilter);
         *badPointer = 1;
      },
      ExitedWithCode(11), "");
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(AccessFilter);
         (void)*badPointer;
      },
      ExitedWithCode(10), "");
}

TEST_F(PlatSignalDeathTest, ExecuteHandlerExitsWithTheCode)
{
   /* The host keeps the low byte of the exit status. */
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(CodeFilter);
         Divide(7, zero);
      },
      ExitedWithCode(PLAT_EXCEPTION_INT_DIVIDE_BY_ZERO & 0xFF), "");
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(CodeFilter);
         raise(SIGTRAP);
      },
      ExitedWithCode(PLAT_EXCEPTION_BREAKPOINT & 0xFF), "");
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(CodeFilter);
         __builtin_trap();
      },
      ExitedWithCode(PLAT_EXCEPTION_ILLEGAL_INSTRUCTION & 0xFF), "");
}

TEST_F(PlatSignalDeathTest, ContinueSearchLeavesItToTheSystem)
{
   PQ_SKIP_UNDER_TSAN();
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(SearchFilter);
         *badPointer = 1;
      },
      KilledBySignal(SIGSEGV), "");
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(SearchFilter);
         raise(SIGTRAP);
      },
      KilledBySignal(SIGTRAP), "");
}

TEST_F(PlatSignalDeathTest, FaultInsideTheFilterEntersItAgain)
{
   PQ_SKIP_UNDER_TSAN();
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(NestedFilter);
         *badPointer = 1;
      },
      ExitedWithCode(22), "");
}

volatile bool recurseForever = true;

/* Recurses until the stack is gone. */
__attribute__((noinline)) int
Recurse(volatile char *previous)
{
   if (!recurseForever) {
      return 0;
   }
   volatile char block[4096];
   block[0] = previous != nullptr ? previous[0] : 1;
   return Recurse(block) + block[1];
}

TEST_F(PlatSignalDeathTest, StackOverflowReachesTheFilterOnTheAlternateStack)
{
   EXPECT_EXIT(
      {
         PlatSignal_SetUnhandledExceptionFilter(CodeFilter);
         Recurse(nullptr);
      },
      ExitedWithCode(PLAT_EXCEPTION_ACCESS_VIOLATION & 0xFF), "");
}

TEST(PlatMemory, ReserveAndRelease)
{
   size_t page = PlatMemory_PageSize();
   ASSERT_GE(page, 4096u);
   EXPECT_EQ(nullptr, PlatMemory_Reserve(0, false));
   EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatError_GetLast());
   EXPECT_EQ(nullptr, PlatMemory_Reserve(page + 1, false));

   for (bool commit : {false, true}) {
      void *block = PlatMemory_Reserve(16 * page, commit);
      ASSERT_NE(nullptr, block);
      /* No access is allowed. */
      char byte;
      EXPECT_FALSE(PlatDebugHelp_ReadMemory((uint64_t)(uintptr_t)block + page, &byte, 1));
      EXPECT_EQ(ERROR_PARTIAL_COPY, PlatError_GetLast());
      EXPECT_TRUE(PlatMemory_Release(block, 16 * page));
   }
   EXPECT_FALSE(PlatMemory_Release(nullptr, page));
}

TEST(PlatDebugHelp, ReadMemory)
{
   const char text[] = "readable bytes";
   char copy[sizeof text] = {};
   EXPECT_TRUE(PlatDebugHelp_ReadMemory((uint64_t)(uintptr_t)text, copy, sizeof text));
   EXPECT_STREQ(text, copy);
   EXPECT_FALSE(PlatDebugHelp_ReadMemory(16, copy, 4));
   EXPECT_TRUE(PlatDebugHelp_ReadMemory(16, copy, 0));
}

extern "C" __attribute__((noinline)) int
PlatSignalTestWalk(PlatStackFrame *frames, int max, int *count)
{
   PlatContext context;
   PlatSignal_CaptureContext(&context);
   *count = PlatDebugHelp_StackWalk(&context, frames, max);
   asm volatile("" ::: "memory");
   return (int)context.fromFault;
}

TEST(PlatDebugHelp, WalkOfACapturedContextStartsAtTheCapturer)
{
   ASSERT_TRUE(PlatDebugHelp_Load());
   EXPECT_TRUE(PlatDebugHelp_Load());
   PlatStackFrame frames[8];
   int count = 0;
   EXPECT_EQ(0, PlatSignalTestWalk(frames, 8, &count));
   ASSERT_GE(count, 2);
   PlatModuleData module;
   ASSERT_TRUE(PlatDebugHelp_ModuleOfAddress(frames[0].pc, &module));
   EXPECT_GE(module.section, 1u);
   EXPECT_GE(frames[0].pc, module.base);
   EXPECT_LT(frames[0].pc, module.base + module.size);
   /* The first frame lies inside the function that captured the context. */
   uint64_t start = (uint64_t)(uintptr_t)&PlatSignalTestWalk;
   EXPECT_GT(frames[0].pc, start);
   EXPECT_LT(frames[0].pc, start + 4096);
   EXPECT_LT(frames[0].frame, frames[1].frame);

   char name[64];
   uint64_t displacement = 0;
   EXPECT_FALSE(PlatDebugHelp_SymFromAddr(16, name, sizeof name, &displacement));
   EXPECT_FALSE(PlatDebugHelp_ModuleOfAddress(16, &module));
   EXPECT_EQ(ERROR_MOD_NOT_FOUND, PlatError_GetLast());
   ASSERT_TRUE(PlatDebugHelp_SymFromAddr((uint64_t)(uintptr_t)&malloc + 1, name, sizeof name,
                                         &displacement));
   EXPECT_EQ(1u, displacement);
}

}  // namespace
