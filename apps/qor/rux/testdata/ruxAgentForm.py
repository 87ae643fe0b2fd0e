#!/usr/bin/env python3
# Reads a command the server handed to a guest agent in the encoded form,
# as an agent written from the wire layout would: the command word and
# the token as one NUL-terminated text, then the whole request message.
# Prints the word, the token, the message's header fields and whether
# the message fills the rest of the command exactly.
import struct
import sys

HEADER = struct.Struct("<IHIIIIBIIIIIII")   # 51 bytes


def main():
    data = open(sys.argv[1], "rb").read()
    nul = data.index(b"\0")
    word, token = data[:nul].decode("ascii").split(" ")
    message = data[nul + 1:]
    (magic, version, total, hlen, blen, clen, common, opcode, rflags, fixed, ck_lo, ck_hi,
     zero, credtype) = HEADER.unpack_from(message, 0)
    print("word %s" % word)
    print("token %s" % token)
    print("magic %08x version %d header %d body %d cred %d common %d opcode %d rflags %d "
          "cookie %d credtype %d" % (magic, version, hlen, blen, clen, common, opcode, rflags,
                                     ck_lo, credtype))
    print("exact %d" % (total == len(message) and hlen + blen + clen <= total))
    if clen >= 9:
        cred = message[hlen + blen:hlen + blen + clen]
        n, p = struct.unpack_from("<II", cred, 0)
        assert cred[-1] == 0, "credential text without its NUL"
        print("credential name %d password %d" % (n, p))


main()
