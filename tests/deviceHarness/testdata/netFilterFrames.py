#!/usr/bin/python3
# Writes the packet filter's frame fixtures (netFilterFrames.txt: one frame
# a line, "name hex"). Run with Debian's python3-scapy:
#   /usr/bin/python3 netFilterFrames.py > netFilterFrames.txt
from scapy.all import ARP, IP, IPv6, TCP, UDP, Ether, Raw, raw

OWN = "02:50:51:01:02:03"
PEER = "02:50:51:0a:0b:0c"
LOCAL = "10.0.0.5"
REMOTE = "192.168.1.7"
OTHER = "172.16.4.4"


def out(src_ip=LOCAL, dst_ip=REMOTE):
    return Ether(src=OWN, dst=PEER) / IP(src=src_ip, dst=dst_ip)


def inc(src_ip=REMOTE, dst_ip=LOCAL):
    return Ether(src=PEER, dst=OWN) / IP(src=src_ip, dst=dst_ip)


frames = {
    "short13": raw(Ether(src=OWN, dst=PEER, type=0x0800))[:13],
    "ipv4short20": raw(out() / TCP())[:20],
    "arp": raw(Ether(src=OWN, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=LOCAL, pdst=REMOTE)),
    "fragment": raw(out() / Raw(b"\0" * 40))[:14] + raw(IP(src=LOCAL, dst=REMOTE, proto=6, frag=5) / Raw(b"\0" * 40)),
    # A header length field of 15: 60 bytes of IPv4 header (40 of options).
    "ihl15short": raw(Ether(src=OWN, dst=PEER) / IP(src=LOCAL, dst=REMOTE, ihl=15, options=b"\x01" * 40) / TCP(sport=80, dport=4444))[:93],
    "ihl15": raw(Ether(src=OWN, dst=PEER) / IP(src=LOCAL, dst=REMOTE, ihl=15, options=b"\x01" * 40) / TCP(sport=80, dport=4444))[:94],
    "tcpOut80": raw(out() / TCP(sport=80, dport=4444)),
    "tcpOut80b": raw(out(dst_ip="192.168.1.200") / TCP(sport=80, dport=9)),
    "tcpOut80other": raw(out(dst_ip=OTHER) / TCP(sport=80, dport=4444)),
    "tcpOut81": raw(out() / TCP(sport=81, dport=4444)),
    "tcpIn80": raw(inc() / TCP(sport=4444, dport=80)),
    "udpOut53": raw(out() / UDP(sport=5353, dport=53)),
    "udpShort": raw(out() / UDP(sport=5353, dport=53))[:41],
    "icmpOut": raw(out() / Raw(b"\x08\x00" + b"\0" * 30))[:14] + raw(IP(src=LOCAL, dst=REMOTE, proto=1) / Raw(b"\x08\x00" + b"\0" * 30)),
    "ipv6": raw(Ether(src=OWN, dst=PEER) / IPv6() / UDP()),
    "other": raw(Ether(src=OWN, dst=PEER, type=0x88B5) / Raw(b"\0" * 46)),
}

for name, data in frames.items():
    print(name, data.hex())
