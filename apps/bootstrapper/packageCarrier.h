/*
 * packageCarrier.h --
 *
 *    The position carrier of an installer file: the 8 bytes that stand
 *    for resource RT_RCDATA 99 (language 0x0400) and hold the offset where
 *    the payload container begins. In a program of this host (ELF64) it is
 *    the allocated section ".pqpkgpos" of exactly 8 bytes; in a Windows
 *    image (PE) it is resource 99 itself. The carrier is found by reading
 *    the file's headers through the reader below, every offset and size
 *    checked against the file's size; nothing is loaded or run, so the
 *    bytes can be rewritten in place and the file's size never changes.
 */
#pragma once

#include <cstdint>

/* Reads exactly count bytes at offset of the file (false otherwise). */
struct PackageCarrierReader {
   uint64_t size;
   bool (*read)(void *context, uint64_t offset, void *buffer, uint32_t count);
   void *context;
};

enum PackageCarrierResult {
   PACKAGE_CARRIER_PLAIN,        /* no carrier: the file is a plain container */
   PACKAGE_CARRIER_FOUND,        /* *offset is where the 8 bytes lie */
   PACKAGE_CARRIER_ABSENT,       /* an image without the section or resource */
   PACKAGE_CARRIER_UNREADABLE,   /* said to be an image but neither ELF nor PE */
};

/*
 * Finds the carrier. executableName: the file's extension is "exe" or
 * "dll"; such a file must be an ELF or PE image. A file of any other name
 * has a carrier only when it begins with the ELF magic.
 */
PackageCarrierResult PackageCarrier_Find(const PackageCarrierReader &reader, bool executableName,
                                         uint64_t *offset);

/* The section name of the carrier in a program of this host. */
extern const char kPackageCarrierSection[];
