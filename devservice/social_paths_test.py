#!/usr/bin/env python3
"""Friends and blocked players of the development chat service, against the running server
(ARX_DEVSERVICE_DIR): a table of cases, each a list of steps that players x, y and z (three
test accounts) take, with what each of them must then see. Cases between two players run in
both directions. Every case starts from accounts without friends, requests or blocks."""

import collections
import itertools
import os
import unittest

from probe_social import CLIENT, PRIVACY, ROSTER, IqError, Player, read_pairs, roster_items

ACCOUNTS = {"x": "sum1006", "y": "sum1007", "z": "sum1008"}
UNKNOWN_NAME = "Nobody-Has-This-Name"

# Expected roster items: a subscription alone, or (subscription, group, priority, note) where
# None means the element or attribute is absent.
BEFRIEND = [("add", "x", "y"), ("add", "y", "x"), ("forget", "x"), ("forget", "y")]

CASES = [
    ("request by name", True, [
        ("add", "x", "y"),
        ("pushes", "x", {"y": ["pending_out"]}),
        ("pushes", "y", {"x": ["pending_in"]}),
        ("roster", "x", {"y": "pending_out"}),
        ("roster", "y", {"x": "pending_in"}),
    ]),
    ("asking again changes nothing", False, [
        ("add", "x", "y"), ("forget", "x"), ("forget", "y"),
        ("add", "x", "y"),
        ("roster", "x", {"y": "pending_out"}),
        ("roster", "y", {"x": "pending_in"}),
    ]),
    ("accepting makes friends whose presences flow", True, [
        ("add", "x", "y"),
        ("add", "y", "x"),
        ("pushes", "x", {"y": ["pending_out", "both"]}),
        ("pushes", "y", {"x": ["pending_in", "both"]}),
        ("roster", "x", {"y": ("both", None, None, "")}),
        ("roster", "y", {"x": ("both", None, None, "")}),
        ("sees", "x", "y", "online"),
        ("sees", "y", "x", "online"),
        ("status", "y", "in queue"),
        ("sees", "x", "y", "in queue"),
        ("logout", "y"),
        ("sees", "x", "y", "unavailable"),
        ("login", "y", "back again"),
        ("sees", "x", "y", "back again"),
        ("sees", "y", "x", "online"),
        ("roster", "y", {"x": "both"}),
    ]),
    ("declining a request", True, [
        ("add", "x", "y"),
        ("remove", "y", "x"),
        ("pushes", "x", {"y": ["pending_out", "remove"]}),
        ("pushes", "y", {"x": ["pending_in", "remove"]}),
        ("roster", "x", {}),
        ("roster", "y", {}),
    ]),
    ("withdrawing a request", True, [
        ("add", "x", "y"),
        ("remove", "x", "y"),
        ("pushes", "x", {"y": ["pending_out", "remove"]}),
        ("pushes", "y", {"x": ["pending_in", "remove"]}),
        ("roster", "x", {}),
        ("roster", "y", {}),
    ]),
    ("removing a friend", True, BEFRIEND + [
        ("remove", "x", "y"),
        ("pushes", "x", {"y": ["remove"]}),
        ("pushes", "y", {"x": ["remove"]}),
        ("sees", "x", "y", "unavailable"),
        ("sees", "y", "x", "unavailable"),
        ("roster", "x", {}),
        ("roster", "y", {}),
        ("status", "y", "still here"),
        ("sees", "x", "y", None),
        ("remove_fails", "x", "y", "item-not-found", "404"),
    ]),
    ("unknown name", False, [
        ("add_fails", "x", UNKNOWN_NAME, "item-not-found", "404"),
        ("pushes", "x", {}),
        ("roster", "x", {}),
    ]),
    ("note and group", True, BEFRIEND + [
        ("set", "x", "y", "met in ranked", "Pals", 3),
        ("pushes", "x", {"y": [("both", "Pals", "3", "met in ranked")]}),
        ("pushes", "y", {}),
        ("roster", "x", {"y": ("both", "Pals", "3", "met in ranked")}),
        ("roster", "y", {"x": ("both", None, None, "")}),
        ("set", "x", "y", "", None, None),
        ("pushes", "x", {"y": [("both", None, None, "")]}),
        ("roster", "x", {"y": ("both", None, None, "")}),
    ]),
    ("group rename and priority apply to every item", False, BEFRIEND + [
        ("add", "x", "z"), ("add", "z", "x"),
        ("set", "x", "y", "", "Pals", 3),
        ("set", "x", "z", "", "Pals", 3),
        ("forget", "x"), ("forget", "z"),
        ("rename", "x", "Pals", "Mates"),
        ("pushes", "x", {"y": [("both", "Mates", "3", "")], "z": [("both", "Mates", "3", "")]}),
        ("roster", "x", {"y": ("both", "Mates", "3", ""), "z": ("both", "Mates", "3", "")}),
        ("priority", "x", "Mates", 7),
        ("pushes", "x", {"y": [("both", "Mates", "7", "")], "z": [("both", "Mates", "7", "")]}),
        ("roster", "x", {"y": ("both", "Mates", "7", ""), "z": ("both", "Mates", "7", "")}),
        ("pushes", "y", {}),
        ("rename", "x", "Mates", "**Default"),
        ("pushes", "x", {"y": [("both", None, None, "")], "z": [("both", None, None, "")]}),
        ("roster", "x", {"y": ("both", None, None, ""), "z": ("both", None, None, "")}),
    ]),
    ("blocking and unblocking", True, [
        ("blocked", "x", []),
        ("say", "y", "x"),
        ("hears", "x", "y", True),
    ] + BEFRIEND + [
        ("block", "x", "y"),
        ("privacy_pushes", "x", 1),
        ("privacy_pushes", "y", 0),
        ("blocked", "x", ["y"]),
        ("blocked", "y", []),
        ("say", "y", "x"),
        ("hears", "x", "y", False),
        ("status", "y", "blocked status"),
        ("sees", "x", "y", None),
        ("status", "y", "directed", "x"),
        ("sees", "x", "y", None),
        ("say", "x", "y"),
        ("hears", "y", "x", True),
        ("remove", "x", "y"),
        ("add_fails", "y", "x", "not-allowed", "405"),
        ("add_fails", "x", "y", "not-allowed", "405"),
        ("forget", "x"), ("forget", "y"),
        ("unblock", "x", "y"),
        ("privacy_pushes", "x", 1),
        ("blocked", "x", []),
        ("say", "y", "x"),
        ("hears", "x", "y", True),
        ("status", "y", "directed again", "x"),
        ("sees", "x", "y", "directed again"),
        ("add", "y", "x"),
        ("roster", "x", {"y": "pending_in"}),
    ]),
]


def is_iq_push(stanza, namespace):
    return (stanza.tag == "{%s}iq" % CLIENT and stanza.get("type") == "set"
            and stanza.find("{%s}query" % namespace) is not None)


class SocialPaths(unittest.TestCase):
    def setUp(self):
        self.dir = os.environ.get("ARX_DEVSERVICE_DIR")
        if not self.dir:
            self.fail("ARX_DEVSERVICE_DIR is not set; run through ctest (label prosody)")
        self.names = read_pairs(os.path.join(self.dir, "names.txt"))
        self.domain = None
        self.players = {}
        self.said = collections.defaultdict(list)

    def tearDown(self):
        for player in self.players.values():
            player.close()

    def login(self, role, status="online"):
        player = Player(self.dir, self.accounts[role], status)
        self.players[role] = player
        self.domain = player.domain
        return player

    def address(self, role):
        return "%s@%s" % (self.accounts[role], self.domain)

    def name(self, role):
        return self.names[self.accounts[role]]

    def role_of(self, jid):
        for role in self.accounts:
            if jid.split("/", 1)[0] == self.address(role):
                return role
        return jid

    def settle(self):
        """Two rounds of pings: the first makes sure the service handled what every player
        sent, the second that every player received what that produced."""
        for _ in range(2):
            for player in self.players.values():
                player.ping()

    def clean(self):
        for role, player in self.players.items():
            for jid, _ in player.blocked():
                player.unblock(jid)
            for jid, _ in player.roster():
                try:
                    player.remove(jid)
                except IqError as error:  # the other side removed it meanwhile
                    self.assertEqual(error.condition, "item-not-found")
        self.settle()
        for player in self.players.values():
            player.inbox = []

    def roster_view(self, items, detailed):
        view = {}
        for jid, (subscription, group, priority, note, name) in items:
            role = self.role_of(jid)
            self.assertEqual(name, self.name(role), "display name of %s" % jid)
            view[role] = (subscription, group, priority, note) if detailed else subscription
        return view

    def expect_items(self, got, expected):
        detailed = any(not isinstance(value, str) for value in expected.values())
        if detailed:
            expected = {role: value if not isinstance(value, str) else (value,) for role, value
                        in expected.items()}
        self.assertEqual(self.roster_view(got, detailed), expected)

    def presences_from(self, player, role):
        sender = self.address(role)
        return player.take(lambda s: s.tag == "{%s}presence" % CLIENT
                           and (s.get("from") or "").split("/", 1)[0] == sender)

    def step(self, action, actor, *args):
        player = self.players.get(actor)
        if action == "add":
            player.add(self.name(args[0]))
        elif action == "add_fails":
            name = self.name(args[0]) if args[0] in self.accounts else args[0]
            with self.assertRaises(IqError) as failure:
                player.add(name)
            self.assertEqual((failure.exception.condition, failure.exception.code), args[1:])
        elif action == "remove":
            player.remove(self.address(args[0]))
        elif action == "remove_fails":
            with self.assertRaises(IqError) as failure:
                player.remove(self.address(args[0]))
            self.assertEqual((failure.exception.condition, failure.exception.code), args[1:])
        elif action == "set":
            player.set(self.address(args[0]), *args[1:])
        elif action == "rename":
            player.rename_group(*args)
        elif action == "priority":
            player.group_priority(*args)
        elif action == "block":
            player.block(self.address(args[0]))
        elif action == "unblock":
            player.unblock(self.address(args[0]))
        elif action == "forget":  # what came so far is not what this case checks
            self.settle()
            player.inbox = []
        elif action == "roster":
            self.expect_items(player.roster(), args[0])
        elif action == "pushes":
            self.settle()
            pushes = player.take(lambda s: is_iq_push(s, ROSTER))
            self.assertEqual({p.get("from") for p in pushes} - {player.bare}, set(),
                             "roster pushes come from the own bare address")
            got = collections.defaultdict(list)
            for push in pushes:
                for role, value in self.roster_view_of_push(push, args[0]):
                    got[role].append(value)
            self.assertEqual(dict(got), args[0])
        elif action == "privacy_pushes":
            self.settle()
            pushes = player.take(lambda s: is_iq_push(s, PRIVACY))
            self.assertEqual(len(pushes), args[0])
            for push in pushes:
                self.assertEqual(push.get("from"), player.bare)
                lists = push.findall("{%s}query/{%s}list" % (PRIVACY, PRIVACY))
                self.assertEqual([found.get("name") for found in lists], ["ARX"])
        elif action == "blocked":
            self.assertEqual(player.blocked(),
                             [(self.address(role), self.name(role)) for role in args[0]])
        elif action == "status":
            player.presence(args[0], self.address(args[1]) if len(args) > 1 else None)
        elif action == "sees":
            sender, expected = args
            if expected is not None:  # bounded by the stream's read timeout
                player.wait_for(lambda s: s.tag == "{%s}presence" % CLIENT and
                                (s.get("from") or "").startswith(self.address(sender) + "/"))
            self.settle()
            seen = self.presences_from(player, sender)
            if expected is None:
                self.assertEqual(seen, [])
            else:
                self.assertTrue(seen)
                last = seen[-1]
                if expected == "unavailable":
                    self.assertEqual(last.get("type"), "unavailable")
                else:
                    self.assertIsNone(last.get("type"))
                    self.assertEqual(last.findtext("{%s}status" % CLIENT), expected)
        elif action == "say":
            body = "note %d" % next(self.counter)
            self.said[(actor, args[0])].append(body)
            player.message(self.address(args[0]), body)
        elif action == "hears":
            sender, delivered = args
            self.settle()
            sender_address = self.address(sender)
            heard = [m.findtext("{%s}body" % CLIENT) for m in player.take(
                lambda s: s.tag == "{%s}message" % CLIENT
                and (s.get("from") or "").split("/", 1)[0] == sender_address)]
            self.assertEqual(heard, self.said[(sender, actor)][-1:] if delivered else [])
        elif action == "logout":
            player.close()
            del self.players[actor]
        elif action == "login":
            self.login(actor, *args)
        else:
            self.fail("unknown step " + action)

    def roster_view_of_push(self, push, expected):
        detailed = any(not isinstance(value, str)
                       for values in expected.values() for value in values)
        query = push.find("{%s}query" % ROSTER)
        for jid, (subscription, group, priority, note, name) in roster_items(query):
            role = self.role_of(jid)
            self.assertEqual(name, self.name(role))
            if subscription == "remove" or not detailed:
                yield role, subscription
            else:
                yield role, (subscription, group, priority, note)

    def test_friends_and_blocking(self):
        self.counter = itertools.count()
        for name, both_ways, steps in CASES:
            for swapped in ((False, True) if both_ways else (False,)):
                label = name + (" (other way)" if swapped else "")
                with self.subTest(label):
                    self.accounts = dict(ACCOUNTS)
                    if swapped:
                        self.accounts["x"], self.accounts["y"] = ACCOUNTS["y"], ACCOUNTS["x"]
                    try:
                        for role in self.accounts:
                            self.login(role)
                        self.clean()
                        for number, step in enumerate(steps):
                            try:
                                self.step(*step)
                            except Exception as error:
                                raise AssertionError("step %d %r" % (number, step)) from error
                    finally:
                        try:  # leave the accounts as other tests expect them: without friends
                            if len(self.players) == len(self.accounts):
                                self.clean()
                        finally:
                            self.tearDown()
                        self.players = {}
                        self.said.clear()


if __name__ == "__main__":
    unittest.main()
