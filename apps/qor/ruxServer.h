/*
 * ruxServer.h --
 *
 *    What the VM process core tells the automation command server. Until
 *    the server is built it logs what it would report.
 */
#pragma once

/* Reports a state or error code (after a restart: event 9) to a waiting client. */
void RuxServer_ReportStateChange(int kind, int state, int error, void *data);
