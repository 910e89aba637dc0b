#!/usr/bin/env python3
"""Reads from the test news server as a newsreader would, over TLS with the
test CA and the login: an independent client to check what uplink posted.

    nntpread.py PORT CAFILE USER PASSWORD article MESSAGE-ID   the article as stored, LF line ends
    nntpread.py PORT CAFILE USER PASSWORD count GROUP          the group's highest number
    nntpread.py PORT CAFILE USER PASSWORD ids GROUP            the Message-IDs of the group, a line each

Exits 1 with the server's answer when it refuses; 3 when the article is
not there.
"""
import socket
import ssl
import sys


def main():
    port, cafile, user, password, what, arg = sys.argv[1:7]
    ctx = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection(("127.0.0.1", int(port)), 60)
    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    f = s.makefile("rwb")

    def reply():
        line = f.readline()
        if not line:
            sys.exit("nntpread: the server closed the connection")
        return line.decode("latin-1").rstrip("\r\n")

    def command(text, want):
        f.write(text.encode() + b"\r\n")
        f.flush()
        r = reply()
        if not r.startswith(want):
            if r.startswith("430") or r.startswith("423"):
                sys.exit(3)
            sys.exit("nntpread: %s: %s" % (text.split()[0], r))
        return r

    def block():
        lines = []
        while True:
            line = f.readline()
            if not line:
                sys.exit("nntpread: the server closed the connection")
            line = line[:-2] if line.endswith(b"\r\n") else line.rstrip(b"\n")
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b".") else line)

    reply()
    command("AUTHINFO USER " + user, "381")
    command("AUTHINFO PASS " + password, "281")
    command("MODE READER", "20")
    out = sys.stdout.buffer
    if what == "article":
        command("ARTICLE " + arg, "220")
        out.write(b"".join(l + b"\n" for l in block()))
    elif what == "count":
        r = command("GROUP " + arg, "211")
        out.write(r.split()[3].encode() + b"\n")
    elif what == "ids":
        r = command("GROUP " + arg, "211")
        low, high = r.split()[2:4]
        if int(high) >= int(low):
            command("OVER %s-%s" % (low, high), "224")
            for line in block():
                out.write(line.split(b"\t")[4] + b"\n")
    f.write(b"QUIT\r\n")
    f.flush()


if __name__ == "__main__":
    main()
