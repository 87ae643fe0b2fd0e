/*
 * restart.h --
 *
 *    The hand-over of the running machine to a new copy of the VM
 *    process. The old process (mode 1) starts the new one with its own
 *    arguments and a hand-over tail, polls the driver until the new
 *    process is ready, suspends the machine and completes the request;
 *    the new process (mode 2) reads the hand-over identifier from its
 *    command line and completes the hand-over with the driver at its end.
 *
 *       mode 0 --Restart_Begin--> polling --driver id >= 1--> suspend (mode 1)
 *       polling --the new process ended--> mode 0, completion(failure);
 *                                          the machine runs on
 *       mode 1 --Restart_FinishOld--> completion(success), slots 1972/1877
 *       start-up --Restart_ReadHandover--> mode 2 --Restart_FinishNew--> 0
 */
#pragma once

#include <cstdint>

enum { RESTART_MODE_NONE = 0, RESTART_MODE_OLD = 1, RESTART_MODE_NEW = 2 };
enum { RESTART_POLL_US = 100000 };

/* The completion: (data, 0, 0, text, NULL); text is empty on success. */
typedef void (*RestartCompletionFn)(void *data, int a, int b, const char *text, void *unused);

#define RESTART_SETTING "qor.handOver.restartIdentifier"
#define RESTART_FAILED_TEXT "The new virtual machine process ended before it was ready."

bool Restart_Begin(RestartCompletionFn completion, void *data);
bool Restart_ReadHandover(void);
bool Restart_IsOldProcess(void);
bool Restart_IsNewProcess(void);
void Restart_SetMode(int mode);
int Restart_GetMode(void);
uint32_t Restart_GetId(void);
void Restart_FinishOld(void);
void Restart_FinishNew(void);
/* Keeps the process's own arguments (up to an earlier hand-over tail). */
void Restart_BuildArguments(int argc, char **argv);
/* The vector the new process gets, NULL-terminated (after Restart_Begin filled its tail). */
char **Restart_GetArguments(void);
/* The poll callback of the old side. */
void Restart_Poll(void *data);
/* The new process's id (0 before a start). */
uint32_t Restart_GetChildId(void);
