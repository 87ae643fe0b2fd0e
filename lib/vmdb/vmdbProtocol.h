/*
 * vmdbProtocol.h --
 *
 *    The sections two connected databases exchange over a connection
 *    stream: "VERSION", "STATUS", "SUBSCRIBE", "PUBLISH", "SCHEMA",
 *    "TUPLES" and "END". A section is its keyword, its argument and a
 *    line (the string "\n"), or the keyword and the line alone, then its
 *    body. Paths inside a section travel relative to the section path and
 *    prefix-compressed against the previous entry.
 *
 *    Writers only append to the connection's stream; the connection code
 *    flushes. Every operation returns a VMDB status and gives -14 on a
 *    connection without stream. Readers wait for the rest of a section
 *    when it spans messages; a peer that closes ends such a wait, and one
 *    that sends nothing for 180 s ends it with -14.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vmdb/vmdb.h"

struct VmdbCnx;

/* The build's protocol numbers; both processes of one installation share them. */
enum { VMDB_CNX_VERSION_FIRST = 9, VMDB_CNX_VERSION_SECOND = 2 };

/* Section kinds, also the bits of an accepted set. */
enum : uint32_t {
   VMDB_SECTION_PUBLISH = 0x1,
   VMDB_SECTION_SUBSCRIBE = 0x2,
   VMDB_SECTION_SCHEMA = 0x4,
   VMDB_SECTION_TUPLES = 0x8,
   VMDB_SECTION_STATUS = 0x10,
   VMDB_SECTION_END = 0x20,
   VMDB_SECTION_VERSION = 0x80,
};

/* Accepted sets: a subscriber, a publisher, the handshake, a subscription waiting. */
enum : uint32_t {
   VMDB_ACCEPT_SUBSCRIBER = 0x3C,
   VMDB_ACCEPT_PUBLISHER = 0xAE,
   VMDB_ACCEPT_HANDSHAKE = 0x90,
   VMDB_ACCEPT_SUBSCRIBING = 0x3D,
};

/*
 * A subscriber's mount table, either way: the local path mounted for a
 * remote path, or the remote path of a mount (exact comparison); "" when
 * there is none. Takes the database lock.
 */
std::string VmdbCnxMapMount(VmdbDb *db, VmdbCnx *cnx, const char *path, bool remoteToLocal);

VmdbError VmdbCnxSendVersion(VmdbCnx *cnx);
VmdbError VmdbCnxSendStatus(VmdbCnx *cnx, VmdbError status);
VmdbError VmdbCnxSendSubscribe(VmdbCnx *cnx, const char *const *paths, size_t count);
VmdbError VmdbCnxSendPublish(VmdbCnx *cnx);
/* END with the paths of both sets, the unset set first. */
VmdbError VmdbCnxSendEnd(VmdbCnx *cnx, const char *const *unsetPaths, size_t unsetCount,
                         const char *const *keepPaths, size_t keepCount);
/*
 * One TUPLES section for path with the changes (sets and unsets; reads
 * and skipped changes are left out, and so is the unset of a "##"
 * element). Every change path lies at or below path, else -16.
 */
VmdbError VmdbCnxSendChanges(VmdbCnx *cnx, const char *path, const VmdbChange *changes);

/*
 * One SCHEMA section for path with a schema entry per node (nodePaths
 * absolute, at or below path, else -16). Absent strings travel empty.
 */
VmdbError VmdbCnxSendSchemaEntries(VmdbCnx *cnx, const char *path, const char *const *nodePaths,
                                   const VmdbSchemaNode *nodes, size_t count);

/*
 * One SCHEMA section per path (a data path) with an entry per schema node
 * at or below the path's schema form, each named below the data path.
 */
VmdbError VmdbCnxSendSchema(VmdbCnx *cnx, const char *const *paths, size_t count);

/* The one-of values an entry may carry; more is malformed. */
enum { VMDB_SCHEMA_MAX_ONE_OF = 65536 };

/*
 * One entry of a received SCHEMA section: its absolute path and node
 * (strings NULL when they arrived empty; valid only during the call).
 */
typedef VmdbError (*VmdbCnxSchemaFn)(void *data, const char *path, const VmdbSchemaNode *node);

/* Reads the entries of a SCHEMA section, as VmdbCnxReadTupleEntries does. */
VmdbError VmdbCnxReadSchemaEntries(VmdbCnx *cnx, const char *sectionPath, VmdbCnxSchemaFn fn,
                                   void *data);

/*
 * One TUPLES section per path with every value at or below it, present
 * (operation 1) or a kept unset (2), for nodes whose schema lets a peer
 * read them (permission bit 1). "##" elements travel only to the
 * connection whose prefix names them, without the prefix. Values the
 * database's security policy does not let the connection's context read
 * stay behind.
 */
VmdbError VmdbCnxSendTuples(VmdbCnx *cnx, const char *const *paths, size_t count);

/*
 * A publisher's committed changes under the published path: first one
 * SCHEMA section per path waiting in pendingSchema (which is emptied),
 * then one TUPLES section with the changes a peer may see, named as in
 * VmdbCnxSendTuples. The connection code calls it from its path callback
 * and drops the connection on a failure.
 */
VmdbError VmdbCnxPublishChanges(VmdbCnx *cnx, const char *path, const VmdbChange *changes);

/* One entry of a received TUPLES section, its path absolute. */
typedef VmdbError (*VmdbCnxTupleFn)(void *data, int32_t op, const char *path, uint64_t version,
                                    const char *value);

/*
 * Reads the entries of a TUPLES section whose path is sectionPath up to
 * its final line, calling fn for each (a failure of fn ends the read and
 * is returned). -29 for a malformed entry or prefix count, -23 for a
 * path that does not fit the 256-byte buffer, -16 for a path over 253
 * characters.
 */
VmdbError VmdbCnxReadTupleEntries(VmdbCnx *cnx, const char *sectionPath, VmdbCnxTupleFn fn,
                                  void *data);

/* One path of a received list; a failure ends the read. */
typedef VmdbError (*VmdbCnxPathFn)(void *data, const char *path);

/* Reads "path", line pairs up to the final line (SUBSCRIBE, END); -16 for an overlong path. */
VmdbError VmdbCnxReadPathList(VmdbCnx *cnx, VmdbCnxPathFn fn, void *data);

/*
 * Reads one section whose kind is in accepted and runs its reader;
 * *kind tells what it was. -29 for an unknown keyword or one that is not
 * accepted. VERSION stores peerVersion (a publisher answers with its
 * VERSION and a STATUS and returns the comparison, a subscriber gives
 * -28 for an unreadable number); STATUS gives the received status, or,
 * while asynchronous commits are queued, completes the oldest with it
 * and gives 0 (a malformed STATUS leaves *kind 0); PUBLISH checks its
 * body; the others are the readers below.
 */
VmdbError VmdbCnxRecvSection(VmdbCnx *cnx, uint32_t accepted, uint32_t *kind);

VmdbError VmdbCnxRecvVersion(VmdbCnx *cnx);
VmdbError VmdbCnxRecvStatus(VmdbCnx *cnx, const char *argument);
VmdbError VmdbCnxRecvPublish(VmdbCnx *cnx);
/*
 * A TUPLES section's entries committed with the connection as origin and
 * its context's own callbacks muted. A subscriber maps the section path
 * to its mount (an unknown one is read, logged and ignored); a publisher
 * names "##" elements with the connection's prefix and answers STATUS
 * with the result, which is then its peer's answer: the section counts
 * as handled unless the STATUS cannot be written. For a subscriber -37
 * counts as success.
 */
VmdbError VmdbCnxRecvTuples(VmdbCnx *cnx, const char *sectionPath);
/*
 * END: the paths the peer withdraws are dropped from the connection (a
 * subscriber maps them to its mounts, ignoring unknown ones, and unmounts
 * them with unset; a publisher removes their change callbacks).
 */
VmdbError VmdbCnxRecvEnd(VmdbCnx *cnx);
/*
 * SCHEMA: the section path must be one of a subscriber's remote paths
 * (exactly), else -16; each entry is declared under the mount's schema
 * path, or only checked (an identical definition or none) when the
 * connection has VMDB_CNX_TOLERATE_UNKNOWN.
 */
VmdbError VmdbCnxRecvSchema(VmdbCnx *cnx, const char *sectionPath);
/*
 * SUBSCRIBE (publisher): every path concrete (else -16) and declared
 * (else -2); the new ones join the published paths, and the answer is a
 * SCHEMA and a TUPLES section per path, then PUBLISH. On a failure the
 * answer is STATUS with the code, the paths added are dropped again and
 * the code is returned. Registering the change callbacks on the paths is
 * the connection code's part.
 */
VmdbError VmdbCnxRecvSubscribe(VmdbCnx *cnx);
