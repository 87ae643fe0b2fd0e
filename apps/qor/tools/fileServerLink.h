/*
 * fileServerLink.h --
 *
 *    Test support of the file transfer's tests: the guest's file server
 *    (tests/guestFileServer, a second process serving a directory) behind
 *    a guest double that is the guest's agent on the command queue. Pump
 *    hands every packet the agent is given to the server and answers with
 *    the server's reply, until the agent is given nothing more; commands
 *    that are not packets are answered with success. Header-only.
 */
#pragma once

#include "qor/guestrpc/guestrpcConst.h"

#include "testsupport/guestDouble.h"

#include "../../../tests/net/childProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class FileServerLink {
public:
   /* Serves dir with the server's options (tests/guestFileServer/guestFileServerMain.cpp). */
   FileServerLink(const std::string &dir, std::vector<std::string> options = {})
   {
      std::vector<std::string> argv = {GUEST_FILE_SERVER, dir};
      argv.insert(argv.end(), options.begin(), options.end());
      child_ = std::make_unique<ChildProcess>(argv);
   }
   bool Started() const { return child_->Started(); }

   /* The operation of every packet served, and the size of every write. */
   std::vector<uint32_t> ops, writeSizes;
   /* The commands that were not packets, in order. */
   std::vector<std::string> commands;

   void Pump(GuestDouble &agent)
   {
      std::string command;
      for (int i = 0; i < 100000; i++) {
         if (!agent.Take(&command)) {
            agent.Send("");
            if (!agent.Take(&command)) {
               return;
            }
         }
         if (command.compare(0, 2, GUESTRPC_PACKET_PREFIX) != 0) {
            commands.push_back(command);
            agent.Send(GUESTRPC_TCLO_SUCCESS);
            continue;
         }
         std::string packet = command.substr(2);
         if (packet.size() >= 8) {
            uint32_t op = (uint8_t)packet[4];
            ops.push_back(op);
            if ((op == 2 || op == 26) && packet.size() >= 25) {
               uint32_t size;
               memcpy(&size, packet.data() + 21, 4);
               writeSizes.push_back(size);
            }
         }
         ASSERT_TRUE(child_->Write("Q " + Hex(packet) + "\n"));
         std::string line = child_->WaitForLine("R ");
         ASSERT_FALSE(line.empty()) << "the file server stopped";
         agent.Send(std::string(GUESTRPC_TCLO_SUCCESS) + Unhex(line.substr(2)));
      }
      FAIL() << "the transfer did not end";
   }

   static std::string Hex(const std::string &bytes)
   {
      static const char digits[] = "0123456789abcdef";
      std::string out;
      for (unsigned char c : bytes) {
         out.push_back(digits[c >> 4]);
         out.push_back(digits[c & 15]);
      }
      return out;
   }

   static std::string Unhex(const std::string &hex)
   {
      std::string out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
         out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      return out;
   }

private:
   std::unique_ptr<ChildProcess> child_;
};
