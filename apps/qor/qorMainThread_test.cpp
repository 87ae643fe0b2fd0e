/*
 * qorMainThread_test.cpp --
 *
 *    The test program's main thread is registered as the VM process
 *    registers its own (id 0) before any test runs, so that every test
 *    sees the same thread ids whether it runs alone or after others in
 *    one process (the first registration of a process is the one that
 *    counts).
 */
#include "thread/vthread.h"

#include <gtest/gtest.h>

namespace {

class QorMainThread : public ::testing::Environment {
public:
   void SetUp() override { VThread_Init(0, "qor"); }
};

[[maybe_unused]] ::testing::Environment *const qorMainThread =
   ::testing::AddGlobalTestEnvironment(new QorMainThread);

}  // namespace
