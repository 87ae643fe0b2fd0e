/*
 * netHostConsts.h --
 *
 *    Setting names and texts of the host network back end (netHost.cpp).
 *    Per-adapter settings take the adapter number.
 */
#pragma once

/* Options kept for the adapter code (stored inverted: the option byte is on by default). */
#define NETHOST_SETTING_NO_ACCEPT_ALL "ethernet%d.hostNet.noAcceptAll"     /* A */
#define NETHOST_SETTING_YIELD "ethernet%d.hostNet.yieldAfterSend"          /* B */
#define NETHOST_SETTING_KEEP_FCS "ethernet%d.hostNet.keepCheckSequence"    /* C */
#define NETHOST_SETTING_ALLOW_RESERVED "ethernet%d.hostNet.allowReservedMAC" /* D */
#define NETHOST_SETTING_START_DOWN "ethernet%d.hostNet.startLinkDown"      /* E */
#define NETHOST_SETTING_DELAY1 "ethernet%d.hostNet.linkDelay1"             /* F */
#define NETHOST_SETTING_DELAY2 "ethernet%d.hostNet.linkDelay2"             /* G */
#define NETHOST_SETTING_DELAY3 "ethernet%d.hostNet.linkDelay3"             /* H */
#define NETHOST_SETTING_DELAY4 "ethernet%d.hostNet.linkDelay4"             /* I */

#define NETHOST_DEFAULT_DELAY1 10000000
#define NETHOST_DEFAULT_DELAY2 100000
#define NETHOST_DEFAULT_DELAY3 10000000
#define NETHOST_DEFAULT_DELAY4 100000
#define NETHOST_RECEIVE_POLL_US 10000
#define NETHOST_NAME_MAX 50

/* The fifth byte of the reserved range after the product's prefix. */
#define NETHOST_RESERVED_BYTE3 0xC0
#define NETHOST_RESERVED_BYTE4 0x00

#define NETHOST_MSG_BUSY "@&!*@*@(msg.hostNet.busy)ethernet%d: the adapter is already connected.\n"
#define NETHOST_MSG_OPEN "@&!*@*@(msg.hostNet.open)ethernet%d: the host network \"%s\" could not be opened.\n"
#define NETHOST_MSG_OPEN_NONAME "@&!*@*@(msg.hostNet.openNoName)ethernet%d: no host network could be opened.\n"
#define NETHOST_MSG_QUERY "@&!*@*@(msg.hostNet.query)The type of the host network \"%s\" could not be read: %s.\n"
#define NETHOST_MSG_TYPE_NONE "@&!*@*@(msg.hostNet.typeNone)The host network \"%s\" cannot be used: it names no network adapter of the host.\n"
#define NETHOST_MSG_TYPE_WARN "@&!*@*@(msg.hostNet.typeWarn)The host network \"%s\" is not a wired network adapter; the virtual machine may not reach the network through it.\n"
#define NETHOST_MSG_NO_DRIVER "@&!*@*@(msg.hostNet.noDriver)The host network \"%s\" cannot be used: %s.\n"
#define NETHOST_TEXT_NO_DRIVER "the host's virtual network driver (/dev/net/tun) is not installed"
#define NETHOST_MSG_ATTACH "@&!*@*@(msg.hostNet.attach)ethernet%d: the host network \"%s\" could not be attached.\n"
#define NETHOST_MSG_MAC "@&!*@*@(msg.hostNet.mac)ethernet%d: the MAC address %02x:%02x:%02x:%02x:%02x:%02x cannot be used on the host network.\n"
