/*
 * ruxNetwork.h --
 *
 *    Network handles (type 5): one network element of a VM team's XML
 *    document, identified by the UUID text under it, with the network's
 *    own metadata container. The network element is the handle record's
 *    XML context; the record's metadata-container field holds the
 *    container.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxXmlDoc.h"

/* The UUID element under a network element. */
#define RUX_NETWORK_UUID "UUID"
/* The elements of the network's own values under its element. */
#define RUX_NETWORK_XML_BANDWIDTH "Bandwidth"
#define RUX_NETWORK_XML_PACKET_LOSS "PacketLoss"
#define RUX_NETWORK_XML_NAME "Name"

/* Properties of network handles: values of the network element (its identifier: its UUID). */
enum : int32_t {
   RUX_PROPERTY_NETWORK_BANDWIDTH = 700,
   RUX_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED = 701,
   RUX_PROPERTY_NETWORK_NAME = 702,
   RUX_PROPERTY_NETWORK_ID = 703,
};
/* The property rows of the network type (ended by identifier 0). */
const RuxPropertyDesc *RuxNetwork_PropertyTable(void);

/* The network's type data. */
struct RuxNetworkInfo {
   RuxHandleRecord *owner;   /* the VM team's record */
   uint8_t uuid[16];
};

/*
 * A network handle over element of the team's document (with a reference
 * for the caller): 0, 1002 no handle free, 6001 a UUID text that is no
 * UUID, the document's error (a missing UUID or metadata element). On an
 * error no handle is left.
 */
RuxError RuxNetwork_Open(RuxHandleRecord *team, RuxXmlNode element, RuxHandle *out);

/*
 * The network type's finish-commit slot: hands the team and the commit's
 * sub-job to the team's network push, which resumes the commit. 1 for a
 * handle without data, or the sub-job's error.
 */
RuxError RuxNetwork_FinishCommit(RuxHandleRecord *copy);

/* The network type's destroy slot. */
void RuxNetwork_Destroy(void *typeData);
