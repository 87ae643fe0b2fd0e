/*
 * platSpooler.h --
 *
 *    The print spooler's calls in their Windows form, over CUPS: the
 *    user's default printer (GetDefaultPrinterA, SetDefaultPrinterA),
 *    printer connections (AddPrinterConnectionA), the printers' level-2
 *    records (EnumPrintersW, OpenPrinterW, GetPrinterW, SetPrinterW,
 *    ClosePrinter) and their sharing. The built-in module "winspool.drv"
 *    of platform/platDynLib.h exports the first three.
 *
 *    A printer is a CUPS destination; its name is the destination's name
 *    ("name/instance" for an instance), in UTF-8, which is this host's
 *    ANSI code page. The queues come from one backend table: CUPS (the
 *    server CUPS_SERVER or the client configuration names), or a scripted
 *    one that tests install.
 *
 *    A queue of this host is local (attribute 0x40, listed for
 *    PRINTER_ENUM_LOCAL); a queue the server only forwards to another
 *    host, or one it found on the network, is a connection (0x10, listed
 *    for PRINTER_ENUM_CONNECTIONS). A queue is shared (0x08) when its
 *    "printer-is-shared" is true, and always under its own name: the
 *    share name is the queue's name, shared or not, and SetPrinterW keeps
 *    it whatever name it is given.
 *
 *    Failures return false with the Windows error as the thread's last
 *    error: 2 no default printer, 5 the server refused a change, 6 no
 *    printer handle, 50 a change the spooler cannot make, 87 a bad
 *    parameter, 122 buffer too small (with the size needed), 123 a server
 *    name, 124 an information level other than 2, 1004 enumeration flags
 *    other than local and connections, 1801 a printer the spooler does
 *    not know.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLATSPOOLER_ERROR_INVALID_LEVEL = 124,
   PLATSPOOLER_ERROR_INVALID_PRINTER_NAME = 1801,
};

/* EnumPrintersW: which printers to list. */
enum : uint32_t {
   PLATSPOOLER_ENUM_LOCAL = 0x2,
   PLATSPOOLER_ENUM_CONNECTIONS = 0x4,
};

/* PlatPrinterInfo2.attributes. */
enum : uint32_t {
   PLATSPOOLER_ATTRIBUTE_DEFAULT = 0x04,
   PLATSPOOLER_ATTRIBUTE_SHARED = 0x08,
   PLATSPOOLER_ATTRIBUTE_NETWORK = 0x10,
   PLATSPOOLER_ATTRIBUTE_LOCAL = 0x40,
};

/* OpenPrinterW: the access asked for; SetPrinterW needs ADMINISTER. */
enum : uint32_t {
   PLATSPOOLER_ACCESS_ADMINISTER = 0x4,
   PLATSPOOLER_ACCESS_USE = 0x8,
   PLATSPOOLER_ALL_ACCESS = 0x000F000C,
};

/*
 * A printer's level-2 record (PRINTER_INFO_2W, the fields this system
 * reads). In a buffer filled by EnumPrintersW or GetPrinterW the records
 * come first and the texts they point to follow them in the same buffer.
 */
struct PlatPrinterInfo2 {
   char16_t *printerName;     /* "queue" or "queue/instance" */
   char16_t *shareName;       /* the queue's name */
   char16_t *portName;        /* the device URI, or empty */
   char16_t *driverName;      /* the make and model, or empty */
   char16_t *comment;         /* the description, or empty */
   char16_t *location;        /* or empty */
   void *securityDescriptor;  /* always NULL: the spooler keeps the security */
   uint32_t attributes;       /* PLATSPOOLER_ATTRIBUTE_* */
};

/* OpenPrinterW's defaults (PRINTER_DEFAULTSW); only the access is used. */
struct PlatPrinterDefaults {
   const char16_t *dataType;
   void *devMode;
   uint32_t desiredAccess;
};

/* An open printer (OpenPrinterW's handle). */
typedef struct PlatPrinter PlatPrinter;

/* One queue as a backend reports it; the texts are UTF-8 (NULL: none). */
struct PlatSpoolerQueue {
   const char *name;   /* "queue" or "queue/instance" */
   const char *comment;
   const char *location;
   const char *driver;
   const char *port;
   bool remote;        /* a connection to another host's printer */
   bool shared;
   bool isDefault;
};

/* Called for each queue; the record lives for the call only. */
typedef void (*PlatSpoolerVisitFn)(const PlatSpoolerQueue *queue, void *data);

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
   /* Visits every queue in the spooler's order (NULL: there are none). */
   bool (*enumerate)(PlatSpoolerVisitFn visit, void *data, uint32_t *error);
   /* Shares the named printer's queue, or stops sharing it (NULL: fails with 50). */
   bool (*setShared)(const char *name, bool shared, uint32_t *error);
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

/*
 * EnumPrintersW at level 2: the printers of the kinds in flags (local,
 * connections; 0 lists none), in the spooler's order, packed into buffer
 * of size bytes; *needed is the size the whole list takes and *returned
 * the number of records written. No buffer, or one too small, fails with
 * 122 (*needed set, *returned 0) unless there is nothing to list, which
 * succeeds. name must be NULL or empty (this host's spooler).
 */
bool PlatSpooler_EnumPrinters(uint32_t flags, const char16_t *name, uint32_t level,
                              uint8_t *buffer, uint32_t size, uint32_t *needed,
                              uint32_t *returned);

/*
 * OpenPrinterW: a handle on a printer the spooler knows (1801 otherwise),
 * with the access of defaults (NULL: PLATSPOOLER_ACCESS_USE). The name is
 * compared without regard to case. Closed with PlatSpooler_ClosePrinter.
 */
bool PlatSpooler_OpenPrinter(const char16_t *name, PlatPrinter **printer,
                             const PlatPrinterDefaults *defaults);

/*
 * GetPrinterW at level 2: the printer's record as the spooler has it now,
 * in the buffer protocol of PlatSpooler_EnumPrinters (one record). A
 * printer gone since it was opened fails with 1801.
 */
bool PlatSpooler_GetPrinter(PlatPrinter *printer, uint32_t level, uint8_t *buffer,
                            uint32_t size, uint32_t *needed);

/*
 * SetPrinterW at level 2 with command 0: shares the printer's queue when
 * info's attributes have PLATSPOOLER_ATTRIBUTE_SHARED, else stops sharing
 * it (nothing is asked of the server when that is already so). Needs a
 * handle opened with PLATSPOOLER_ACCESS_ADMINISTER (5). The share name is
 * the queue's whatever info says; a security descriptor, or a comment,
 * location, driver or port other than the spooler's, fails with 50, as
 * does sharing a connection.
 */
bool PlatSpooler_SetPrinter(PlatPrinter *printer, uint32_t level, const uint8_t *info,
                            uint32_t command);

/* ClosePrinter: frees the handle (NULL fails with 6). */
bool PlatSpooler_ClosePrinter(PlatPrinter *printer);
