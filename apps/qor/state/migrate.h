/*
 * migrate.h --
 *
 *    What the checkpoint layer asks of the live-migration state of the
 *    running machine. No migration runs in this program yet: every query
 *    answers false.
 */
#pragma once

/* A live migration in progress (either side). */
bool Migrate_IsActive(void);
/* This process is the destination of an incoming migration. */
bool Migrate_IsDestination(void);
/* The incoming migration is of type 3. */
bool Migrate_TypeIs3(void);
