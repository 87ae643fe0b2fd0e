/*
 * hostNuma.h --
 *
 *    The host NUMA hand-off: the host's affinity tables read at power-on
 *    and given to the kernel driver, which is then polled once a second.
 *
 *       off --HostNuma_Init (a table the driver took)--> handed over
 *       handed over --HostNuma_StartPoll--> polled every 1,000,000 us
 *       polled --HostNuma_StopPoll--> handed over
 *
 *    Without a table nothing is handed over and nothing is polled. Poll
 *    loop thread only.
 */
#pragma once

/* True without a table or when the driver took it; false when the driver refused it. */
bool HostNuma_Init(void);
/* Registers the poll when a table was handed over; true. */
bool HostNuma_StartPoll(void);
void HostNuma_StopPoll(void);
/* The driver's NUMA poll; whether it succeeded. */
bool HostNuma_Poll(void);
/* Whether a table was handed over. */
bool HostNuma_Active(void);
/* The power-on step: Init, then StartPoll. */
bool HostNuma_PowerOn(void);
