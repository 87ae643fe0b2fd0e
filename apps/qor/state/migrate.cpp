/*
 * migrate.cpp --
 *
 *    The live-migration queries over one state word (see migrate.h); no
 *    migration runs in this program yet, so only tests set it.
 */
#include "qor/state/migrate.h"

namespace {
int migrateState;
int migrateType;
bool migrateFailed;
}  // namespace

bool
Migrate_IsActive(void)
{
   return migrateState != 0;
}

bool
Migrate_IsDestination(void)
{
   return migrateState >= 6 && migrateState <= 11;
}

bool
Migrate_TypeIs3(void)
{
   return false;
}

bool
Migrate_IsSource(void)
{
   return migrateState >= 1 && migrateState <= 5;
}

bool
Migrate_HasFailed(void)
{
   return migrateFailed;
}

int
Migrate_GetType(void)
{
   return migrateType;
}

void
Migrate_SetState(int state, int type, bool failed)
{
   migrateState = state;
   migrateType = type;
   migrateFailed = failed;
}
