/*
 * extModules.h --
 *
 *    Loadable extension modules: shared libraries of the display and input
 *    side, named by a module text "name[,arguments]". The name selects
 *    the file "<install>/extensions/lib<name>.so" (or, with the setting
 *    EXT_DIR_SETTING naming a safe directory, "<dir>/lib<name>.so"); the
 *    whole module text is handed to the library. A library is loaded
 *    once per path with a reference count and serves any number of
 *    instances, one per module text.
 *
 *    The library exports four entry points: EXT_ENTRY_INIT and
 *    EXT_ENTRY_SHUTDOWN (both optional), EXT_ENTRY_QUERY_VERSION and
 *    EXT_ENTRY_CREATE_INSTANCE. Each instance hands the library a host
 *    service table (ExtHostServices) and gets back the library's
 *    operations (ExtOps) and an instance handle.
 *
 *    The registry runs on the thread that owns the display and input side;
 *    the pointer and key services work only on the input thread (the mks
 *    thread, thread-table entry 1) and log anywhere else.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#define EXT_ENTRY_INIT "PqExt_Init"
#define EXT_ENTRY_SHUTDOWN "PqExt_Shutdown"
#define EXT_ENTRY_QUERY_VERSION "PqExt_QueryVersion"
#define EXT_ENTRY_CREATE_INSTANCE "PqExt_CreateInstance"
#define EXT_DIR_SETTING "mks.extensionDirectory"
/* The module texts the display side starts with, separated by ';'. */
#define EXT_LIST_SETTING "mks.extensions"

enum { EXT_HOST_VERSION = 1 };

struct ExtRegionAccess {
   uint32_t regionId;
   uint32_t offset;
};

struct ExtKey {
   uint16_t scanCode;
   uint8_t pressed;
};

/* The host's services, in this order; the library gets a pointer to version. */
struct ExtHostServices {
   uint32_t version;      // the negotiated version
   uint32_t tableSize;    // sizeof (ExtHostServices)
   void (*log)(const char *fmt, ...);
   void (*sendPointer)(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t wheel, uint8_t left,
                       uint8_t middle, uint8_t right, uint8_t reserved, uint8_t button4,
                       uint8_t button5);
   void (*sendKey)(ExtKey key);
   const char *hostString;   // the machine's configuration path
   bool (*writeRegion)(const ExtRegionAccess *access, const void *source, size_t length);
   bool (*readRegion)(void *destination, const ExtRegionAccess *access, size_t length);
};

/*
 * The library's operations: the version it implements first, its destroy fourth.
 *
 * Filled by the extension library itself and handed back by its instance entry
 * (ExtCreateInstanceFn), which extModules.cpp resolves when it loads the
 * library.
 */
struct ExtOps {
   uint32_t version;
   void (*reserved1)(void);
   void (*reserved2)(void);
   void (*destroy)(void *handle);
};

typedef void (*ExtInitFn)(void);
typedef void (*ExtShutdownFn)(void);
typedef uint32_t (*ExtQueryVersionFn)(const char *spec);
typedef bool (*ExtCreateInstanceFn)(const char *spec, uint32_t *version, const ExtOps **ops,
                                    void **handle);

struct ExtModule;
struct ExtInstance;

void Ext_Init(void);
/*
 * Creates an instance for each module text of EXT_LIST_SETTING (the
 * display side's start); one that fails is logged and skipped. The count
 * made.
 */
size_t Ext_CreateConfigured(void);
/* Destroys every live instance (the display side's stop). */
void Ext_Exit(void);
ExtInstance *ExtInstance_CreateFromSpec(const char *spec);
void ExtInstance_Destroy(ExtInstance *instance);

/* The library path of a name, or NULL (logged) when the name or the directory is refused. */
char *Ext_LibraryPath(const char *name);

/* Inspection: counts, an instance's short name, handle, negotiated version and its module's count. */
size_t Ext_ModuleCount(void);
size_t Ext_InstanceCount(void);
const char *ExtInstance_Name(const ExtInstance *instance);
void *ExtInstance_Handle(const ExtInstance *instance);
uint32_t ExtInstance_Version(const ExtInstance *instance);
int ExtInstance_ModuleRefs(const ExtInstance *instance);

/*
 * The graphics device's guest memory regions that the region services
 * read and write (its owner sets it; NULL: the services fail).
 */
struct GuestRegionTable;
void Ext_SetRegionTable(GuestRegionTable *table);
