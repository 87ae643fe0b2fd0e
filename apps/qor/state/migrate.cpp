/*
 * migrate.cpp --
 *
 *    The live-migration queries in their least form (see migrate.h).
 */
#include "qor/state/migrate.h"

bool
Migrate_IsActive(void)
{
   return false;
}

bool
Migrate_IsDestination(void)
{
   return false;
}

bool
Migrate_TypeIs3(void)
{
   return false;
}
