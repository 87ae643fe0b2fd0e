/*
 * benchProcess.cpp --
 *
 *    Linked into every benchmark program: before any case runs, the
 *    process starts and joins one thread, so that both sides of each pair
 *    run in a process that has had threads, as the VM process always has.
 *    Until a process makes its first thread the C library takes its
 *    mutexes (and others their reference counts) without the lock prefix,
 *    which made a std::mutex three times cheaper than in any real process
 *    and a reference that used one faster than the work it stands for.
 */
#include <thread>

namespace {

[[maybe_unused]] const bool benchProcessHasThreads = [] {
   std::thread([] {}).join();
   return true;
}();

}  // namespace
