#!/usr/bin/env python3
"""A player of a standard server (ejabberd) in the development host, and a friend of theirs on a
standard client nobody here wrote (python3-slixmpp, tests/support/third_party_peer.py), for the
browser test: the player's console must show that friend online with the status text the
client set.

    standard_friend.py --build DIR --service-dir DIR --player ID --friend ID
                       --show SHOW --status TEXT

Makes the two accounts friends as a standard server knows friends (contacts subscribed both
ways, by the handshake of two standard clients), logs the player in, has the friend's client
set SHOW and TEXT, then prints "standard: console at <url>" and runs until SIGINT or SIGTERM,
which stop the clients and the host (the service stays as it was). Any failure ends it with a
message and status 1.
"""

import argparse
import json
import os
import queue
import signal
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "devservice"))
import demo  # noqa: E402  (the demo's development host and login)
from probe_login import load_env  # noqa: E402
from probe_social import read_pairs  # noqa: E402

PEER = os.path.join(ROOT, "tests", "support", "third_party_peer.py")
# Debian's interpreter, which has python3-slixmpp, as the tests' peer uses it.
PYTHON = os.environ.get("ARX_PYTHON") or "/usr/bin/python3"
WAIT = 30


def say(text):
    print("standard: " + text, flush=True)


class Client:
    """One third_party_peer.py process: commands in, events out."""

    def __init__(self, env, passwords, account, resource):
        user = "sum%d" % account
        self.address = "%s@%s" % (user, env["ARX_DEVSERVICE_DOMAIN"])
        self.process = subprocess.Popen(
            [PYTHON, PEER, "--jid", self.address + "/" + resource,
             "--password", "AIR_" + passwords[user], "--host", env["ARX_DEVSERVICE_HOST"],
             "--port", env["ARX_DEVSERVICE_TLS_PORT"], "--ca", env["ARX_DEVSERVICE_CA"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.events = queue.Queue()
        self.seq = 0
        threading.Thread(target=self.read, daemon=True).start()
        self.expect(lambda e: e.get("event") == "session", "%s did not log in" % self.address)

    def read(self):
        for line in self.process.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put({"event": "ended"})

    def expect(self, match, failure):
        while True:
            try:
                event = self.events.get(timeout=WAIT)
            except queue.Empty:
                raise demo.DemoError(failure)
            if event.get("event") == "ended":
                raise demo.DemoError(failure + " (the client ended)")
            if match(event):
                return event

    def call(self, op, **args):
        self.seq += 1
        seq = self.seq
        self.process.stdin.write(json.dumps(dict(args, op=op, seq=seq)) + "\n")
        self.process.stdin.flush()
        return self.expect(lambda e: e.get("event") == "done" and e.get("seq") == seq,
                           "%s did not answer %s" % (self.address, op))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.call("quit")
                self.process.wait(10)
            except (demo.DemoError, OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def befriend(player, friend):
    """The subscription handshake both ways (RFC 6121), from nothing whatever came before."""
    for one, other in ((player, friend), (friend, player)):
        one.call("iq", xml="<iq xmlns='jabber:client' type='set' id='forget'><query xmlns='jabber:iq:roster'><item "
                            "jid='%s' subscription='remove'/></query></iq>" % other.address)
    for asking, asked in ((player, friend), (friend, player)):
        asking.call("subscribe", to=asked.address)
        asked.expect(lambda e: e.get("event") == "presence" and e.get("type") == "subscribe"
                     and e.get("from", "").startswith(asking.address),
                     "the subscription request of %s did not arrive" % asking.address)
        asked.call("authorize", to=asking.address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--service-dir", required=True)
    parser.add_argument("--player", type=int, required=True)
    parser.add_argument("--friend", type=int, required=True)
    parser.add_argument("--show", default="")
    parser.add_argument("--status", default="")
    args = parser.parse_args()

    host = demo.Demo(argparse.Namespace(build=args.build, service_dir=args.service_dir, port=0,
                                        second_player=None, peer_interval=0, host_args=[]))
    host.env = load_env(host.service_dir)
    host.passwords = read_pairs(host.env["ARX_DEVSERVICE_ACCOUNTS_FILE"])
    # A standard server names nobody: the account stands for the name.
    host.names = {}
    os.makedirs(host.work, mode=0o700, exist_ok=True)
    clients = []
    signal.signal(signal.SIGINT, demo.on_stop_signal)
    signal.signal(signal.SIGTERM, demo.on_stop_signal)
    status = 0
    try:
        player = Client(host.env, host.passwords, args.player, "befriend")
        friend = Client(host.env, host.passwords, args.friend, "slix")
        clients += [player, friend]
        befriend(player, friend)
        player.stop()
        url = host.start_host(args.player, 0, [])
        friend.call("presence", show=args.show, status=args.status)
        say("console at %s/ (sum%d, friend sum%d)" % (url, args.player, args.friend))
        signal.pause()
    except demo.Stop:
        pass
    except (demo.DemoError, OSError) as error:
        print("standard: " + str(error), file=sys.stderr, flush=True)
        status = 1
    finally:
        for client in clients:
            client.stop()
        host.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
