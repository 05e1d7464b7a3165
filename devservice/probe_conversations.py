#!/usr/bin/env python3
"""A player of the development chat service for tests of conversations, history and read marks.

    probe_conversations.py [--dir DATA] --user sum1001 [--with sum1002@arx.test] [--count N]

prints the account's recent conversations and, with --with, the history of one of them.

As a module: Chatter is a Player (probe_social.py) that also sends one-to-one messages and the
game client's archive requests. Output of the command, one fact per line:
    conversation <peer> last=<stamp> from=<sender> read=<read time or -> body=<text>
    message <stamp> from=<sender> to=<receiver> id=<id> body=<text>
    read <read time or ->
"""

import argparse
import itertools
import os
import sys
import xml.etree.ElementTree as ET

from probe_login import CLIENT, ProbeError, xml_attr
from probe_social import IqError, Player

ARCHIVE = "jabber:iq:orvolabs:archive"
LIST = "jabber:iq:orvolabs:archive:list"
READ = "jabber:iq:orvolabs:archive:read"
CARBONS = "urn:xmpp:carbons:2"
FORWARD = "urn:xmpp:forward:0"


def message_fields(element, namespace=CLIENT):
    """The attributes of a message element with the text of its body (None when absent)."""
    fields = dict(element.attrib)
    fields["body"] = element.findtext("{%s}body" % namespace)
    return fields


def range_children(since, count):
    text = ""
    if since is not None:
        text += "<since>%s</since>" % xml_attr(since)
    if count is not None:
        text += "<count>%s</count>" % xml_attr(str(count))
    return text


def carbon_of(stanza):
    """("sent" or "received", fields of the forwarded message) of a carbon, else None."""
    for direction in ("sent", "received"):
        inner = stanza.find("{%s}%s/{%s}forwarded/{%s}message" % (CARBONS, direction, FORWARD, FORWARD))
        if inner is not None:
            return direction, message_fields(inner, FORWARD)
    return None


class Chatter(Player):
    _message_ids = itertools.count()

    def chat(self, to, body, stamp=None, extra=""):
        """Sends a one-to-one message as the client does and returns its id."""
        message_id = "m_probe%d" % next(self._message_ids)
        stamp_attr = ' stamp="%s"' % xml_attr(stamp) if stamp is not None else ""
        self.send('<message to="%s" id="%s" type="chat"%s><body>%s</body>%s</message>'
                  % (xml_attr(to), message_id, stamp_attr, xml_attr(body), extra))
        return message_id

    def history(self, peer, count=None, since=None):
        """([message fields, oldest first], (reader jid, read time)) of the history with peer."""
        reply = self.request("get", '<query xmlns="%s"><with>%s</with>%s</query>'
                             % (ARCHIVE, xml_attr(peer), range_children(since, count)))
        messages = [message_fields(m) for m in reply.findall("{%s}message" % CLIENT)]
        reader = reply.find("{%s}reader" % CLIENT)
        if reader is None:
            raise ProbeError("the history answer carries no reader")
        return messages, (reader.get("jid"), reader.get("read"))

    def clear(self, peer):
        self.request("set", '<remove xmlns="%s"><with>%s</with></remove>' % (ARCHIVE, xml_attr(peer)))

    def recent(self, since=None, count=None):
        """[(peer, last, message fields, read time)] of the recent conversations answer."""
        reply = self.request("get", '<query xmlns="%s">%s</query>' % (LIST, range_children(since, count)))
        query = reply.find("{%s}query" % LIST)
        if query is None:
            raise ProbeError("the recent conversations answer carries no query")
        items = []
        for item in query.findall("{%s}item" % LIST):
            message = item.find("{%s}message" % LIST)
            reader = item.find("{%s}reader" % LIST)
            items.append((item.get("with"), item.get("last"),
                          None if message is None else message_fields(message, LIST),
                          None if reader is None else reader.get("read")))
        return items

    def acknowledge(self, reads):
        """Sends one acknowledgement per (peer, read time) in one request."""
        self.request("set", '<query xmlns="%s">%s</query>' % (READ, "".join(
            '<acknowledge read="%s" with="%s"/>' % (xml_attr(read), xml_attr(peer))
            for peer, read in reads)))


def read_marks(stanza):
    """[(peer, reader jid, read time)] of a read-mark push, else None."""
    if stanza.tag != "{%s}iq" % CLIENT or stanza.get("type") != "set":
        return None
    query = stanza.find("{%s}query" % READ)
    if query is None or query.get("type") != "chat":
        return None
    return [(item.get("with"), reader.get("jid"), reader.get("read"))
            for item in query.findall("{%s}item" % READ)
            for reader in item.findall("{%s}reader" % READ)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="the service's data folder (else $ARX_DEVSERVICE_DIR)")
    parser.add_argument("--user", required=True, help="the account, e.g. sum1001")
    parser.add_argument("--with", dest="peer", help="also print the history with this address")
    parser.add_argument("--count", type=int, help="at most this many conversations or messages")
    args = parser.parse_args()
    data_dir = args.dir or os.environ.get("ARX_DEVSERVICE_DIR")
    if not data_dir:
        parser.error("no data folder: pass --dir or set ARX_DEVSERVICE_DIR")
    try:
        chatter = Chatter(data_dir, args.user, status=None)
        try:
            for peer, last, message, read in chatter.recent(count=args.count):
                message = message or {}
                print("conversation %s last=%s from=%s read=%s body=%s"
                      % (peer, last, message.get("from"), read or "-", message.get("body") or ""))
            if args.peer:
                messages, (_, read) = chatter.history(args.peer, count=args.count)
                for message in messages:
                    print("message %s from=%s to=%s id=%s body=%s"
                          % (message.get("stamp"), message.get("from"), message.get("to"),
                             message.get("id"), message.get("body") or ""))
                print("read %s" % (read or "-"))
        finally:
            chatter.close()
    except (ProbeError, IqError, OSError, ET.ParseError) as error:
        print("error " + str(error), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
