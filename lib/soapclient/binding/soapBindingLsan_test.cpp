/*
 * soapBindingLsan_test.cpp --
 *
 *    The leak checker's settings for the binding's test program (see the
 *    header for why each is there).
 */
#include "soapclient/soapLsanHooks.h"
