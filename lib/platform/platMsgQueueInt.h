/*
 * platMsgQueueInt.h --
 *
 *    Between the message queues (platMsgQueue.cpp) and the window model
 *    (platWindow.cpp): the window model tells a thread's queue that one of
 *    its windows needs painting, and the queue asks the window model for
 *    such a window when a peek or get finds no posted message.
 */
#pragma once

#include <cstdint>

/*
 * Answers whether a window of the thread that passes the hwnd filter (0
 * any, else that window; never for PLAT_MSG_THREAD_ONLY) needs painting,
 * and which. Called outside every queue lock.
 */
typedef bool (*PlatMsgPaintSource)(uint32_t threadId, uintptr_t hwndFilter, uintptr_t *hwnd);

/* Installs the source (once, by the window model). */
void PlatMsgQueueSetPaintSource(PlatMsgPaintSource source);

/* New paint input for the thread (QS_PAINT): its waits end. Nothing when it has no queue. */
void PlatMsgQueueWakeForPaint(uint32_t threadId);
