#!/usr/bin/env python3
"""One-to-one conversations of the development chat service, against the running server
(ARX_DEVSERVICE_DIR): delivery and carbons, the service's stamps, history, clearing, the recent
conversations list and read marks, with three test accounts, one of them (a) logged in twice.
Every test starts from accounts whose archives hold no conversation. The last case restarts
the service with prosody.sh and shows that the archive is still there."""

import datetime
import itertools
import os
import re
import subprocess
import unittest

from probe_conversations import (ARCHIVE, LIST, READ, Chatter, IqError, carbon_of,
                                 message_fields, read_marks)
from probe_login import CLIENT, xml_attr

HERE = os.path.dirname(os.path.abspath(__file__))
# d is never logged in while a test sends to it.
ACCOUNTS = {"a": "sum1003", "b": "sum1004", "c": "sum1005", "d": "sum1002"}
# Session name -> (account role, resource).
SESSIONS = {"a1": ("a", "one"), "a2": ("a", "two"), "b1": ("b", "QS"), "c1": ("c", "QS")}
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
NOBODY = "sum9999"


def stamp_time(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc)


class ConversationPaths(unittest.TestCase):
    bodies = itertools.count()

    def setUp(self):
        self.dir = os.environ.get("ARX_DEVSERVICE_DIR")
        if not self.dir:
            self.fail("ARX_DEVSERVICE_DIR is not set; run through ctest (label prosody)")
        self.sessions = {}
        self.addCleanup(self.logout)
        self.login()
        for name in ("a1", "b1", "c1"):
            for peer, _, _, _ in self.sessions[name].recent():
                self.sessions[name].clear(peer)
        self.settle()
        self.forget()

    def login(self):
        for name, (role, resource) in SESSIONS.items():
            self.sessions[name] = Chatter(self.dir, ACCOUNTS[role], resource=resource)

    def logout(self):
        for chatter in self.sessions.values():
            chatter.close()
        self.sessions = {}

    def bare(self, role):
        return "%s@%s" % (ACCOUNTS[role], self.sessions["a1"].domain)

    def address(self, target):
        """A session name stands for that session's full address, a role for the bare one."""
        return self.sessions[target].jid if target in self.sessions else self.bare(target)

    def settle(self):
        """Two rounds of pings: the service has handled what every session sent, and every
        session has received what that produced."""
        for _ in range(2):
            for chatter in self.sessions.values():
                chatter.ping()

    def forget(self):
        for chatter in self.sessions.values():
            chatter.inbox = []

    def say(self, sender, target, **extra):
        """Sends a new text and returns (text, id)."""
        body = "text %d" % next(self.bodies)
        return body, self.sessions[sender].chat(self.address(target), body, **extra)

    def messages(self, name):
        return self.sessions[name].take(lambda s: s.tag == "{%s}message" % CLIENT)

    def deliveries(self, name, body):
        """[(kind, outer stanza, fields)] of what the session got of one text (taken from its
        inbox): "direct" with the message's own fields, "sent" or "received" with the
        forwarded message's."""
        def delivery(stanza):
            if stanza.tag != "{%s}message" % CLIENT:
                return None
            kind, fields = carbon_of(stanza) or ("direct", message_fields(stanza))
            return (kind, stanza, fields) if fields["body"] == body else None

        return [delivery(stanza) for stanza in self.sessions[name].take(delivery)]

    def exchange(self, steps):
        """Sends (sender, target) texts one after the other and returns [(body, id, stamp)] with
        each stamp as the target (a role: its first session) saw it."""
        sent = []
        for sender, target in steps:
            sent.append((target,) + self.say(sender, target))
            self.sessions[sender].ping()  # handled before the next one: a known order
        self.settle()
        result = []
        for target, body, message_id in sent:
            receiver = target if target in self.sessions else target + "1"
            got = self.deliveries(receiver, body)
            self.assertEqual([kind for kind, _, _ in got], ["direct"], body)
            result.append((body, message_id, got[0][2]["stamp"]))
        self.forget()
        return result

    def assert_error(self, request, condition="bad-request", code="400"):
        with self.assertRaises(IqError) as failure:
            request()
        self.assertEqual((failure.exception.condition, failure.exception.code), (condition, code))

    def test_delivery_and_carbons(self):
        cases = [
            ("to a peer's bare address", "a1", "b",
             {"b1": "direct", "a2": "sent", "a1": None, "c1": None}),
            ("from a peer to one resource", "b1", "a1",
             {"a1": "direct", "a2": "received", "b1": None, "c1": None}),
            ("from a peer to the bare address", "b1", "a",
             {"a1": "direct", "a2": "direct", "b1": None, "c1": None}),
            ("between the player's own resources", "a1", "a2",
             {"a2": "direct", "a1": None, "b1": None, "c1": None}),
        ]
        for label, sender, target, expected in cases:
            with self.subTest(label):
                body, message_id = self.say(sender, target)
                self.settle()
                got = {name: self.deliveries(name, body) for name in expected}
                self.assertEqual({name: [kind for kind, _, _ in found] for name, found in got.items()},
                                 {name: [kind] if kind else [] for name, kind in expected.items()})
                stamps = set()
                for name, found in got.items():
                    for kind, stanza, fields in found:
                        self.assertEqual((fields["from"], fields["to"], fields["id"], fields["type"]),
                                         (self.sessions[sender].jid, self.address(target),
                                          message_id, "chat"))
                        self.assertRegex(fields["stamp"] or "", STAMP)
                        stamps.add(fields["stamp"])
                        if kind != "direct":
                            own = self.sessions[name].bare
                            self.assertEqual((stanza.get("from"), stanza.get("to"), stanza.get("type")),
                                             (own, self.sessions[name].jid, "chat"))
                self.assertEqual(len(stamps), 1, "every copy carries the one stamp")
                self.forget()

    def test_carbon_sent_by_a_client_is_refused(self):
        forged = ('<sent xmlns="urn:xmpp:carbons:2"><forwarded xmlns="urn:xmpp:forward:0">'
                  '<message from="%s" to="%s" type="chat"><body>forged</body></message>'
                  '</forwarded></sent>' % (xml_attr(self.bare("a")), xml_attr(self.bare("c"))))
        body, _ = self.say("b1", "a", extra=forged)
        self.settle()
        self.assertEqual(self.deliveries("a1", body) + self.deliveries("a2", body), [])
        errors = [s for s in self.messages("b1") if s.get("type") == "error"]
        self.assertEqual(len(errors), 1)
        self.assertEqual(errors[0].find("{%s}error" % CLIENT).get("code"), "406")

    def test_stamps(self):
        with self.subTest("a client's stamp is replaced by the service's time"):
            before = datetime.datetime.now(datetime.timezone.utc)
            body, _ = self.say("a1", "b", stamp="1999-01-01 00:00:00.000")
            self.settle()
            after = datetime.datetime.now(datetime.timezone.utc)
            (_, _, fields), = self.deliveries("b1", body)
            self.assertRegex(fields["stamp"], STAMP)
            # The clock of this machine is the service's; stamps are cut to milliseconds.
            self.assertLessEqual(before - datetime.timedelta(milliseconds=1), stamp_time(fields["stamp"]))
            self.assertLessEqual(stamp_time(fields["stamp"]), after)
            (_, _, carbon), = self.deliveries("a2", body)
            self.assertEqual(carbon["stamp"], fields["stamp"])
        self.forget()

        with self.subTest("one sender's stamps are unique, also from two resources"):
            texts = []
            batch = {"a1": "", "a2": ""}
            for index in range(400):
                resource = "a1" if index % 2 else "a2"
                body = "burst %d %d" % (next(self.bodies), index)
                texts.append(body)
                batch[resource] += ('<message to="%s" type="chat" stamp="2020-01-01 00:00:00.000">'
                                    '<body>%s</body></message>' % (self.bare("b"), body))
            for resource, text in batch.items():
                self.sessions[resource].send(text)
            self.settle()
            received = [message_fields(s) for s in self.messages("b1")]
            stamps = [m["stamp"] for m in received if m["body"] in texts]
            self.assertEqual(len(stamps), len(texts))
            self.assertEqual(len(set(stamps)), len(stamps))
            self.assertEqual(stamps, sorted(stamps), "stamps follow the order of handling")
        self.forget()

        with self.subTest("the service's own messages are stamped too"):
            self.sessions["a1"].chat("%s@%s" % (NOBODY, self.sessions["a1"].domain), "to nobody")
            self.settle()
            bounces = [s for s in self.messages("a1") if s.get("type") == "error"]
            self.assertEqual(len(bounces), 1)
            self.assertRegex(bounces[0].get("stamp") or "", STAMP)

    def test_history_and_clearing(self):
        said = self.exchange([("a1", "b"), ("b1", "a"), ("a1", "b"), ("a2", "b"), ("b1", "a1")])
        a, b = self.sessions["a1"], self.sessions["b1"]
        texts = [body for body, _, _ in said]
        since = said[3][2]
        # Two senders may share a millisecond: what is since a stamp follows from the stamps.
        texts_since = [body for body, _, stamp in said if stamp >= since]

        cases = [
            ("everything without a count", None, None, texts),
            ("count 0 is everything", 0, None, texts),
            ("the newest count, oldest first", 3, None, texts[2:]),
            ("since a stamp, inclusive", None, since, texts_since),
            ("since and count", 1, since, texts_since[-1:]),
            ("since after the last", None, "2999-01-01 00:00:00", []),
        ]
        for label, count, since, expected in cases:
            with self.subTest(label):
                for chatter, peer in ((a, self.bare("b")), (b, self.bare("a"))):
                    messages, (reader, _) = chatter.history(peer, count=count, since=since)
                    self.assertEqual([m["body"] for m in messages], expected)
                    self.assertEqual(reader, chatter.bare)

        with self.subTest("archived messages keep stamp, id, sender and receiver"):
            messages, _ = a.history(self.bare("b"))
            self.assertEqual([(m["body"], m["id"], m["stamp"], m["type"]) for m in messages],
                             [(body, message_id, stamp, "chat") for body, message_id, stamp in said])
            self.assertEqual([(m["from"], m["to"]) for m in messages[:2]],
                             [(a.jid, self.bare("b")), (b.jid, self.bare("a"))])

        with self.subTest("bad requests"):
            for label, payload in [
                    ("no with", ""),
                    ("with not an address", "<with>not@@an address</with>"),
                    ("with a full address", "<with>%s/QS</with>" % self.bare("b")),
                    ("count not a number", "<with>%s</with><count>many</count>" % self.bare("b")),
                    ("since not a time", "<with>%s</with><since>yesterday</since>" % self.bare("b"))]:
                with self.subTest(label):
                    self.assert_error(lambda: a.request(
                        "get", '<query xmlns="%s">%s</query>' % (ARCHIVE, payload)))
            self.assert_error(lambda: a.request("set", '<remove xmlns="%s"/>' % ARCHIVE))

        with self.subTest("a player who is offline finds the message in the history"):
            body, message_id = self.say("a1", "d")
            self.settle()
            self.assertEqual(self.messages("a1"), [], "no error for a stored message")
            offline = Chatter(self.dir, ACCOUNTS["d"])
            try:
                messages, _ = offline.history(self.bare("a"), count=1)
                self.assertEqual([(m["body"], m["id"]) for m in messages], [(body, message_id)])
                offline.clear(self.bare("a"))
            finally:
                offline.close()
            a.clear(self.bare("d"))

        with self.subTest("clearing is the requester's own"):
            a.clear(self.bare("b"))
            self.assertEqual(a.history(self.bare("b"))[0], [])
            self.assertEqual([m["body"] for m in b.history(self.bare("a"))[0]], texts)
            self.assertEqual([peer for peer, _, _, _ in a.recent()], [])
            self.assertEqual([(peer, last) for peer, last, _, _ in b.recent()],
                             [(self.bare("a"), said[-1][2])])
            more = self.exchange([("b1", "a")])
            self.assertEqual([m["body"] for m in a.history(self.bare("b"))[0]], [more[0][0]])

    def test_recent_conversations(self):
        a, c = self.sessions["a1"], self.sessions["c1"]
        with self.subTest("an empty list still answers with its query"):
            self.assertEqual(c.recent(), [])
        # c's second message is later than a's, even when c's first shares its millisecond.
        (with_b, with_b_id, b_stamp), _, (from_c, from_c_id, c_stamp) = self.exchange(
            [("a1", "b"), ("c1", "a"), ("c1", "a")])
        by_c = (self.bare("c"), c_stamp,
                {"from": c.jid, "to": self.bare("a"), "id": from_c_id, "type": "chat", "body": from_c})
        by_b = (self.bare("b"), b_stamp,
                {"from": a.jid, "to": self.bare("b"), "id": with_b_id, "type": "chat", "body": with_b})
        cases = [
            ("newest first with the last message", None, None, [by_c, by_b]),
            ("count", 1, None, [by_c]),
            ("since", None, c_stamp, [by_c]),
            ("since after all", None, "2999-01-01 00:00:00", []),
        ]
        for label, count, since, expected in cases:
            with self.subTest(label):
                got = a.recent(since=since, count=count)
                self.assertEqual([(peer, last, message) for peer, last, message, _ in got], expected)
        with self.subTest("the read time rides along"):
            a.acknowledge([(self.bare("c"), c_stamp)])
            self.assertEqual({peer: read for peer, _, _, read in a.recent()}[self.bare("c")], c_stamp)
        with self.subTest("bad count"):
            self.assert_error(lambda: a.request("get", '<query xmlns="%s"><count>-1</count></query>'
                                                % LIST))

    def test_read_marks(self):
        said = self.exchange([("b1", "a"), ("b1", "a"), ("c1", "a"), ("b1", "a")])
        (_, _, first), (_, _, second), (_, _, by_c), (_, _, third) = said
        peer_b, peer_c, own = self.bare("b"), self.bare("c"), self.bare("a")

        def shifted(stamp, milliseconds):
            time = stamp_time(stamp) + datetime.timedelta(milliseconds=milliseconds)
            return time.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]

        def pushes():
            self.settle()
            found = {}
            for name, chatter in self.sessions.items():
                marks = [(s.get("from"), read_marks(s))
                         for s in chatter.take(lambda s: read_marks(s) is not None)]
                if marks:
                    found[name] = marks
            return found

        def stored(peer):
            return self.sessions["a1"].history(peer)[1][1]

        after_third = shifted(third, 1)
        steps = [
            ("a rise is pushed to the other resource only", "a1", [(peer_b, second)],
             {"a2": [(own, [(peer_b, own, second)])]}, second),
            ("an older time changes nothing", "a1", [(peer_b, first)], {}, second),
            ("the same time again changes nothing", "a2", [(peer_b, second)], {}, second),
            ("one request for several conversations", "a2", [(peer_b, third), (peer_c, by_c)],
             {"a1": [(own, [(peer_b, own, third), (peer_c, own, by_c)])]}, third),
            ("the client's ISO form is read", "a1", [(peer_b, after_third.replace(" ", "T") + "Z")],
             {"a2": [(own, [(peer_b, own, after_third)])]}, after_third),
        ]
        for label, sender, reads, expected_pushes, expected_read in steps:
            with self.subTest(label):
                self.sessions[sender].acknowledge(reads)
                self.assertEqual(pushes(), expected_pushes)
                self.assertEqual(stored(peer_b), expected_read)
        self.assertEqual(stored(peer_c), by_c)

        with self.subTest("a bad acknowledgement stores nothing of its request"):
            later = shifted(third, 2)
            for label, attributes in [
                    ("no with", 'read="%s"' % later),
                    ("no read", 'with="%s"' % peer_c),
                    ("read not a time", 'read="soon" with="%s"' % peer_c),
                    ("with not an address", 'read="%s" with="@@"' % later)]:
                with self.subTest(label):
                    self.assert_error(lambda: self.sessions["a1"].request(
                        "set", '<query xmlns="%s"><acknowledge read="%s" with="%s"/>'
                        '<acknowledge %s/></query>' % (READ, later, peer_b, attributes)))
            self.assert_error(lambda: self.sessions["a1"].request("set", '<query xmlns="%s"/>' % READ))
            self.assertEqual(pushes(), {})
            self.assertEqual(stored(peer_b), after_third)

    def test_archive_survives_restart(self):
        said = self.exchange([("a1", "b"), ("b1", "a")])
        self.sessions["a1"].acknowledge([(self.bare("b"), said[-1][2])])
        self.logout()
        restart = subprocess.run(["bash", os.path.join(HERE, "prosody.sh"), "restart", self.dir],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(restart.returncode, 0, restart.stderr)
        self.login()
        a = self.sessions["a1"]
        messages, (_, read) = a.history(self.bare("b"))
        self.assertEqual([(m["body"], m["id"], m["stamp"]) for m in messages], said)
        self.assertEqual(read, said[-1][2])
        self.assertEqual([(peer, last, read) for peer, last, _, read in a.recent()],
                         [(self.bare("b"), said[-1][2], said[-1][2])])
        self.assertEqual([m["body"] for m in self.sessions["b1"].history(self.bare("a"))[0]],
                         [body for body, _, _ in said])


if __name__ == "__main__":
    unittest.main()
