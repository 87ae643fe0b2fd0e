/*
 * platSpooler.h --
 *
 *    The print spooler's calls in their Windows form, over CUPS: the
 *    user's default printer (GetDefaultPrinterA, SetDefaultPrinterA) and
 *    printer connections (AddPrinterConnectionA). The built-in module
 *    "winspool.drv" of platform/platDynLib.h exports them.
 *
 *    A printer is a CUPS destination; its name is the destination's name
 *    ("name/instance" for an instance), in UTF-8, which is this host's
 *    ANSI code page. The queues come from one backend table: CUPS (the
 *    server CUPS_SERVER or the client configuration names), or a scripted
 *    one that tests install.
 *
 *    Failures return false with the Windows error as the thread's last
 *    error: 2 no default printer, 122 buffer too small (with the size
 *    needed), 87 a bad parameter, 1801 a printer the spooler does not know.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLATSPOOLER_ERROR_INVALID_PRINTER_NAME = 1801,
};

/*
 * Where the spooler's queues come from. Each call returns its result and
 * leaves a Windows error in *error when it fails.
 */
struct PlatSpoolerBackend {
   /* The user's default printer (a new string, freed with free) or NULL. */
   char *(*getDefault)(uint32_t *error);
   /* Makes the named printer the user's default. */
   bool (*setDefault)(const char *name, uint32_t *error);
   /* Whether the named printer can be reached (a connection to it exists). */
   bool (*connect)(const char *name, uint32_t *error);
};

/* Replaces the backend (NULL: CUPS again); for tests. The table must outlive its use. */
void PlatSpooler_SetBackend(const PlatSpoolerBackend *backend);

/*
 * GetDefaultPrinterA: the default printer's name with its NUL into
 * buffer of *size characters; *size becomes the length with the NUL.
 * No buffer, or one too small, fails with 122 and *size the length
 * needed; no default printer fails with 2.
 */
bool PlatSpooler_GetDefaultPrinter(char *buffer, uint32_t *size);

/* SetDefaultPrinterA: the named printer becomes the user's default (NULL or "" fails with 87). */
bool PlatSpooler_SetDefaultPrinter(const char *name);

/* AddPrinterConnectionA: true when the spooler knows the named printer, else 1801. */
bool PlatSpooler_AddPrinterConnection(const char *name);
