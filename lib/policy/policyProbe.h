/*
 * policyProbe.h --
 *
 *    The policy probes of a managed machine's power-on (the host policy
 *    flag, USB devices, device values, the remaining lifetime, the exit
 *    behaviour, an authentication change) and the VM process's
 *    management-server helpers.
 */
#pragma once

#include <cstdint>

struct PolicyState;

/* The host policy file below the common application-data folder. */
#define POLICY_HOST_POLICY_FILE "Pelqar Jexa\\host.pqpl"

/* One boolean of the host policy file (its own key cache); true on any failure. */
bool Policy_HostPolicyFlag(void);

/*
 * Whether the USB device may connect: the policy's list ("policySet/usbDevices/#")
 * decides by an exact vendor and product match or a matching family mask;
 * an entry of family -1 gives the default; without a decision the default
 * (the default-allowed property, else true). 0, or 15 on a VMDB failure.
 */
int Policy_IsUsbDeviceAllowed(PolicyState *policy, int32_t vendorId, int32_t productId,
                              int32_t families, bool *allowed);

/*
 * Whether the device (its name in the machine, "ide1:0", "ethernet0" ...)
 * may connect: the first element of the policy's list ("policySet/devices/#")
 * whose "key" or "name" is the device's name (ASCII case ignored)
 * decides by its "allow"; a device the list does not name may connect.
 * 0, or 15 on a VMDB failure.
 */
int Policy_IsDeviceAllowed(PolicyState *policy, const char *device, bool *allowed);
/*
 * The minutes between the running machine's policy re-checks: the
 * policy's "policySet/updateFrequency" (0, no re-checks, for a value
 * below 1). 0, or 15 when it cannot be read.
 */
int Policy_GetRecheckInterval(PolicyState *policy, int32_t *minutes);

/* A device's "lastConnected" ("metadata/devices/#<device>/"); 15 on a failure. */
int Policy_GetDeviceValue(PolicyState *policy, const char *device, bool *lastConnected);
/* Writes a device's "lastConnected" and "lastAccess". */
int Policy_SetDeviceValues(PolicyState *policy, const char *device, bool lastConnected,
                           bool lastAccess);

/*
 * The seconds the machine may still run (-1: no limit; a limit already
 * past is 0). 0, or 15 when a property cannot be read.
 */
int Policy_GetRemainingLifetime(PolicyState *policy, int64_t *seconds);

/*
 * The power-on (the machine may start now) or power-off hook of the policy
 * set: switched off, or exit code 0, allows; another exit code refuses with
 * the script's output (or a localized text) in *text; a script that cannot
 * be run answers its error with a localized text. *text is new or NULL.
 */
int Policy_RunPowerHook(PolicyState *policy, bool powerOn, bool *allowed, char **text);

/* "user" 0, "commit" 1, "keep" 2, "discard" 3; an empty or unknown text is logged and is 0. */
int Policy_GetExitBehavior(PolicyState *policy, int *mode);

/* Whether the new authentication type is the token type and differs from the current one. */
bool Policy_IsAuthChangingToToken(PolicyState *policy);

/* ---- Management-server helpers ---- */

/* A customization record for the server: four texts and a kind 0-2. */
struct ImgCustReport {
   const char *texts[4];
   int32_t kind;
};

int PolicyServer_RefreshState(PolicyState *policy);
/* The server address property to the server; 1 for an empty address. */
int PolicyServer_SendHostInfo(PolicyState *policy);
int PolicyServer_MergeCredentials(PolicyState *policy);
int ImgCust_ReportFailure(PolicyState *policy, const ImgCustReport *report);
/*
 * Runs fn (policy) on a thread of the thread table, after waiting for the
 * thread of the previous run to end; 1 when it cannot start.
 */
int PolicyServer_RunAsync(PolicyState *policy, void (*fn)(PolicyState *policy));
