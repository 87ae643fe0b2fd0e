#!/usr/bin/env python3
"""The binding's constant values are the API's own: every name that the
data file shares with the landed headers of the automation client and its
wrapper (given as arguments) must have the same value there.

checkConstantHeaders.py CONSTANTS.tsv HEADER...
"""
import re
import sys

ENUM_ITEM = re.compile(r'^\s*(RUX_[A-Z0-9_]+)\s*=\s*(-?(?:0[xX][0-9a-fA-F]+|\d+))[uUlL]*\s*,?\s*(?:/[*/].*)?$')
DEFINE = re.compile(r'^\s*#\s*define\s+(RUX_[A-Z0-9_]+)\s+\(?(-?(?:0[xX][0-9a-fA-F]+|\d+))[uUlL]*\)?\s*(?:/[*/].*)?$')


def main():
    ours = {}
    for line in open(sys.argv[1], encoding='utf-8'):
        cols = line.rstrip('\n').split('\t')
        if len(cols) >= 3 and not line.startswith('#') and cols[1] == 'int':
            ours[cols[0]] = int(cols[2])
    shared, differ = 0, []
    for header in sys.argv[2:]:
        for number, line in enumerate(open(header, encoding='utf-8', errors='replace'), 1):
            m = ENUM_ITEM.match(line) or DEFINE.match(line)
            if not m or m.group(1) not in ours:
                continue
            value = int(m.group(2), 0)
            shared += 1
            if value != ours[m.group(1)]:
                differ.append('%s:%d: %s is %d there, %d in the data file' %
                              (header, number, m.group(1), value, ours[m.group(1)]))
    for d in differ:
        print(d)
    print('%d shared constants, %d different' % (shared, len(differ)))
    sys.exit(1 if differ or shared == 0 else 0)


if __name__ == '__main__':
    main()
