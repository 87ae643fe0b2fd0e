/*
 * policyPath.h --
 *
 *    Managed-VM policy file paths. A virtual machine is managed when its
 *    configuration file has a policy file beside it (the same path with
 *    the extension "pqpl") and its "policy.vm.managedVM" is not "FALSE".
 *    A process-wide cache holds the paths of one machine at a time;
 *    single settings are read from the encrypted policy file with the
 *    obfuscation key file beside it.
 *
 *    Concurrency: the cache is plain statics; callers use it from one
 *    thread.
 */
#pragma once

enum {
   POLICYPATH_CONFIG = 0,
   POLICYPATH_POLICY_FILE = 1,
   POLICYPATH_POLICY_DIR = 2,
   POLICYPATH_RESOURCE_DIR = 3,
   POLICYPATH_RESOURCE_ICON_DIR = 4,
};

enum {
   POLICYPATH_SETTING_BOOL = 0,
   POLICYPATH_SETTING_STRING = 1,
};

bool PolicyPath_IsManagedVMFile(const char *configPath);
/* Resets the cache and primes it for configPath; true also for an unmanaged machine. */
bool PolicyPath_Init(const char *configPath);
/* With a path PolicyPath_IsManagedVMFile; with NULL the cached flag. */
bool PolicyPath_IsManagedVM(const char *configPath);
/* A new copy of the cached path of a kind; false when it is not cached. */
bool PolicyPath_Get(int kind, char **path);
/* The resource root becomes the number followed by a backslash. */
void PolicyPath_SetResourceRoot(int number);
/* Frees the cache. */
void PolicyPath_Reset(void);
/*
 * Reads one setting from the policy file of configPath (NULL: the primed
 * machine): kind 0 a boolean into *(bool *)value, kind 1 a string copy
 * into *(char **)value. True when it was read from the policy file.
 */
bool PolicyPath_ReadSetting(const char *configPath, const char *name, void *value, int kind);
