/*
 * secretNodes.h --
 *
 *    The schema's secret nodes for its tests: every node that holds a key,
 *    a password or a reversible form of one, named by its path below the
 *    subtree that declares it. Wherever such a subtree stands, these nodes
 *    keep the flags of their place without the read bit: peers may hand
 *    them in where the place lets them write, and never read them.
 *    Header only.
 */
#pragma once

#include <string>

struct SecretNode {
   const char *path;   /* the end of the node's path, without the final "/" */
   const char *what;
};

inline const SecretNode kSecretNodes[] = {
   {"dataFileKey", "the machine's data-file key"},
   {"parentDataFileKeys", "the data-file keys of the machine's parents"},
   {"vnc/key", "the remote-display password, reversibly encoded"},
   {"recovery/recoveryKey", "a managed machine's recovery key"},
   {"adminOverride/key", "the administrator override key"},
   {"adminOverride/salt", "the administrator override key's salt"},
   {"kioskMode/password", "the kiosk password"},
   {"domainJoinData/domainAdminPassword", "the domain administrator's password"},
   {"gosLoginData/gosPassword", "the guest's log-on password"},
   {"imgCustData/adminPassword", "the guest administrator's password"},
   {"userData/adminPassword", "the guest administrator's password of the answer file"},
   {"imgCustData/domainJoinData/DJCredential/password", "the domain-join password"},
   {"instanceCust/remoteJoinPassword", "the remote-join password"},
};

/* The secret node that path (with or without its final "/") ends in, or nullptr. */
inline const SecretNode *
SecretNodeOf(std::string path)
{
   if (!path.empty() && path.back() == '/') {
      path.pop_back();
   }
   for (const SecretNode &s : kSecretNodes) {
      std::string end = s.path;
      if (path == end || (path.size() > end.size() &&
                          path.compare(path.size() - end.size(), end.size(), end) == 0 &&
                          path[path.size() - end.size() - 1] == '/')) {
         return &s;
      }
   }
   return nullptr;
}
