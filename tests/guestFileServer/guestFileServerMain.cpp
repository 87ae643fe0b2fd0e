/*
 * guestFileServerMain.cpp --
 *
 *    The guest file server as a program: serves the directory named by
 *    its first argument. Each input line "Q <hex>" is one request packet;
 *    each is answered by one line "R <hex>" with the reply packet. It ends
 *    when its input closes. Options after the directory:
 *      --refuse=OP[,OP...]   answer 7 to these operations
 *      --extra-name=HEX      an extra first entry in the top directory's listing
 *      --extra-kind=N        the kind of that entry (default 0)
 *      --special             attributes claim the special permission bits
 *      --fail-read-after=N   reads fail with 10 after N bytes
 */
#include "testsupport/guestFileServer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

bool
FromHex(const std::string &hex, std::string *out)
{
   out->clear();
   if (hex.size() % 2 != 0) {
      return false;
   }
   for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) {
         return false;
      }
      out->push_back((char)(hi << 4 | lo));
   }
   return true;
}

std::string
ToHex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   out.reserve(bytes.size() * 2);
   for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
   }
   return out;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: guestFileServer DIR [options]\n");
      return 2;
   }
   GuestFileServer server(argv[1]);
   for (int i = 2; i < argc; i++) {
      std::string arg = argv[i];
      if (arg.rfind("--refuse=", 0) == 0) {
         std::string list = arg.substr(9);
         for (size_t at = 0; at < list.size();) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) {
               end = list.size();
            }
            server.refused.insert((uint32_t)strtoul(list.substr(at, end - at).c_str(), nullptr, 10));
            at = end + 1;
         }
      } else if (arg.rfind("--extra-name=", 0) == 0) {
         server.extraEntry = FromHex(arg.substr(13), &server.extraName);
      } else if (arg.rfind("--extra-kind=", 0) == 0) {
         server.extraKind = (uint32_t)strtoul(arg.c_str() + 13, nullptr, 10);
      } else if (arg == "--special") {
         server.claimSpecial = true;
      } else if (arg.rfind("--fail-read-after=", 0) == 0) {
         server.failReadAfter = strtoull(arg.c_str() + 18, nullptr, 10);
      } else {
         fprintf(stderr, "guestFileServer: unknown option %s\n", arg.c_str());
         return 2;
      }
   }
   std::ios::sync_with_stdio(false);
   std::string line, request;
   while (std::getline(std::cin, line)) {
      if (line.rfind("Q ", 0) != 0 || !FromHex(line.substr(2), &request)) {
         std::cout << "R " << ToHex(std::string("\x00\x00\x00\x80\x07\x00\x00\x00", 8)) << "\n";
      } else {
         std::cout << "R " << ToHex(server.Handle(request)) << "\n";
      }
      std::cout.flush();
   }
   return 0;
}
