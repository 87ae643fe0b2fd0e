/*
 * platRegistry.h --
 *
 *    The registry: hives of keys holding typed values, kept in two SQLite
 *    databases under the machine root so that any number of processes and
 *    threads read and write it at once without losing an update:
 *
 *       $PELQAR_ROOT/registry/registry.db   keys that persist
 *       $PELQAR_ROOT/run/registry.db        volatile keys (REG_OPTION_VOLATILE)
 *
 *    The run directory stands for what lives until the machine restarts:
 *    removing it is a restart for the registry, and the volatile keys are
 *    gone (the next call recreates an empty volatile store, with the
 *    HARDWARE keys that Windows builds at boot: the processors' names).
 *    A fresh persistent store holds what Windows setup writes:
 *    "ProgramFilesDir" ("C:\Program Files") and "CommonFilesDir"
 *    ("C:\Program Files\Common Files") under
 *    HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion.
 *
 *    Names (keys and values) are UTF-8 and compared without regard to
 *    ASCII case; key paths separate components with '\'. Value data are
 *    the bytes the wide registry calls hold: REG_SZ, REG_EXPAND_SZ and
 *    REG_MULTI_SZ data are UTF-16LE with their terminators, as
 *    RegSetValueExW stores them.
 *
 *    Every call returns a Windows error number as the registry calls do
 *    (ERROR_SUCCESS, 2 missing key or value, 5 access denied, 6 bad
 *    handle, 234 buffer too small, 259 end of an enumeration, ...) and
 *    does not touch the thread's last error.
 */
#pragma once

#include <cstdint>

#include "platform/platError.h"

typedef struct PlatRegKey *HKEY;
struct PlatSecurityDescriptor;

/* The predefined hive handles. */
#define HKEY_CLASSES_ROOT   ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER   ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE  ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS          ((HKEY)(uintptr_t)0x80000003u)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005u)

/* Registry errors beyond platError.h. */
enum : uint32_t {
   ERROR_KEY_DELETED = 1018,
   ERROR_CHILD_MUST_BE_VOLATILE = 1021,
};

/* Value types. */
enum : uint32_t {
   REG_NONE = 0,
   REG_SZ = 1,
   REG_EXPAND_SZ = 2,
   REG_BINARY = 3,
   REG_DWORD = 4,
   REG_DWORD_BIG_ENDIAN = 5,
   REG_MULTI_SZ = 7,
   REG_QWORD = 11,
};

/* Key options and dispositions of PlatReg_CreateKey. */
enum : uint32_t {
   REG_OPTION_NON_VOLATILE = 0,
   REG_OPTION_VOLATILE = 1,
   REG_CREATED_NEW_KEY = 1,
   REG_OPENED_EXISTING_KEY = 2,
};

/*
 * Access rights. A handle allows what it was opened for: values are read
 * with KEY_QUERY_VALUE, written and deleted with KEY_SET_VALUE, sub-keys
 * created with KEY_CREATE_SUB_KEY and enumerated with
 * KEY_ENUMERATE_SUB_KEYS. The WOW64 view flags are accepted and ignored
 * (there is one view).
 */
enum : uint32_t {
   KEY_QUERY_VALUE = 0x0001,
   KEY_SET_VALUE = 0x0002,
   KEY_CREATE_SUB_KEY = 0x0004,
   KEY_ENUMERATE_SUB_KEYS = 0x0008,
   KEY_NOTIFY = 0x0010,
   KEY_CREATE_LINK = 0x0020,
   KEY_WOW64_64KEY = 0x0100,
   KEY_WOW64_32KEY = 0x0200,
   KEY_READ = 0x20019,
   KEY_WRITE = 0x20006,
   KEY_ALL_ACCESS = 0xF003F,
   PLATREG_READ_CONTROL = 0x20000,
   PLATREG_WRITE_DAC = 0x40000,
   PLATREG_WRITE_OWNER = 0x80000,
};

/* Longest key-name component and value name, in UTF-16 units. */
enum {
   PLATREG_MAX_KEY_NAME = 255,
   PLATREG_MAX_VALUE_NAME = 16383,
};

/*
 * RegOpenKeyExW: opens sub-key (NULL or "" for key itself) of key.
 * 2 when it does not exist.
 */
int32_t PlatReg_OpenKey(HKEY key, const char *subKey, uint32_t options, uint32_t access,
                        HKEY *result);

/*
 * RegCreateKeyExW: opens sub-key of key, creating it and any missing key
 * on the way with the given options. A key under a volatile key must be
 * volatile (ERROR_CHILD_MUST_BE_VOLATILE). disposition may be NULL.
 */
int32_t PlatReg_CreateKey(HKEY key, const char *subKey, const char *className,
                          uint32_t options, uint32_t access, HKEY *result,
                          uint32_t *disposition);

/*
 * RegCreateKeyExW with security attributes: as PlatReg_CreateKey, and a
 * key it creates keeps security (NULL: none) as its security descriptor.
 * Opening a key that has one (here or with PlatReg_OpenKey) needs its
 * DACL to grant the process's token the access asked for (generic rights
 * mapped to KEY_READ, KEY_WRITE, KEY_READ and KEY_ALL_ACCESS), else 5.
 * A key without one grants every right. An existing key keeps its own.
 */
int32_t PlatReg_CreateKeyWithSecurity(HKEY key, const char *subKey, const char *className,
                                      uint32_t options, uint32_t access,
                                      const PlatSecurityDescriptor *security, HKEY *result,
                                      uint32_t *disposition);

/*
 * RegSetKeySecurity: replaces the parts of the key's security that
 * information names (PLAT_OWNER_, PLAT_GROUP_, PLAT_DACL_SECURITY_INFORMATION)
 * with security's. The handle needs WRITE_DAC for the DACL and
 * WRITE_OWNER for the owner or group (else 5); a SACL needs a privilege
 * nobody holds here (1314); a hive's root is refused (5).
 */
int32_t PlatReg_SetKeySecurity(HKEY key, uint32_t information,
                               const PlatSecurityDescriptor *security);

/*
 * RegGetKeySecurity: the key's security as a self-relative descriptor
 * (owner, group and DACL that it has; a key without security gives a
 * descriptor of none of them, which grants everything). information is
 * not used beyond refusing a SACL (1314). The handle needs READ_CONTROL
 * (else 5); a short or missing buffer gives 122 with the size needed.
 */
int32_t PlatReg_GetKeySecurity(HKEY key, uint32_t information, void *descriptor,
                               uint32_t *size);

/* RegCloseKey. Closing a predefined handle succeeds and does nothing. */
int32_t PlatReg_CloseKey(HKEY key);

/*
 * RegQueryValueExW: name NULL or "" is the key's default value. type,
 * data and size may each be NULL. With data NULL the size needed is
 * reported in *size; a buffer smaller than the value gives 234 with the
 * size needed in *size.
 */
int32_t PlatReg_QueryValue(HKEY key, const char *name, uint32_t *type, uint8_t *data,
                           uint32_t *size);

/* RegSetValueExW: stores size bytes of data as the value name of type. */
int32_t PlatReg_SetValue(HKEY key, const char *name, uint32_t type, const uint8_t *data,
                         uint32_t size);

/* RegDeleteValueW. */
int32_t PlatReg_DeleteValue(HKEY key, const char *name);

/* RegDeleteKeyW: a key that still has sub-keys is refused with 5. */
int32_t PlatReg_DeleteKey(HKEY key, const char *subKey);

/*
 * RegDeleteTreeW on sub-key of key: the key with every key and value
 * below it. 2 when it does not exist.
 */
int32_t PlatReg_DeleteTree(HKEY key, const char *subKey);

/*
 * RegEnumKeyExW: the index'th sub-key (names in case-insensitive order)
 * as new strings (free()); className and lastWriteTime (a FILETIME) may
 * be NULL. 259 past the last one.
 */
int32_t PlatReg_EnumKey(HKEY key, uint32_t index, char **name, char **className,
                        uint64_t *lastWriteTime);

/*
 * RegEnumValueW: the index'th value (in the order they were first set);
 * its name as a new string, the data as PlatReg_QueryValue reports them.
 * 259 past the last one.
 */
int32_t PlatReg_EnumValue(HKEY key, uint32_t index, char **name, uint32_t *type,
                          uint8_t *data, uint32_t *size);

/* Flags of PlatReg_RestoreKey. */
enum : uint32_t {
   REG_WHOLE_HIVE_VOLATILE = 0x1,
   REG_REFRESH_HIVE = 0x2,
   REG_NO_LAZY_FLUSH = 0x4,
   REG_FORCE_RESTORE = 0x8,
   ERROR_REGISTRY_CORRUPT = 1015,
};

/*
 * The largest file PlatReg_SaveKey writes (a larger subtree is not saved,
 * 8) and PlatReg_RestoreKey reads (a larger file is 1015, and is not read).
 */
constexpr uint64_t PLATREG_MAX_HIVE_SIZE = 64ull << 20;
/*
 * The most keys (the saved one included) and values (of all its keys) a
 * file holds that PlatReg_RestoreKey restores: a file within the size
 * bound may name millions of empty keys, each a row of the store.
 */
constexpr uint32_t PLATREG_MAX_HIVE_KEYS = 100000;
constexpr uint32_t PLATREG_MAX_HIVE_VALUES = 1000000;

/*
 * RegSaveKeyW: writes the key's subtree (the keys of its store, with
 * their classes, values, types and descriptors) to file (a path in either
 * syntax of platform/platPath.h), a file of the platform's own format
 * ("PQREGHIVE1"), made for its owner only. security is not used (the
 * file takes the default). Needs an administrator with the backup
 * privilege enabled (platform/platAccessControl.h, else 1314); 183 when
 * the file exists. The handle's own access is not checked: the
 * privilege stands for it, and a descriptor of a key below does not stop
 * the save.
 */
int32_t PlatReg_SaveKey(HKEY key, const char *file, const void *security);

/*
 * RegRestoreKeyW: replaces the key's values and sub-keys (and, below a
 * hive's root, its descriptor when the file has one) with those of a file
 * of PlatReg_SaveKey, in one transaction. Needs an administrator with the
 * restore privilege enabled (else 1314); 2 when the file is missing, 1015
 * when it is no such file (nothing is changed): no regular file (a FIFO is
 * opened without waiting for a writer, and not read), one that does not
 * begin with the format's magic (nothing more is read) or one larger than
 * PLATREG_MAX_HIVE_SIZE; 1450 (nothing is changed) for a file of more
 * than PLATREG_MAX_HIVE_KEYS keys or PLATREG_MAX_HIVE_VALUES values; 87
 * for flags beyond the four above (which change nothing else here). The
 * file is checked whole before the store is touched, then its keys go
 * into the store one by one: memory does not grow with their number.
 */
int32_t PlatReg_RestoreKey(HKEY key, const char *file, uint32_t flags);

/*
 * RegCopyTreeW: copies the values and sub-keys of key\subKey (NULL or ""
 * the key itself) into destination, keys created as needed (with default
 * security) and values overwritten. Every key of the source is opened
 * with KEY_READ; the first one refused ends the copy with its error,
 * leaving what was copied so far, as Windows does. A destination that is
 * the source or lies inside it is refused with ERROR_INVALID_PARAMETER
 * before anything is copied.
 */
int32_t PlatReg_CopyTree(HKEY key, const char *subKey, HKEY destination);
