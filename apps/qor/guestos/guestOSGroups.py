"""Rebuilds the guest OS group constants from their member lists.

Each group is a set of guest identifiers 0x5000 + n; its constant has bit n
set for every member. Prints one line per group: "<letter> 0x<constant>".
"""

MEMBERS = {
    "A": "5006-500F 502F-5032",
    "B": "5006-5008 500A 500C 500E 502F 5031",
    "C": "501C-501E",
    "D": "5007",
    "E": "500A-500B",
    "F": "5008-5009",
    "G": "500C-500D",
    "H": "500E-500F",
    "I": "500C-500F 502F-5032",
    "J": "5031-5032",
    "K": "502F-5030",
    "L": "5003-5008 500A 500C 500E 502F 5031",
    "M": "5009 500B 500D 500F 5030 5032",
    "N": "5003-500F 502F-5032",
    "O": "5003-5005",
    "P": "5006",
    "Q": "5010-5016 5025 502D-502E",
    "R": "5026-5029",
    "S": "5009 500B 500D 500F 5012 5014 5016 5019 501B 5024-5025 5027 5029 502E 5030 5032",
    "T": "501A-501B",
    "U_BASE": "501F-5024",
}


def constant(members):
    value = 0
    for part in members.split():
        first, _, last = part.partition("-")
        for ident in range(int(first, 16), int(last or first, 16) + 1):
            value |= 1 << (ident - 0x5000)
    return value


if __name__ == "__main__":
    for name, members in MEMBERS.items():
        print("%s 0x%016X" % (name, constant(members)))
