/*
 * ruxTeam.h --
 *
 *    VM teams (type 4): machines opened together from a team file (an XML
 *    document of kind 4 with a member list and a network list), the team's
 *    power state from its members', the counting groups that finish an
 *    open, a save or a refresh when the last member answered, editing a
 *    team on a working copy (members as working copies of their machines,
 *    the member list written back, new members merged into the base, the
 *    members saved, the base refreshed from its document), and the network
 *    records pushed to running members.
 *
 *       RuxTeam_Open --> team document read --> every member opened
 *          --last member answered (RuxTeamOnMemberOpened)--> job completes
 *       commit of a copy --begin (18): members written, merged, saved
 *          --last member saved--> base committed (14): members refreshed
 *          --last member refreshed--> finish (19): networks pushed --> done
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVMEvent.h"

struct RuxTeamInfo;
struct RuxVMInfo;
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

/* Properties of VM handles that teams read and write (in the machine's document). */
enum : int32_t {
   RUX_PROPERTY_VM_VMTEAM_PATHNAME = 105,
   RUX_PROPERTY_VM_ID = 125,
   RUX_PROPERTY_VM_TEAMID = 126,
};
/* The elements of a machine's document that hold those three values. */
#define RUX_TEAM_VM_XML_TEAM_PATH "teamPath"
#define RUX_TEAM_VM_XML_TEAM_ID "teamId"
#define RUX_TEAM_VM_XML_ID "uuid"

/* What a member that joins a team gets. */
enum : int32_t {
   RUX_TEAM_NEW_MEMBER_START = 1,
   RUX_TEAM_NEW_MEMBER_DELAY = 10,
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
/*
 * Binds the team element (the record's document context, with its
 * metadata container) and its member and network lists, and opens a
 * network handle for each network element; the first failure.
 */
RuxError RuxTeamLoadConfig(RuxHandleRecord *record, RuxTeamInfo *info);
/* Reads one member element (with readIdentity its path and identifier too). */
RuxError RuxTeamReadMember(RuxTeamMember *member, RuxTeamInfo *info, RuxHandleRecord *record,
                           RuxXmlNode element, bool readIdentity);
/* Rewrites the member list of the team's document from its members (delays capped). */
RuxError RuxTeamWriteMembers(RuxHandleRecord *record, RuxTeamInfo *info);

/*
 * Appends a member for an open machine: the next order, start 1, delay
 * 10, the machine's path and identifier (none when unreadable), its
 * power-state events forwarded to the team.
 */
RuxError RuxTeamAddMember(RuxTeamInfo *info, RuxHandle vm);
/*
 * Writes the team path into the machine's document (its working copy's
 * when it has one) and saves it. A given identifier that differs from
 * the machine's (or a given team identifier from its team identifier)
 * clears *match and changes nothing; a path already there changes
 * nothing.
 */
RuxError RuxVMSetTeamPath(RuxHandle vm, const char *teamPath, const char *teamId,
                          const char *vmId, bool *match);
/* A member's post-commit reply arrived: counts it in the team's refresh group. */
void RuxTeamReleaseReopenGroup(RuxVMInfo *info);

/* The working-copy slots 14-19. */
RuxError RuxTeamBaseCommitted(RuxHandleRecord *base, bool *wait);
RuxError RuxTeamPrepareWorkingCopy(RuxHandleRecord *base, RuxHandleRecord *copy, void *arg);
void RuxTeamWorkingCopyFinished(RuxHandleRecord *copy);
void RuxTeamSetMembersTeamPath(RuxHandleRecord *record);
RuxError RuxTeamBeginCommit(RuxHandleRecord *copy, int commit, bool *wait);
RuxError RuxTeamFinishCommit(RuxHandleRecord *copy);

RuxError RuxTeamGetStringProperty(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxTeamGetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out);
void RuxTeamDestroyInfo(void *typeData);

/*
 * Sends the team's network table (opcode 31) to each member that is
 * powering on or on, one operation of the job each, in one batch of the
 * job: the job completes when every send has, with the failures it
 * recorded; without running members it completes at once with success.
 */
void RuxTeamPushNetworks(RuxHandleRecord *team, RuxHandle job);

/*
 * One network record of the table sent to running members; false (and a
 * log line) for an identifier of 64 bytes or more, which is left out.
 */
bool RuxTeam_PackNetworkRecord(const char *networkId, uint32_t bandwidth, uint32_t packetLoss,
                               uint8_t out[RUX_TEAM_NETWORK_RECORD_SIZE]);
