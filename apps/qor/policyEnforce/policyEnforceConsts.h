/*
 * policyEnforceConsts.h --
 *
 *    The names the policy enforcement of the running machine uses: its
 *    VMDB nodes (relative to the machine's root path), its settings and
 *    preference, the guest command of slot 49, the adapters' quarantine
 *    settings and connection values, and the texts of its messages.
 */
#pragma once

#include "qor/guestrpc/guestVar.h"

/* VMDB nodes below the machine's root path. */
#define POLICYENF_NODE_POLICY_STATE "mvm/policyState/val/"
#define POLICYENF_NODE_FAILED "mvm/policyEffect/policyBlocked"
#define POLICYENF_NODE_EXPIRATION_SHOWN "mvm/policyEffect/showedExpirationWarning"
#define POLICYENF_NODE_QUARANTINE_LEVEL "mvm/policyEffect/guestQuarantine/logLevel"
/* The adapter's quarantine status ("#<n>" of adapter n). */
#define POLICYENF_NODE_ADAPTER_STATUS_FMT "mvm/policyEffect/guestQuarantine/forcedNICs/#%d/currentType"
#define POLICYENF_ADAPTER_STATUS_QUARANTINED "NAT"
#define POLICYENF_ADAPTER_STATUS_RELEASED "Bridged"
/* The device list and each entry's nodes. */
#define POLICYENF_NODE_DEVICES "qor/remDev/#"
#define POLICYENF_NODE_DEVICE_NAME "key"
#define POLICYENF_NODE_DEVICE_STATE "connectState/val"
#define POLICYENF_DEVICE_CONNECTED "connected"
/* The USB device list and each entry's nodes. */
#define POLICYENF_NODE_USB_DEVICES "qor/usbDev/#"
#define POLICYENF_NODE_USB_ID "id"
#define POLICYENF_NODE_USB_FAMILY "family"
#define POLICYENF_NODE_USB_STATE "connectState/val"

/*
 * The host policy preference: a non-empty value says that every machine
 * of this host must run under a policy.
 */
#define POLICYENF_PREF_HOST_POLICY "pref.policy.hostPolicy"

/*
 * The setting a finalized policy forces: the remote debugging of the
 * machine stays off.
 */
#define POLICYENF_SETTING_FORCED "debugStub.listen.guest32"
#define POLICYENF_SETTING_FORCED_DEFAULT "off"
#define POLICYENF_SETTING_FORCED_EXPECTED "off"
#define POLICYENF_SETTING_FORCED_VALUE "FALSE"

/* The one setting a guest-variable line of the policy may set, and the status variable. */
#define POLICYENF_SETTING_GUEST_LINE "tools.remindInstall"
#define POLICYENF_GUESTVAR_STATUS GUESTVAR_PREFIX "policy.guestVariables"
#define POLICYENF_STATUS_NONE "none"
#define POLICYENF_STATUS_OK "ok"

/* Guest command slot 49: its disabling setting, command word and what it sends. */
#define POLICYENF_CMD_SLOT 49
#define POLICYENF_CMD_SETTING "guestrpc.policyNotify.disable"
#define POLICYENF_CMD_WORD "policy.notify"
#define POLICYENF_CMD_LISTENER "toolbox"
#define POLICYENF_CMD_PART1 "policy."
#define POLICYENF_CMD_PART2 "refresh"
#define POLICYENF_CMD_PART3 "managed"
#define POLICYENF_CMD_TIMEOUT_US 500000
/* The reply of a guest request to a machine that is not managed. */
#define POLICYENF_REPLY_NOT_MANAGED "The policy request failed"

/* Network adapters and their quarantine settings. */
#define POLICYENF_ADAPTER_COUNT 10
#define POLICYENF_ADAPTER_DEVICE_FMT "ethernet%d"
#define POLICYENF_ADAPTER_PRESENT_FMT "ethernet%d.present"
#define POLICYENF_ADAPTER_CONNECTION_FMT "ethernet%d.connectionType"
#define POLICYENF_ADAPTER_MARKER_FMT "ethernet%d.policyQuarantined"
#define POLICYENF_CONNECTION_NORMAL "bridged"
#define POLICYENF_CONNECTION_QUARANTINE "nat"
/* The reconnect delay's policy property and its default (seconds). */
#define POLICYENF_PROP_RECONNECT_DELAY 102
#define POLICYENF_RECONNECT_DELAY_DEFAULT 15
#define POLICYENF_REPORT_QUARANTINED "Adapter quarantined"
#define POLICYENF_REPORT_RELEASED "Adapter released"

/* Timers (microseconds). */
#define POLICYENF_MINUTE_US 60000000LL
#define POLICYENF_QUARANTINE_POLL_US 5000000LL
#define POLICYENF_SPACE_FIRST_US 300000000LL
#define POLICYENF_SPACE_CHECK_US 30000000LL

/* Messages. */
#define POLICYENF_MSG_UNMANAGED \
   "@&!*@*@(msg.policy.unmanagedRefused)This host runs only virtual machines managed by %s. " \
   "Contact your %s administrator."
#define POLICYENF_MSG_NO_STATE \
   "@&!*@*@(msg.policy.noState)The policies of this %s cannot be read."
#define POLICYENF_MSG_HOST_POLICY \
   "@&!*@*@(msg.policy.hostPolicy)This host requires every virtual machine to be a %s."
#define POLICYENF_MSG_CLIENT_VERSION \
   "@&!*@*@(msg.policy.clientVersion)This %s requires %s version %s or later."
#define POLICYENF_MSG_CREATOR \
   "@&!*@*@(msg.policy.creatorID)This %s was not created by an authorized %s."
#define POLICYENF_MSG_HOST_REQUIREMENT \
   "@&!*@*@(msg.policy.hostRequirement)This %s requires the host policies of %s."
#define POLICYENF_MSG_NOT_FINALIZED \
   "@&!*@*@(msg.policy.notFinalized)This %s has not been finalized."
#define POLICYENF_MSG_NO_CONFIG_PATH \
   "@&!*@*@(msg.policy.noConfigPath)The configuration file of the virtual machine is unknown."
#define POLICYENF_MSG_EXPIRED "@&!*@*@(msg.policy.expired)%s"
#define POLICYENF_MSG_REVOKED \
   "@&!*@*@(msg.policy.revoked)This %s has been revoked. Contact your administrator."
#define POLICYENF_MSG_REVOKED_VDI \
   "@&!*@*@(msg.policy.revokedVDI)This managed desktop has been revoked. Contact your " \
   "administrator."
#define POLICYENF_MSG_CACHE_EXPIRED_EX \
   "@&!*@*@(msg.policy.cacheExpiredEx)This Jexa has been unable to contact its Jexa " \
   "Management Server for %s. Check your network connection and try again, or contact your " \
   "Jexa administrator. %s"
#define POLICYENF_MSG_CACHE_EXPIRED_EX_VDI \
   "@&!*@*@(msg.policy.cacheExpiredExVDI)This managed desktop has been unable to contact its " \
   "management server for %s. Check your network connection and try again, or contact your " \
   "administrator. %s"
#define POLICYENF_MSG_UNAVAILABLE_SERVER \
   "@&!*@*@(msg.policy.unavailableServer)This Jexa has been unable to contact its Jexa " \
   "Management Server. Check your network connection and try again, or contact your Jexa " \
   "administrator. %s"
#define POLICYENF_MSG_UNAVAILABLE_SERVER_VDI \
   "@&!*@*@(msg.policy.unavailableServerVDI)This managed desktop has been unable to contact " \
   "its management server. Check your network connection and try again, or contact your " \
   "administrator. %s"
#define POLICYENF_MSG_EXPIRATION_WARNING \
   "@&!*@*@(msg.policy.expirationWarning)This %s expires in %d minutes (%d). %s"
#define POLICYENF_MSG_CACHE_DAYS \
   "@&!*@*@(msg.policy.cacheDays)This %s must contact its server within %d days. %s"
#define POLICYENF_MSG_CACHE_HOURS \
   "@&!*@*@(msg.policy.cacheHours)This %s must contact its server within %d hours and %d " \
   "minutes. %s"
#define POLICYENF_MSG_CACHE_MINUTES \
   "@&!*@*@(msg.policy.cacheMinutes)This %s must contact its server within %d minutes. %s"
#define POLICYENF_MSG_GUESTVAR_ERROR \
   "@&!*@*@(msg.policy.guestVarError)The guest settings of this %s cannot be read (error %d)."
#define POLICYENF_MSG_START_ERROR \
   "@&!*@*@(msg.policy.startError)This %s cannot start now: %s"
#define POLICYENF_MSG_START_REFUSED \
   "@&!*@*@(msg.policy.startRefused)This %s cannot start now. Contact your %s administrator."
#define POLICYENF_MSG_QUARANTINE \
   "@&!*@*@(msg.policy.quarantineFailed)The network quarantine of this %s cannot start. " \
   "Contact your %s administrator."
#define POLICYENF_MSG_POWEROFF_ERROR \
   "@&!*@*@(msg.policy.powerOffError)The policies of this %s cannot be stored: %s"
#define POLICYENF_MSG_GUEST_REQUEST "@&!*@*@(msg.policy.guestRequest)%s"
#define POLICYENF_MSG_POLICY_FAILED \
   "@&!*@*@(msg.policy.operationFailed)The policy operation failed."
#define POLICYENF_MSG_DEVICES_FAILED \
   "@&!*@*@(msg.policy.devicesFailed)The device policies of this %s cannot be applied."
#define POLICYENF_MSG_RECHECK_FAILED \
   "@&!*@*@(msg.policy.recheckFailed)The policies of this %s no longer allow it to run."
#define POLICYENF_MSG_QUARANTINE_CHANGED \
   "@&!*@*@(msg.policy.quarantineChanged)The network connection of this %s was changed by " \
   "its network quarantine."
#define POLICYENF_MSG_QUARANTINE_INFO "@&!*@*@(msg.policy.quarantineInfo)%s"
