/*
 * migrate.h --
 *
 *    What the checkpoint layer asks of the live-migration state of the
 *    running machine. No migration runs in this program yet: the state
 *    word stays 0 (no migration) unless a test sets it.
 */
#pragma once

/* A live migration in progress (either side). */
bool Migrate_IsActive(void);
/* This process is the destination of an incoming migration. */
bool Migrate_IsDestination(void);
/* The incoming migration is of type 3. */
bool Migrate_TypeIs3(void);
/* This process is the source of an outgoing migration (states 1-5). */
bool Migrate_IsSource(void);
/* A failed migration is recorded. */
bool Migrate_HasFailed(void);
/* The migration's type (0 without one). */
int Migrate_GetType(void);
/*
 * The state word (0 none, 1-5 source, 6-11 destination), the type and the
 * failure mark; set by the migration code, and by tests.
 */
void Migrate_SetState(int state, int type, bool failed);
