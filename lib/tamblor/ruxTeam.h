/*
 * ruxTeam.h --
 *
 *    VM teams (type 4): machines opened together from a team file (an XML
 *    document of kind 4 with a member list and a network list), the team's
 *    power state from its members', the counting group that finishes an
 *    open when the last member answered, writing the member list back,
 *    and the network records pushed to running members.
 *
 *       RuxTeam_Open --> team document read --> every member opened
 *          --last member answered (RuxTeamOnMemberOpened)--> job completes
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVMEvent.h"

struct RuxTeamInfo;
typedef struct _xmlNode *RuxXmlNode;

enum : int32_t {
   RUX_PROPERTY_TEAM_URL = 500,
   RUX_PROPERTY_TEAM_POWER_STATE = 503,
   RUX_EVENTTYPE_VM_ADDED_TO_TEAM = 6,
   /* The longest delay a team file stores. */
   RUX_TEAM_MAX_DELAY = 2147,
   RUX_TEAM_NETWORK_RECORD_SIZE = 117,
   RUX_TEAM_NETWORK_ID_SIZE = 64,
};

/* Team flags. */
enum : uint32_t {
   RUX_TEAMFLAG_OPENING = 0x1,
   RUX_TEAMFLAG_REFRESH_PENDING = 0x2,
};

/* The team file and its document. */
#define RUX_TEAM_FILE_SUFFIX ".pqtm"
#define RUX_TEAM_XML_MEMBERS "Members"
#define RUX_TEAM_XML_MEMBER "Member"
#define RUX_TEAM_XML_VMID "vmId"
#define RUX_TEAM_XML_PATH "path"
#define RUX_TEAM_XML_ORDER "order"
#define RUX_TEAM_XML_START "start"
#define RUX_TEAM_XML_DELAY "delay"
#define RUX_TEAM_XML_NETWORKS "Networks"
#define RUX_TEAM_XML_NETWORK "Network"

struct RuxTeamMember {
   char *path;                     /* the member's XML file */
   char *vmId;
   RuxHandle vm;                   /* a reference is held, or 0 */
   RuxTeamInfo *team;
   int32_t order;
   int32_t start;
   int32_t delay;
   uint8_t seen;
};

struct RuxTeamInfo {
   RuxHandleRecord *record;
   RuxHandle host;                 /* a reference is held */
   RuxHandle *networks;
   int32_t networkCount;
   RuxXmlNode teamElement;
   RuxXmlNode networksElement;
   RuxXmlNode membersElement;
   RuxTeamMember *members;
   int32_t memberCount;
   uint32_t flags;
   RuxDeferredOp *deferredOps;
};

/* Installs the team type's slots and property rows. */
void RuxTeam_InitType(void);

/* Opens a team file (suffix ".pqtm") and its members; the job gets the team under 3010. */
RuxHandle RuxTeam_Open(RuxHandle host, const char *path, uint32_t options,
                       RuxEventProc callback, void *clientData);
RuxHandle RuxTeamOpenWithJob(RuxHandle host, const char *path, uint32_t options, RuxHandle job);

/* The OR of the members' power states (0 without members). */
uint32_t RuxTeam_GetPowerState(RuxTeamInfo *info);
/* Binds the team element and its member and network lists. */
RuxError RuxTeamLoadConfig(RuxHandleRecord *record, RuxTeamInfo *info);
/* Reads one member element (with readIdentity its path and identifier too). */
RuxError RuxTeamReadMember(RuxTeamMember *member, RuxTeamInfo *info, RuxHandleRecord *record,
                           RuxXmlNode element, bool readIdentity);
/* Rewrites the member list of the team's document from its members (delays capped). */
RuxError RuxTeamWriteMembers(RuxHandleRecord *record, RuxTeamInfo *info);

RuxError RuxTeamGetStringProperty(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxTeamGetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out);
void RuxTeamDestroyInfo(void *typeData);

/*
 * Sends the team's network table to its running members and completes
 * the job with the outcome. Without running members there is nobody to
 * tell: the job completes with success.
 */
void RuxTeamPushNetworks(RuxHandleRecord *team, RuxHandle job);

/*
 * One network record of the table sent to running members; false (and a
 * log line) for an identifier of 64 bytes or more, which is left out.
 */
bool RuxTeam_PackNetworkRecord(const char *networkId, uint32_t bandwidth, uint32_t packetLoss,
                               uint8_t out[RUX_TEAM_NETWORK_RECORD_SIZE]);
