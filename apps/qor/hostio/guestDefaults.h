/*
 * guestDefaults.h --
 *
 *    Settings whose default depends on the configured guest operating
 *    system are read through guestOS.h (one table, one lookup).
 */
#pragma once

#include "qor/hostio/guestOS.h"
