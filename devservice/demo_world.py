#!/usr/bin/env python3
"""Lays out the demo world on the development chat service, anew at every call.

    demo_world.py [--dir DATA]

The demo player sum1014 ends up with:
  friends      sum1015 (the demo peer, group "Duo Partners", with a note) and
               sum1016 (group "Weekend Squad")
  requests     in from sum1017 and sum1020, out to sum1018
  blocked      sum1019
  history      a conversation with each friend; the one with sum1016 has unread messages
The accounts' friends, requests, groups and blocked players are forgotten first, and their
conversations with each other cleared, so that a second run starts from the same world.
Every player must be offline meanwhile (the service keeps a connected player's roster in
memory). Prints one line per step; exits 1 with the reason when the service refuses one.
"""

import argparse
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

from probe_conversations import Chatter
from probe_login import ProbeError, load_env
from probe_social import IqError, read_pairs

PLAYER = "sum1014"
PEER = "sum1015"
FRIEND = "sum1016"
ASKS_PLAYER = ("sum1017", "sum1020")
ASKED_BY_PLAYER = "sum1018"
BLOCKED = "sum1019"
ACCOUNTS = (PLAYER, PEER, FRIEND, ASKED_BY_PLAYER, BLOCKED) + ASKS_PLAYER

# (sender, receiver, text), oldest first.
HISTORY = [
    (PEER, PLAYER, "gg last night, that comeback in the third game was wild"),
    (PLAYER, PEER, "right? I still can't believe the baron steal"),
    (PEER, PLAYER, "duo again tonight? I'm free after eight"),
    (PLAYER, PEER, "sure, ping me when you're on"),
    (FRIEND, PLAYER, "hey, are you joining the weekend squad on Saturday?"),
    (FRIEND, PLAYER, "we need a support, bring snacks"),
]


def say(text):
    print("demo-world: " + text, flush=True)


def build(data_dir):
    env = load_env(data_dir)
    names = read_pairs(os.path.join(data_dir, "names.txt"))
    script = env.get("ARX_DEVSERVICE_SCRIPT")
    missing = [user for user in ACCOUNTS if user not in names]
    if missing or not script:
        raise ProbeError("the service has no account %s; start it with at least 20 accounts"
                         % ", ".join(missing or ["script"]))
    for user in ACCOUNTS:
        subprocess.run(["bash", script, "reset-social", user, data_dir], check=True,
                       stdout=subprocess.DEVNULL)
    say("friends, requests and blocked players of %s forgotten" % " ".join(ACCOUNTS))

    players = {user: Chatter(data_dir, user, status=None) for user in ACCOUNTS}
    try:
        player = players[PLAYER]

        def bare(user):
            return players[user].bare

        for friend in (PEER, FRIEND):
            player.clear(bare(friend))
            players[friend].clear(bare(PLAYER))
        for friend in (PEER, FRIEND):
            player.add(names[friend])
            players[friend].add(names[PLAYER])
        player.set(bare(PEER), "met in ranked, season 3", group="Duo Partners", priority=1)
        player.set(bare(FRIEND), "", group="Weekend Squad", priority=2)
        say("%s befriended %s (Duo Partners) and %s (Weekend Squad)"
            % (PLAYER, PEER, FRIEND))
        for asker in ASKS_PLAYER:
            players[asker].add(names[PLAYER])
        player.add(names[ASKED_BY_PLAYER])
        say("requests from %s to %s, from %s to %s"
            % (" and ".join(ASKS_PLAYER), PLAYER, PLAYER, ASKED_BY_PLAYER))
        player.block(bare(BLOCKED))
        say("%s blocked %s" % (PLAYER, BLOCKED))

        for sender, receiver, text in HISTORY:
            players[sender].chat(bare(receiver), text)
            # Stamped before the next is sent, so the history reads in the order above.
            players[sender].ping()
        # Everything with the peer has been read; what the other friend wrote has not.
        messages, _ = player.history(bare(PEER))
        if not messages:
            raise ProbeError("the conversation with %s was not archived" % PEER)
        player.acknowledge([(bare(PEER), messages[-1]["stamp"])])
        say("%d messages of history, %s's unread" % (len(HISTORY), FRIEND))
    finally:
        for user in players.values():
            user.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="the service's data folder (else $ARX_DEVSERVICE_DIR)")
    args = parser.parse_args()
    data_dir = args.dir or os.environ.get("ARX_DEVSERVICE_DIR")
    if not data_dir:
        parser.error("no data folder: pass --dir or set ARX_DEVSERVICE_DIR")
    try:
        build(data_dir)
    except (ProbeError, IqError, OSError, ET.ParseError, subprocess.CalledProcessError) as error:
        print("demo-world: failed: %s" % error, file=sys.stderr, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
