/*
 * trapAPI.h --
 *
 *    Trapping the debugging functions of the platform's table
 *    (platform/platDebugApi.h): each entry's slot is found by module and
 *    function name, its pointer exchanged atomically for the replacement,
 *    and the previous pointer kept as the entry's trampoline, through
 *    which the replacement reaches the real function. Untrapping puts the
 *    trampolines back into the slots that still hold the replacement, so
 *    the library may be unloaded afterwards.
 *
 *    The thunk helpers build, over buffers of 32-bit code, what patching a
 *    machine-code entry point needs (the dispatch stub, the relocated
 *    first instructions, the return jump); this host patches no code.
 */

#pragma once

#include <atomic>
#include <cstdint>

struct PlatDebugApiSlot;

constexpr uint32_t TRAPAPI_THUNK_SIZE = 76;
constexpr uint32_t TRAPAPI_MAX_BACKUP = 64;

/*
 * Plain data, so that the tables are zero-initialised before any
 * constructor of the library runs; the trampoline is read and written
 * through std::atomic_ref.
 */
struct TrapAPIEntry {
   const char *name;                /* NULL ends a module's list */
   void *replacement;
   PlatDebugApiSlot *address;       /* the trapped slot; NULL when not trapped */
   void *trampoline;                /* the function the slot held before (atomic access) */
   uint8_t thunk[TRAPAPI_THUNK_SIZE];
};

struct TrapAPIModule {
   const char *name;                /* NULL ends the table */
   TrapAPIEntry *entries;
};

/* Traps every entry of the table (a module or function the platform's table lacks is skipped). */
bool TrapAPI_Trap(TrapAPIModule *table);
/* Puts every trapped slot back at its real function. TRUE. */
bool TrapAPI_Untrap(TrapAPIModule *table);
/*
 * The trampoline of the first entry whose function name (and module name
 * when given) matches without regard to case; NULL when none matches or
 * that entry is not trapped.
 */
void *TrapAPI_GetOriginal(TrapAPIModule *table, const char *function, const char *module);
/* The first entry matching as TrapAPI_GetOriginal matches; NULL when none does. */
TrapAPIEntry *TrapAPI_FindEntry(TrapAPIModule *table, const char *function, const char *module);

/*
 * The patch helpers over buffers of 32-bit code. Addresses are the 32-bit
 * values of the buffers' own addresses; a buffer is readable for 15 bytes
 * past the last instruction that is decoded.
 */

/*
 * The length of the whole instructions at `address` to move so that at
 * least `minimum` bytes are free, stopping after the first JMP
 * (*firstIsJump when it is the very first instruction); 0 when an
 * instruction cannot be decoded.
 */
uint32_t GetNumberOfBytesToBackup(uint32_t minimum, const uint8_t *address, bool *firstIsJump);
/*
 * Copies the `length` bytes of whole instructions at `source` to
 * `destination`, relocating 5-byte relative CALLs (anywhere) and a 5-byte
 * relative JMP that ends the copy; FALSE at any other control transfer.
 */
bool BackupBytesForPatch(uint8_t *destination, const uint8_t *source, uint32_t length);
/*
 * Writes the thunk: 0x68 replacement 0xC3, the relocated first `length`
 * bytes of `entry`, 0x68 (entry + length) 0xC3.
 */
bool ThunkCreate(uint8_t *thunk, uint32_t replacement, const uint8_t *entry, uint32_t length);
/*
 * Patches the entry point of a code buffer: builds its thunk in `thunk`
 * (TRAPAPI_THUNK_SIZE bytes) and writes the 5-byte jump or 6-byte push
 * form over the entry. FALSE, with the entry untouched, when the entry
 * cannot take the patch.
 */
bool TrapAPI_PatchCode(uint8_t *entry, uint8_t *thunk, uint32_t replacement);
