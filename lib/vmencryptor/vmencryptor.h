/*
 * vmencryptor.h --
 *
 *    The VM encryptor: changes how a virtual machine's files are protected.
 *    It encrypts, decrypts or re-encrypts every file of a machine (the
 *    configuration, NVRAM, suspend state, disks) under new keys, gives an
 *    encrypted machine fresh data keys, changes or resets the password
 *    that protects its keys, re-keys a configuration file, and checks that
 *    each file is in the state the configuration claims.
 *
 *    Re-encryption runs in three phases (vmencryptorReencrypt.cpp;
 *    VMEncryptor_ReencryptVM and VMEncryptor_RekeyVM through Reencrypt,
 *    VMEncryptor_MigrateVM the same way):
 *
 *       (none) --Prepare--> prepared (configuration loaded and unlocked)
 *       prepared --already in the wanted state, nothing to re-key--> done
 *       prepared --BuildState, Start--> started (a new copy of every file
 *                     written beside it; nothing visible yet)
 *       prepared, started --a failure or a cancel: the state's release
 *                     abandons the copies--> every file as it was
 *       started --Commit (CommitLegacy for a migration)--> committed (each
 *                     file replaced by its copy, the configuration written
 *                     last, then the snapshots' copies: CommitSnapshots)
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"

struct CryptoKey;
struct Dictionary;
struct KeyLocatorState;
struct KeySafeUserRing;

typedef int VMEncryptorError;

enum {
   VMENCRYPTOR_SUCCESS = 0,
   VMENCRYPTOR_NOMEM = 1,
   VMENCRYPTOR_UNKNOWN = 2,
   VMENCRYPTOR_DICTIONARY = 3,
   VMENCRYPTOR_KEYLOCATOR = 4,
   VMENCRYPTOR_KEYSAFE = 5,
   VMENCRYPTOR_FILEIO = 6,
   VMENCRYPTOR_CORRUPTED = 7,
   VMENCRYPTOR_NOT_ENCRYPTED = 8,
   VMENCRYPTOR_BAD_PARAM = 9,
   VMENCRYPTOR_CRYPTO = 10,
   VMENCRYPTOR_DISKLIB = 11,
   VMENCRYPTOR_NEED_AUTH_KEYS = 12,
   VMENCRYPTOR_CANCELLED = 13,
   VMENCRYPTOR_NOT_PASSWORD_PROTECTED = 14,
   VMENCRYPTOR_HAS_CHECKPOINT = 15,
   VMENCRYPTOR_NOT_PRIVATE_KEY = 16,
   VMENCRYPTOR_KEY_DOES_NOT_WORK = 17,
   VMENCRYPTOR_CANNOT_UNLOCK = 18,
   VMENCRYPTOR_SNAPSHOT = 19,
   VMENCRYPTOR_LINKED_CLONES = 20,
   VMENCRYPTOR_NO_SPACE = 21,
   VMENCRYPTOR_LEGACY_VM = 22,   /* a configuration older than the current layout */
};

/* Protection states ("cryptoState"). */
typedef enum VMEncryptorCryptoState {
   VMENCRYPTOR_STATE_NONE = 0,
   VMENCRYPTOR_STATE_ENCRYPTED = 1,
   VMENCRYPTOR_STATE_OBFUSCATED = 2,
   VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED = 3,
} VMEncryptorCryptoState;

/* Options of VMEncryptor_ReencryptVM and VMEncryptor_RekeyVM. */
enum : uint32_t {
   VMENCRYPTOR_OPT_REKEY_DATA = 0x1,      /* new data keys even when the data stays encrypted */
   VMENCRYPTOR_OPT_DISK_OP_MASK = 0xf00,  /* the disk operation (VMEncryptor_DiskOpOption) */
};

/* The format every disk is rewritten in while the machine's files are re-encrypted. */
enum {
   VMENCRYPTOR_DISK_OP_NONE = 0,         /* each disk keeps its format */
   VMENCRYPTOR_DISK_OP_TO_FLAT = 1,      /* preallocated (a disk with a parent stays sparse) */
   VMENCRYPTOR_DISK_OP_UNCOMPRESS = 2,   /* sparse without compression */
   VMENCRYPTOR_DISK_OP_COMPRESS = 3,     /* sparse, compressed */
};

/* The option bits of a disk operation. */
constexpr uint32_t
VMEncryptor_DiskOpOption(int diskOp)
{
   return ((uint32_t)diskOp << 8) & VMENCRYPTOR_OPT_DISK_OP_MASK;
}

/* (data, percent, committing); false cancels (ignored while committing). */
typedef bool (*VMEncryptorProgressFunc)(void *data, int percent, bool committing);

/*
 * The disk library's re-encryption of one disk, which the encryptor runs
 * for every disk of the machine. oldKeys open the disk as it is (NULL: a
 * plain disk); newKeys are the keys the disk's descriptor is sealed for
 * (NULL: in the clear), and encryptData whether its data is encrypted
 * under them as well (an obfuscated machine's data stays in the clear);
 * diskOp (VMENCRYPTOR_DISK_OP_*) the format of the copy. start writes
 * the new copy beside the disk (none when the data stays as it is) and
 * returns a handle; commit puts it in place and seals the descriptor;
 * abort drops it.
 *
 * Filled by this module with the disk library's calls (vmencryptorDisks.cpp);
 * VMEncryptor_SetDiskOps puts another in only for tests.
 */
struct VMEncryptorDiskOps {
   DiskLibError (*getSize)(void *data, const char *path, KeySafeUserRing *keys, uint64_t *bytes);
   DiskLibError (*reencryptStart)(void *data, const char *path, KeySafeUserRing *oldKeys,
                                  KeySafeUserRing *newKeys, bool encryptData, int diskOp,
                                  void **handle);
   DiskLibError (*reencryptCommit)(void *data, void *handle);
   void (*reencryptAbort)(void *data, void *handle);
   /* Whether the disk's data and its descriptor are encrypted. */
   DiskLibError (*getEncryption)(void *data, const char *path, KeySafeUserRing *keys,
                                 bool *dataEncrypted, bool *descriptorEncrypted);
   void *data;
};

/*
 * Installs the disk operations (NULL: the built-in ones over the disk
 * library, which the caller has started: a plain disk that stays plain in
 * its format is left as it is, any other gets the disk library's
 * re-encryption into the format the disk operation names). Set
 * once at start-up.
 */
void VMEncryptor_SetDiskOps(const VMEncryptorDiskOps *ops);

const char *VMEncryptor_ErrorText(VMEncryptorError code);

/* The state a "cryptoState" word names (case-insensitive); NULL or another word: none. */
VMEncryptorCryptoState VMEncryptor_ParseCryptoState(const char *word);
/* Whether the data of a machine in state is encrypted (encrypted and encryptedObfuscated). */
bool VMEncryptor_IsEncryptedState(int state);
VMEncryptorCryptoState VMEncryptor_GetCryptoState(Dictionary *dict);
void VMEncryptor_SetCryptoState(Dictionary *dict, int state);

VMEncryptorError VMEncryptor_ReencryptVM(const char *configPath, int wantedState,
                                         uint32_t options, KeyLocatorState *keyRing,
                                         KeySafeUserRing *keyCache, KeySafeUserRing *newAuthKeys,
                                         VMEncryptorProgressFunc progress, void *data);
VMEncryptorError VMEncryptor_RekeyVM(const char *configPath, uint32_t options,
                                     KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                                     VMEncryptorProgressFunc progress, void *data);
/*
 * Converts a machine of the older managed layout (a configuration older
 * than the current layout: its data files under "ancillaryFiles.key",
 * each disk under "<device>.key", a backup configuration beside it) to
 * the current one in wantedState: one data key, stored as "dataFileKey",
 * for every data file and disk, and the configuration and its backup
 * protected by keyCache (required unless wantedState is none), which
 * with keyRing also opens the configuration as it is. The configuration
 * version stays (the snapshot conversion that follows sets it).
 * VMENCRYPTOR_BAD_PARAM for a machine of the current layout; a failure
 * before the commit leaves every file as it was.
 */
VMEncryptorError VMEncryptor_MigrateVM(const char *configPath, int wantedState,
                                       KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                                       VMEncryptorProgressFunc progress, void *data);
VMEncryptorError VMEncryptor_RekeyConfig(const char *configPath, KeyLocatorState *keyRing,
                                         KeySafeUserRing *keyCache, KeySafeUserRing *newKeys);
VMEncryptorError VMEncryptor_ChangePassword(const char *configPath, KeyLocatorState *keyRing,
                                            KeySafeUserRing *keyCache, const char *newPassword,
                                            const char *name);
VMEncryptorError VMEncryptor_ResetPassword(const char *configPath, const char *recoveryKeyFile,
                                           const char *recoveryPassword, const char *newPassword,
                                           const char *name);
/* The private key of a recovery key file and a key cache holding it (both the caller's). */
VMEncryptorError VMEncryptor_GetRecoveryKeyRing(const char *keyFile, const char *password,
                                                CryptoKey **key, KeySafeUserRing **keyCache);
/*
 * Checks that each file of the machine is in the state its configuration
 * claims: 0, 7 when one is not, VMENCRYPTOR_LEGACY_VM (nothing checked)
 * for a configuration older than the current layout.
 */
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath,
                                                      KeySafeUserRing *keyCache,
                                                      KeyLocatorState *keyRing);

/*
 * What VMEncryptor_CloneVM clones: snapshot uid (0: the current state),
 * SNAPSHOT_CLONE_FULL or SNAPSHOT_CLONE_LINKED, the clone's display name
 * (NULL: none), and the snapshot library's options, whose cryptoProperty
 * the encryptor sets from the target state.
 */
struct VMEncryptorCloneOptions {
   uint32_t uid;
   int type;
   const char *displayName;
   SnapshotCloneOptions snapshot;
};

/*
 * Clones the machine at configPath (opened with keyRing and keyCache) into
 * targetPath in protection state targetState (0 to 3): the data files
 * and disks of a state that encrypts data are encrypted under new keys,
 * any other state's are in the clear; the configuration is protected by
 * newAuthKeys (required unless targetState is 0). *message (the caller
 * frees it) is NULL on success, else a catalogue message.
 */
VMEncryptorError VMEncryptor_CloneVM(const char *configPath, KeyLocatorState *keyRing,
                                     KeySafeUserRing *keyCache,
                                     const VMEncryptorCloneOptions *options,
                                     const char *targetPath, int targetState,
                                     KeySafeUserRing *newAuthKeys,
                                     VMEncryptorProgressFunc progress, void *data,
                                     char **message);
