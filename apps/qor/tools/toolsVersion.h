/*
 * toolsVersion.h --
 *
 *    Whether the guest tools inside the machine are current: the tools
 *    images the installation ships (one per guest OS family), the manifest
 *    each carries, the comparison of that manifest with the one the guest
 *    reports, and the fall-back on the reported version number.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/guestos/toolsImageName.h"   /* the images and their kinds */
#include "qor/tools/tools.h"                /* the tools status values */

struct Dictionary;

/* A version below this one is old. */
enum : int32_t { TOOLS_VERSION_THRESHOLD = 8322 };
/* The version of tools the product does not manage. */
enum : int32_t { TOOLS_VERSION_UNMANAGED = 0x7FFFFFFF };

/* Versions below this one are never upgraded automatically. */
enum : int32_t { TOOLS_VERSION_AUTO_MIN = 6404 };

/* Why Tools_CanUpgrade refuses. */
enum {
   TOOLS_UPGRADE_POSSIBLE = 0,
   TOOLS_UPGRADE_NO_IMAGE = 1,
   TOOLS_UPGRADE_UNSUPPORTED = 7,
   TOOLS_UPGRADE_NOT_APPLICABLE = 8,
};

/* Replaces the directory extracted manifests are kept in (NULL or "": none). */
void Tools_SetImageDirOverride(const char *dir);

/*
 * The tools image of the guest's family in the installation directory, as a
 * new string, and its kind; NULL when the guest has no image. Without a
 * guest OS name it is read from the configuration file at configPath.
 */
char *Tools_GetImagePath(const char *guestOS, const char *configPath, int *kind);

/* Extracts the manifest of the guest's image into dest. */
bool Tools_ExtractManifest(const char *configPath, const char *dest);

/*
 * Compares dotted versions a and b on count components (a missing one
 * counts 0): *out 1 when a is lower in the first differing component, -1
 * when higher, 0 when all compared components are equal. False when both
 * texts end before count components, or a component is not a number.
 */
bool Tools_CompareVersions(const char *a, const char *b, int count, int *out);

/*
 * The manifest of the guest's image against the guest's manifest (a file,
 * or a loaded dictionary when guestPath is NULL): status 1, 2 or 5.
 */
int Tools_CompareManifests(const char *configPath, const char *guestPath,
                           Dictionary *guestDict);

/*
 * The tools status (1 to 5): the manifests compared, else the reported
 * version (-1: the disks' version). A NULL guestPath stops the process.
 */
int Tools_GetStatus(const char *configPath, const char *guestPath, int32_t reported);

/*
 * The highest "toolsVersion" that the base disks of the machine at
 * configPath record (0 when none does), each base disk opened for its
 * information and closed again; false when the base disks are not known
 * or one of them does not open.
 */
bool Tools_GetVersionFromDisks(const char *configPath, int32_t *version);

/* --- the installation's data (toolsImages.cpp) --- */

/* The image of a guest OS number: ToolsImage_NameForGuest (qor/guestos/toolsImageName.h). */

/* The number of version components compared for a component (3 when unknown). */
int ToolsImage_ComponentCount(const char *component);

/* Extracts the file name of the image (kind 2 or 4) to dest (host-side paths). */
bool ToolsImage_ExtractFile(const char *image, int kind, const char *name, const char *dest);

/* --- automatic upgrade (toolsUpgrade.cpp) --- */

/* The major, minor and patch parts of a tools version. */
void Tools_VersionParts(int32_t version, int32_t *major, int32_t *minor, int32_t *patch);
/* Whether tools of version in the guest OS (an identifier) can be upgraded. */
bool Tools_IsUpgradeSupportedFor(int32_t version, int32_t guestOS);
/* The same for the installed version and the configured guest OS. */
bool Tools_IsUpgradeSupported(void);

/* --- the installed version and its status (toolsVersionStatus.cpp) --- */

/* Stores a reported version: cached, on the disks when asked, its status published. */
void Tools_ApplyVersion(bool updateDisks, int32_t version);
/* The version status (0 to 4) of version for a tools status. */
int32_t Tools_VersionStatusFor(int toolsStatus, int32_t version);
/* Publishes the manifest information group through the service's context. */
void Tools_PublishManifestInfo(const char *text, size_t length, const char *path, int status,
                               bool notify);
/* Reads the clients' counter; true when it fell (the upgrade refusal is lifted). */
bool Tools_CheckCounter(void);
void Tools_SetUpgradeSuppressed(bool on);
/* Whether the guest's tools image exists (kept as a flag). */
bool Tools_HasImage(void);
/* Whether the installed tools can be upgraded; else *reason (NULL: not stored). */
bool Tools_CanUpgrade(int *reason);
bool Tools_IsPolicyAutomatic(void);
bool Tools_AutoUpgradeAllowed(void);
/* Starts the automatic upgrade when it may run, else refuses it until the counter falls. */
void Tools_TryAutoUpgrade(void);
/*
 * Fetches the guest's manifest into a temporary host file and compares it
 * with the image's; false when the fetch cannot start (tools status 5).
 */
bool Tools_FetchGuestManifest(bool notify, bool retry);
/*
 * The fetch's transfer completion (data: the fetch): the tools status
 * from the manifests, the manifest group and the version status
 * published, the temporary file removed. Always true.
 */
bool Tools_OnManifestFetched(bool success, int error, void *data, void *data2);
