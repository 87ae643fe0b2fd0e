/*
 * vmencryptorInt.h --
 *
 *    Inside the VM encryptor: owners of dictionaries and key caches, the
 *    machine's data-file keys as its configuration holds them, the lists
 *    of its data files and disks, and the disk operations in use.
 */
#pragma once

#include <string>
#include <vector>

#include "vmencryptor/vmencryptor.h"

/* The configuration version of the current layout (the one with snapshots). */
constexpr int VMENCRYPTOR_CURRENT_CONFIG_VERSION = 8;

/* "config.version" of a configuration (1 when it names none). */
int VMEncryptorConfigVersion(Dictionary *dict);

struct VMEncryptorDict {
   Dictionary *d;
   VMEncryptorDict();
   ~VMEncryptorDict();
   VMEncryptorDict(const VMEncryptorDict &) = delete;
   VMEncryptorDict &operator=(const VMEncryptorDict &) = delete;
};

struct VMEncryptorRing {
   KeySafeUserRing *r = nullptr;
   VMEncryptorRing() = default;
   ~VMEncryptorRing();
   VMEncryptorRing(const VMEncryptorRing &) = delete;
   VMEncryptorRing &operator=(const VMEncryptorRing &) = delete;
};

/* "dataFileKey" and "ancestorDataFileKeys", and the ring a disk of the machine opens with. */
struct VMEncryptorKeys {
   CryptoKey *dataKey = nullptr;
   KeySafeUserRing *ancestors = nullptr;
   KeySafeUserRing *diskKeys = nullptr;   /* ancestors and the data key; NULL when neither */
   VMEncryptorKeys() = default;
   ~VMEncryptorKeys();
   VMEncryptorKeys(const VMEncryptorKeys &) = delete;
   VMEncryptorKeys &operator=(const VMEncryptorKeys &) = delete;
};

VMEncryptorError VMEncryptorReadDataKeys(Dictionary *dict, VMEncryptorKeys *keys);
/* The ring of ancestors plus key (either may be NULL; NULL when both are). */
VMEncryptorError VMEncryptorMakeDiskKeys(KeySafeUserRing *ancestors, CryptoKey *key,
                                         KeySafeUserRing **ring);

/* The NVRAM file, its ".sav" backup and the suspend state files that exist (full paths). */
int VMEncryptorListDataFiles(const char *configPath, Dictionary *dict, KeyLocatorState *keyRing,
                             KeySafeUserRing *keyCache, std::vector<std::string> *files);
/* The current state's disks (full paths). */
int VMEncryptorListDisks(const char *configPath, KeyLocatorState *keyRing,
                         KeySafeUserRing *keyCache, std::vector<std::string> *disks);

const VMEncryptorDiskOps *VMEncryptorDisks(void);
