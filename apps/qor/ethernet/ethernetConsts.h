/*
 * ethernetConsts.h --
 *
 *    The Ethernet adapter layer's fixed words and numbers: the three address
 *    prefixes (locally administered), the address types, the connection
 *    types and host network names, the per-adapter setting names, the VMDB
 *    node names and the message texts.
 */
#pragma once

#include <cstdint>

/* Address prefixes: A is valid for every type, B is the generated range, C the fixed range. */
#define ETH_PREFIX_A {0x02, 0x50, 0x51}
#define ETH_PREFIX_B {0x02, 0x50, 0x52}
#define ETH_PREFIX_C {0x02, 0x50, 0x53}

/* Address types ("ethernet%d.addressType"). */
#define ETH_TYPE_STATIC "static"
#define ETH_TYPE_GENERATED "generated"
#define ETH_TYPE_FIXED "zendo"

/* Per-adapter settings (n in the name). */
#define ETH_SETTING_ADDRESS "ethernet%d.address"
#define ETH_SETTING_ADDRESS_TYPE "ethernet%d.addressType"
#define ETH_SETTING_GENERATED "ethernet%d.generatedAddress"
#define ETH_SETTING_OFFSET "ethernet%d.generatedAddressOffset"
#define ETH_SETTING_LINK_DOWN "ethernet%d.startDisconnected"     /* link flag = !value */
#define ETH_SETTING_UNSUPPORTED "ethernet%d.unsupportedBackend"  /* on: warn, fail */
#define ETH_SETTING_NO_PROMISC "ethernet%d.noPromisc"
#define ETH_SETTING_MAC_CHECK "ethernet%d.checkMACAddress"
#define ETH_SETTING_THIRD_FLAG "ethernet%d.downWhenAddrMismatch"
#define ETH_SETTING_OBSOLETE "ethernet%d.vnet"
#define ETH_SETTING_UNCONNECTED "ethernet%d.unconnected"
#define ETH_SETTING_NETWORK_NAME "ethernet%d.networkName"
#define ETH_SETTING_CONNECTION_TYPE "ethernet%d.connectionType"
#define ETH_SETTING_CUSTOM_NAME "ethernet%d.customNetwork"
#define ETH_SETTING_NAMED_NAME "ethernet%d.namedNetwork"
#define ETH_SETTING_NETWORK_UUID "ethernet%d.networkUuid"
#define ETH_SETTING_TX_LIMIT "ethernet%d.txBandwidthLimit"
#define ETH_SETTING_RX_LIMIT "ethernet%d.rxBandwidthLimit"
#define ETH_SETTING_LOSS_RATE "ethernet%d.packetLossRate"
#define ETH_SETTING_LOSS_BURST "ethernet%d.packetLossBurst"
#define ETH_SETTING_LATENCY_MIN "ethernet%d.latencyMin"
#define ETH_SETTING_LATENCY_MAX "ethernet%d.latencyMax"
/* One for all adapters: the statistics period in milliseconds (0: none). */
#define ETH_SETTING_STATS_PERIOD "ethernet.statsPeriod"
#define ETH_DEFAULT_STATS_PERIOD 1000
#define ETH_MIN_STATS_PERIOD 100
/* Host dictionary: static addresses must lie in prefix C below 0x40 in byte 3. */
#define ETH_HOST_SETTING_RESTRICT_STATIC "ethernet.restrictStaticAddress"

/* Connection types and the host networks they stand for. */
#define ETH_CONN_BRIDGED "bridged"
#define ETH_CONN_HOSTONLY "hostonly"
#define ETH_CONN_NAT "nat"
#define ETH_CONN_CUSTOM "custom"
#define ETH_CONN_UUID "pvn"
#define ETH_CONN_NAMED "named"
#define ETH_NET_BRIDGED "pqnet0"
#define ETH_NET_HOSTONLY "pqnet1"
#define ETH_NET_NAT "pqnet8"
/* The two host network name prefixes: the short one compares without case. */
#define ETH_NET_PREFIX_SHORT "pqnet"
#define ETH_NET_PREFIX_LONG "PelqarNet-"
#define ETH_NET_NAME_MAX 50
#define ETH_UNCONNECTED_TEXT "not connected"

/* Connection kinds (bit values). */
enum {
   ETH_KIND_NAMED = 1,
   ETH_KIND_BRIDGED = 2,
   ETH_KIND_HOSTONLY = 4,
   ETH_KIND_NAT = 8,
   ETH_KIND_OTHER = 16,
   ETH_KIND_UUID = 32,
   ETH_KIND_UNCONNECTED = 64,
};

/* Receive mode bits. */
enum {
   ETH_RX_OWN_MAC = 0x01,
   ETH_RX_PROMISC = 0x08,
};

/* The result of forwarding without a backend. */
#define ETH_NO_BACKEND (-3)
/* Ethernet_TransmitList: the frame must be gathered for Ethernet_Transmit. */
#define ETH_NO_LIST (-7)

/* VMDB: the machine's device list and the two values a "nic" entry gets. */
#define ETH_VMDB_DEVICES "qor/cfgState/val/dev/#"
#define ETH_VMDB_CLASS "class"
#define ETH_VMDB_CLASS_NIC "nic"
#define ETH_VMDB_INDEX "class/nic/ix"
#define ETH_VMDB_ADDRESS_TYPE "class/nic/addressType"
#define ETH_VMDB_ADDRESS "class/nic/address"

/* Messages (the adapter number or address fills them). */
#define ETH_MSG_UNSUPPORTED "@&!*@*@(msg.ethernet.unsupported)ethernet%d: this network backend is not supported on this host.\n"
#define ETH_MSG_NO_STATIC "@&!*@*@(msg.ethernet.noStatic)ethernet%d: the static address type needs \"ethernet%d.address\".\n"
#define ETH_MSG_NO_FIXED "@&!*@*@(msg.ethernet.noFixed)ethernet%d: the zendo address type needs \"ethernet%d.generatedAddress\".\n"
#define ETH_MSG_BAD_TYPE "@&!*@*@(msg.ethernet.badType)ethernet%d: the address type \"%s\" is not one of \"static\", \"generated\" and \"zendo\".\n"
#define ETH_MSG_BAD_ADDRESS "@&!*@*@(msg.ethernet.badAddress)ethernet%d: \"%s\" is not a MAC address.\n"
#define ETH_MSG_INVALID_ADDRESS "@&!*@*@(msg.ethernet.invalidAddress)ethernet%d: the address %s is not valid for the address type \"%s\".\n"
#define ETH_MSG_NO_UUID "@&!*@*@(msg.ethernet.noUuid)ethernet%d: the virtual machine has no valid UUID to generate an address from.\n"
#define ETH_MSG_NO_OFFSET "@&!*@*@(msg.ethernet.noOffset)ethernet%d: the generated address has no offset; a new address is generated.\n"
#define ETH_MSG_OBSOLETE "@&!*@*@(msg.ethernet.obsolete)ethernet%d: \"ethernet%d.vnet\" is no longer supported.\n"
#define ETH_MSG_BAD_NETWORK "@&!*@*@(msg.ethernet.badNetwork)ethernet%d: \"%s\" is not a host network.\n"
#define ETH_MSG_BAD_CONNECTION "@&!*@*@(msg.ethernet.badConnection)ethernet%d: the connection type \"%s\" is not known.\n"
#define ETH_MSG_BAD_NETWORK_UUID "@&!*@*@(msg.ethernet.badNetworkUuid)ethernet%d: the network UUID is not valid.\n"
#define ETH_MSG_START "@&!*@*@(msg.ethernet.start)ethernet%d: the adapter could not be started.\n"
