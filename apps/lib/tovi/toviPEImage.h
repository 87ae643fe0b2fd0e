/*
 * toviPEImage.h --
 *
 *    The host PE image reader: the file of a module the debuggee loaded,
 *    opened on the host so that code absent from the recording can be read
 *    by virtual address (with base relocations when the module sits at
 *    another base than its preferred one), and the module's CodeView
 *    record found.
 *
 *    Only 32-bit (PE32) x86 files are taken. Every offset and length the
 *    file gives is checked against the file before it is used, so a
 *    truncated or malformed file is refused and nothing outside it read.
 *    An image is used by one thread at a time; it holds at most one view.
 */

#pragma once

#include <cstddef>
#include <cstdint>

struct PlatFile;
struct PlatFileMap;

constexpr uint32_t TOVI_PE_SECTION_HEADER_SIZE = 40;
constexpr uint32_t TOVI_PE_DEBUG_ENTRY_SIZE = 28;

struct TOVIPEImage {
   PlatFile *file;
   PlatFileMap *mapping;
   const uint8_t *view;      /* the current view, or NULL */
   uint64_t viewOffset;      /* file offset of view[0] */
   size_t viewSize;
   uint64_t fileSize;

   uint32_t numSections;
   bool relocsStripped;
   uint8_t *sections;        /* numSections 40-byte section headers */

   uint32_t preferredBase;
   uint32_t actualBase;
   uint32_t debugDirAddr;    /* actual base + RVA */
   int64_t debugDirSize;     /* -1 when absent */
   uint32_t relocDirRva;
   int64_t relocDirSize;     /* -1 when absent */
   uint8_t *relocs;          /* the relocation directory, read at its first use */

   const char *message;      /* static text of the last failure; NULL after a success */
};

/*
 * Opens the file at path (UTF-16) for an image loaded at actualBase (0:
 * the preferred base). NULL on failure; *message (when given) then says
 * why.
 */
TOVIPEImage *TOVIPEImage_Open(const char16_t *path, uint32_t actualBase,
                              const char **message = nullptr);
/* The UTF-8 form of TOVIPEImage_Open. */
TOVIPEImage *TOVIPEImage_OpenUtf8(const char *path, uint32_t actualBase,
                                  const char **message = nullptr);

/* Unmaps the view, closes mapping and file and frees the image (NULL is fine). */
void TOVIPEImage_Close(TOVIPEImage *image);

/*
 * Copies length bytes at virtual address addr into buffer from the
 * sections that hold them (code sections only with codeOnly). FALSE with
 * the image's message when a byte lies in no such section or outside the
 * file.
 */
bool TOVIPEImage_Read(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length,
                      bool codeOnly);

/*
 * Applies the base relocations that fall into buffer, which holds the
 * file's bytes of [addr, addr + length). A relocated dword that straddles
 * either end is read whole from the file and only its bytes inside the
 * buffer change.
 */
bool TOVIPEImage_Relocate(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length);

/* TOVIPEImage_Read, then TOVIPEImage_Relocate. */
bool TOVIPEImage_ReadRelocated(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length,
                               bool codeOnly);

/* The debug directory's virtual address and size; FALSE when the file has none. */
bool TOVIPEImage_GetDebugDirectory(TOVIPEImage *image, uint32_t *addr, uint32_t *size);

/*
 * Finds the CodeView record of the debug directory at dirAddr of size
 * bytes: for "NB10" the 8 bytes of signature and age, for "RSDS" the 20
 * bytes of GUID and age. fromFile reads the directory from the file;
 * reading it from guest memory is the debuggee view's and is refused here
 * ("Failed to read debug data directory entry").
 */
bool TOVIPEImage_FindCodeView(TOVIPEImage *image, uint32_t dirAddr, uint32_t size, bool fromFile,
                              uint32_t *recordAddr, uint32_t *recordSize);
