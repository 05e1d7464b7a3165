#!/usr/bin/env python3
"""A player of the development chat service for tests of friends and blocked players.

    probe_social.py [--dir DATA] --user sum1001       prints the account's friends and blocked list

As a module: Player logs an account in (PLAIN, as the game client does), sends the client's
roster and privacy requests and keeps every stanza it did not ask for (pushes, presences,
messages) in an inbox that tests read. Output of the command, one fact per line:
    item <jid> name=<name> subscription=<s> group=<g or -> priority=<p or -> note=<text>
    blocked <jid> name=<name>
"""

import argparse
import itertools
import os
import sys
import xml.etree.ElementTree as ET

from probe_login import CLIENT, ProbeError, Stream, load_env, login, xml_attr

ROSTER = "jabber:iq:orvolabs:roster"
PRIVACY = "jabber:iq:privacy"
STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"
PING = "urn:xmpp:ping"
LIST = "ARX"


def read_pairs(path):
    pairs = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            user, _, rest = line.rstrip("\n").partition(" ")
            if rest:
                pairs[user] = rest
    return pairs


class IqError(Exception):
    def __init__(self, reply):
        error = reply.find("{%s}error" % CLIENT)
        self.condition = None
        self.code = None
        if error is not None:
            self.code = error.get("code")
            for child in error:
                if child.tag.startswith("{%s}" % STANZAS) and not child.tag.endswith("}text"):
                    self.condition = child.tag.rsplit("}", 1)[-1]
        super().__init__("%s (code %s)" % (self.condition, self.code))


def roster_items(query):
    """{jid: (subscription, group, priority, note, name)} of a roster query element."""
    items = []
    for item in query.findall("{%s}item" % ROSTER):
        group = item.find("{%s}group" % ROSTER)
        note = item.find("{%s}note" % ROSTER)
        items.append((item.get("jid"), (
            item.get("subscription"),
            None if group is None else (group.text or ""),
            None if group is None else group.get("priority"),
            None if note is None else (note.text or ""),
            item.get("name"))))
    return items


class Player:
    _ids = itertools.count()

    def __init__(self, data_dir, user, status="online", resource="QS"):
        env = load_env(data_dir)
        self.domain = env["ARX_DEVSERVICE_DOMAIN"]
        password = read_pairs(env["ARX_DEVSERVICE_ACCOUNTS_FILE"])[user]
        self.stream = Stream(env["ARX_DEVSERVICE_HOST"], int(env["ARX_DEVSERVICE_TLS_PORT"]),
                             env["ARX_DEVSERVICE_CA"], self.domain)
        payload = b"\0" + user.encode() + b"\0" + ("AIR_" + password).encode()
        self.jid = login(self.stream, "PLAIN", payload, lambda _: None, resource)
        if not self.jid:
            raise ProbeError("login of %s refused" % user)
        self.bare = self.jid.split("/", 1)[0]
        self.inbox = []
        if status is not None:
            self.presence(status)

    def close(self):
        self.stream.close()

    def send(self, text):
        self.stream.send(text)

    def request(self, kind, payload, to=None):
        """Sends an iq to the own bare address (as the client does) and returns the result."""
        iq_id = "probe_%d" % next(self._ids)
        self.send('<iq type="%s" id="%s" to="%s">%s</iq>'
                  % (kind, iq_id, xml_attr(to or self.bare), payload))
        while True:
            stanza = self.stream.next_stanza()
            if stanza.tag == "{%s}iq" % CLIENT and stanza.get("id") == iq_id \
                    and stanza.get("type") in ("result", "error"):
                if stanza.get("type") == "error":
                    raise IqError(stanza)
                return stanza
            self.inbox.append(stanza)

    def ping(self):
        """Returns once the service has handled everything this player sent before, and this
        player has received everything the service sent it before."""
        self.request("get", '<ping xmlns="%s"/>' % PING, to=self.domain)

    def wait_for(self, match):
        """The first inbox stanza for which match is true, reading more until one comes (bounded
        by the stream's read timeout)."""
        while True:
            for stanza in self.inbox:
                if match(stanza):
                    return stanza
            self.inbox.append(self.stream.next_stanza())

    def take(self, match):
        taken = [stanza for stanza in self.inbox if match(stanza)]
        self.inbox = [stanza for stanza in self.inbox if not match(stanza)]
        return taken

    # The game client's requests.

    def presence(self, status, to=None):
        to_attr = ' to="%s"' % xml_attr(to) if to else ""
        self.send('<presence%s><show>chat</show><status>%s</status></presence>'
                  % (to_attr, xml_attr(status)))

    def message(self, to, body):
        self.send('<message type="chat" to="%s"><body>%s</body></message>'
                  % (xml_attr(to), xml_attr(body)))

    def roster(self):
        reply = self.request("get", '<query xmlns="%s"/>' % ROSTER)
        query = reply.find("{%s}query" % ROSTER)
        return [] if query is None else roster_items(query)

    def roster_set(self, item_attrs, children=""):
        attrs = "".join(' %s="%s"' % (k, xml_attr(v)) for k, v in item_attrs)
        self.request("set", '<query xmlns="%s"><item%s>%s</item></query>' % (ROSTER, attrs, children))

    def add(self, name):
        self.roster_set([("name", name), ("subscription", "pending_out")])

    def remove(self, jid):
        self.roster_set([("jid", jid), ("subscription", "remove")])

    def set(self, jid, note, group=None, priority=None):
        children = "<note>%s</note>" % xml_attr(note)
        if group:
            children += '<group priority="%s">%s</group>' % (priority, xml_attr(group))
        self.roster_set([("jid", jid)], children)

    def rename_group(self, old, new):
        self.request("set", '<query xmlns="%s"><group old="%s" new="%s"/></query>'
                     % (ROSTER, xml_attr(old), xml_attr(new)))

    def group_priority(self, name, priority):
        self.request("set", '<query xmlns="%s"><group name="%s" priority="%s"/></query>'
                     % (ROSTER, xml_attr(name), priority))

    def blocked(self):
        """[(jid, name)] of the list "ARX"."""
        reply = self.request("get", '<query xmlns="%s"><list name="%s"/></query>' % (PRIVACY, LIST))
        found = reply.find("{%s}query/{%s}list" % (PRIVACY, PRIVACY))
        if found is None or found.get("name") != LIST:
            raise ProbeError("the list answer carries no list %s" % LIST)
        return [(item.get("value"), item.get("name"))
                for item in found.findall("{%s}item" % PRIVACY)]

    def privacy_change(self, operation, jid):
        self.request("set", '<query xmlns="%s"><%s name="%s"><item action="deny" order="1" '
                     'type="jid" value="%s"/></%s></query>'
                     % (PRIVACY, operation, LIST, xml_attr(jid), operation))

    def block(self, jid):
        self.privacy_change("add", jid)

    def unblock(self, jid):
        self.privacy_change("remove", jid)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="the service's data folder (else $ARX_DEVSERVICE_DIR)")
    parser.add_argument("--user", required=True, help="the account, e.g. sum1001")
    args = parser.parse_args()
    data_dir = args.dir or os.environ.get("ARX_DEVSERVICE_DIR")
    if not data_dir:
        parser.error("no data folder: pass --dir or set ARX_DEVSERVICE_DIR")
    try:
        player = Player(data_dir, args.user, status=None)
        try:
            for jid, (subscription, group, priority, note, name) in player.roster():
                print("item %s name=%s subscription=%s group=%s priority=%s note=%s"
                      % (jid, name, subscription, group or "-", priority or "-", note or ""))
            for jid, name in player.blocked():
                print("blocked %s name=%s" % (jid, name))
        finally:
            player.close()
    except (ProbeError, IqError, OSError, ET.ParseError) as error:
        print("error " + str(error), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
