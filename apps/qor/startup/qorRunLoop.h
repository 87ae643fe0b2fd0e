/*
 * qorRunLoop.h --
 *
 *    The run-state loop of the VM process (the states and their diagram:
 *    qor/qorRunState.h): the power-on through the module power-on table,
 *    the run of the machine, its power-off and what follows it, the idle
 *    timeout, the stop on SIGINT or SIGTERM and the countdown of a lost
 *    host, and the requests that end or start the loop's work (a power-on,
 *    a quit, the user interfaces'). Runs on the main thread only.
 */
#pragma once

#include <cstdint>

/*
 * Powers the machine on (restart: after a reset): checks, the VMMain
 * record in run state 0 and the module power-on table. A failure leaves
 * the machine off, slot 0 at 1870 and the process idle.
 */
void Main_PowerOn(bool restart);

/* Asks the loop to power the machine on; ignored (logged) while it is on or asked for. */
void Main_RequestPowerOn(void);
/* Quits; with no machine, or while it powers on, the process exits at once with 0. */
void Main_RequestQuit(void);

/* Queues a user-interface request of kind 1-5 when its precondition holds. */
bool Main_RequestUI(int kind, void (*done)(void *data, bool ok), void *data);

/* Runs a powered-on machine: run state 1, the monitor's run, Main_RunVM. */
void Main_RunMachine(void);

/* Takes the stopped machine down and acts on its state (power on again, exit, revert). */
void Main_PowerOffAndAct(void);

/* The one-shot idle timer callback. */
void Main_IdleTimeout(void *clientData);

/*
 * Installs the loop's handler of a lost host connection
 * (Main_HostConnectionLost); the start-up does so before the VMDB link
 * attaches the host.
 */
void Main_InstallRunLoop(void);

/* The run-state loop; never returns (it leaves through Main_Exit). */
[[noreturn]] void Main_RunStateLoop(void);
