/*
 * displaySelfTest.h --
 *
 *    The display model's self-test: run by every DisplayModel_Init before
 *    the built-in listener is registered. It drives the model's tables,
 *    routing, filters, layers and messages and stops the process (with
 *    its source line) at the first expectation that does not hold; it
 *    leaves the model empty.
 */
#pragma once

void DisplaySelfTest_Run(void);
