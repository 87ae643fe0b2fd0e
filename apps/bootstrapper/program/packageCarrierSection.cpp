/*
 * packageCarrierSection.cpp --
 *
 *    The program's position carrier: 8 read-only, allocated bytes in a
 *    section of their own (kept by strip), 0 until the pack command gives
 *    a copy of the program its container. Read and rewritten in the file
 *    only (CBzipPackage), never through this variable.
 */
#include <cstdint>

__attribute__((section(".pqpkgpos"), used, aligned(8))) extern const uint64_t
   gPackagePosition = 0;
