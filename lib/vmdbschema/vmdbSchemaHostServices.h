/*
 * vmdbSchemaHostServices.h --
 *
 *    The schema run of the host services: every tree of their database
 *    declared into it at start, in one run whose final check is that of a
 *    root caller.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

/*
 * The host services' flag with which the run leaves out the hot fixes and
 * the managed-VM policy list.
 */
enum { VMDB_HOST_SERVICES_NO_POLICIES = 4 };

/*
 * Declares the host services' schema into db at "/". serviceFlags are the
 * host services' own flags (VMDB_HOST_SERVICES_NO_POLICIES). Returns the
 * run's status: negative when the schema is incomplete (the failing step
 * is logged with its schema source and line). Declaring into a database
 * that already holds this schema changes nothing.
 */
VmdbError VmdbSchema_DeclareHostServices(VmdbDb *db, uint32_t serviceFlags);
