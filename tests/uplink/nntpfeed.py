#!/usr/bin/env python3
"""Feeds articles to the test news server (innd on 127.0.0.1) by TAKETHIS.

    nntpfeed.py PORT --group G --count N [--prefix P] [--body-lines L] [--date-from S]
    nntpfeed.py PORT --batch FILE       (an rnews batch: '#! rnews N' lines)

Generated articles have the Message-IDs <P-K@test.invalid>, K = 1..N, and
a subject naming K; they arrive in the order of K. Exits 1 with a line when
the server refuses one.
"""
import argparse
import socket
import sys


def articles_from_batch(path):
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        head = data[pos:nl].split()
        if head[:2] != [b"#!", b"rnews"]:
            sys.exit(f"nntpfeed: {path}: not an rnews batch at byte {pos}")
        n = int(head[2])
        yield data[nl + 1 : nl + 1 + n]
        pos = nl + 1 + n


def generated(group, count, prefix, body_lines, first):
    for k in range(first, first + count):
        body = b"".join(
            b"Line %d of article %d in %s.\n" % (i, k, group.encode()) for i in range(body_lines)
        )
        yield (
            b"Path: feeder!not-for-mail\n"
            b"From: Tester %d <tester%d@example.org>\n"
            b"Newsgroups: %s\n"
            b"Subject: Article %d of %s\n"
            b"Date: Thu, 17 Dec 2026 10:%02d:%02d GMT\n"
            b"Message-ID: <%s-%d@test.invalid>\n"
            b"\n" % (k % 7, k % 7, group.encode(), k, prefix.encode(), (k // 60) % 60, k % 60,
                     prefix.encode(), k)
        ) + body + b".A line that begins with a dot.\n"


def message_id(article):
    for line in article.split(b"\n"):
        if line == b"":
            break
        if line.lower().startswith(b"message-id:"):
            return line.split(b":", 1)[1].strip()
    sys.exit("nntpfeed: an article without Message-ID")


def wire(article):
    out = []
    for line in article.split(b"\n")[:-1] if article.endswith(b"\n") else article.split(b"\n"):
        out.append((b"." + line) if line.startswith(b".") else line)
    return b"\r\n".join(out) + b"\r\n.\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--group")
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--prefix", default="art")
    ap.add_argument("--body-lines", type=int, default=5)
    ap.add_argument("--batch")
    a = ap.parse_args()
    if a.batch:
        arts = articles_from_batch(a.batch)
    else:
        arts = generated(a.group, a.count, a.prefix, a.body_lines, a.first)
    s = socket.create_connection(("127.0.0.1", a.port), 60)
    f = s.makefile("rwb")

    def reply():
        line = f.readline()
        if not line:
            sys.exit("nntpfeed: the server closed the connection")
        return line.decode("latin-1").rstrip("\r\n")

    greeting = reply()
    if not greeting.startswith("200"):
        sys.exit("nntpfeed: the server refused: " + greeting)
    f.write(b"MODE STREAM\r\n")
    f.flush()
    if not reply().startswith("203"):
        sys.exit("nntpfeed: the server does not stream")
    sent = 0
    window = []
    done = 0

    def drain(upto):
        nonlocal done
        while len(window) > upto:
            mid = window.pop(0)
            r = reply()
            if not r.startswith("239"):
                sys.exit("nntpfeed: article %s refused: %s" % (mid.decode(), r))
            done += 1

    for art in arts:
        mid = message_id(art)
        f.write(b"TAKETHIS " + mid + b"\r\n" + wire(art))
        window.append(mid)
        sent += 1
        if len(window) >= 64:
            f.flush()
            drain(32)
    f.flush()
    drain(0)
    f.write(b"QUIT\r\n")
    f.flush()
    print("fed %d articles" % done)


if __name__ == "__main__":
    main()
