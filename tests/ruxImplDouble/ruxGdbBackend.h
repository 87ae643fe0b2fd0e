/*
 * ruxGdbBackend.h --
 *
 *    The double's debug stub served from a gdbserver (ruxGdbBackend.cpp).
 */
#pragma once

#include <cstdint>
#include <string>

/* Connects to the gdbserver on the loopback port; false when it cannot. */
bool RuxGdbBackend_Connect(int port);
bool RuxGdbBackend_Active();
void RuxGdbBackend_Disconnect();
/* The stub's reply to one command of the dialect. */
std::string RuxGdbBackend_Answer(const std::string &command);

/* The double's push of a stub event to its subscribers (ruxImplDouble.cpp). */
extern "C" void RuxImplDouble_PushStubEvent(const uint8_t *blob, int32_t size);
