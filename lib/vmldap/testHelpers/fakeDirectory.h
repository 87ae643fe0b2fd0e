/*
 * fakeDirectory.h --
 *
 *    Test support: a directory server that answers one search with one
 *    entry of the attributes given, byte for byte as it chooses them (a
 *    real server's syntax checks do not stand in its way), over a socket
 *    pair the client's session runs on. Header-only.
 */
#pragma once

#include <ldap.h>
#include <openldap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmldap/vmldap.h"

struct FakeDirectoryAttribute {
   std::string type;
   std::vector<std::string> values;
};

/* A BER element: tag, definite length, contents. */
inline std::string
FakeDirectory_Ber(uint8_t tag, const std::string &contents)
{
   std::string out(1, (char)tag);
   size_t n = contents.size();
   if (n < 128) {
      out += (char)n;
   } else if (n < 256) {
      out += "\x81";
      out += (char)n;
   } else if (n < 65536) {
      out += "\x82";
      out += (char)(n >> 8);
      out += (char)n;
   } else {
      out += "\x83";
      out += (char)(n >> 16);
      out += (char)(n >> 8);
      out += (char)n;
   }
   return out + contents;
}

/* The answer to the session's first search (message 1): the entry, then the search's success. */
inline std::string
FakeDirectory_Answer(const std::vector<FakeDirectoryAttribute> &attributes)
{
   std::string list;
   for (const FakeDirectoryAttribute &a : attributes) {
      std::string values;
      for (const std::string &v : a.values) {
         values += FakeDirectory_Ber(0x04, v);
      }
      list += FakeDirectory_Ber(0x30, FakeDirectory_Ber(0x04, a.type) + FakeDirectory_Ber(0x31, values));
   }
   std::string id = FakeDirectory_Ber(0x02, std::string(1, '\x01'));
   std::string entry = FakeDirectory_Ber(
      0x30, id + FakeDirectory_Ber(0x64, FakeDirectory_Ber(0x04, "cn=entry") +
                                             FakeDirectory_Ber(0x30, list)));
   std::string done = FakeDirectory_Ber(
      0x30, id + FakeDirectory_Ber(0x65, FakeDirectory_Ber(0x0a, std::string(1, '\0')) +
                                             FakeDirectory_Ber(0x04, "") + FakeDirectory_Ber(0x04, "")));
   return entry + done;
}

/*
 * A connection record of the naming context "dc=corp,dc=example" whose
 * session reads answer (already sent by the server's end, which is
 * returned in *server for the caller to close after VMLdap_Close); NULL
 * when the pair cannot be made.
 */
inline VMLdap *
FakeDirectory_Connect(const std::string &answer, int *server)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return nullptr;
   }
   int room = (int)answer.size() + 4096;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
   setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
   VMLdap *c = static_cast<VMLdap *>(calloc(1, sizeof *c));
   if (c == nullptr ||
       send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL) != (ssize_t)answer.size() ||
       ldap_init_fd(fds[0], LDAP_PROTO_TCP, "ldap://directory", &c->session) != 0) {
      free(c);
      close(fds[0]);
      close(fds[1]);
      return nullptr;
   }
   int version = LDAP_VERSION3;
   ldap_set_option(c->session, LDAP_OPT_PROTOCOL_VERSION, &version);
   c->namingContext = strdup("dc=corp,dc=example");
   c->base = strdup("cn=Pelqar,dc=corp,dc=example");
   c->keyBase = strdup("cn=Pelqar,dc=corp,dc=example");
   *server = fds[1];
   return c;
}
