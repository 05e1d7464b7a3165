#!/usr/bin/env python3
"""Logs in to the development chat service as the game client does and prints what came back.

    probe_login.py [--dir DATA] --user sum1001 --password 'AIR_...'   (PLAIN, password as sent)
    probe_login.py [--dir DATA] --token TOKEN                          (X-Orvo-OSA)
        [--activity active|inactive] [--iq-to ADDRESS ...]

Direct TLS to the service's TLS port, checked against the service's own authority. Output,
one fact per line:
    mechanisms PLAIN X-Orvo-OSA
    failure <condition>            the SASL failure, then "failure-text <text>" when sent
    success
    bound <full address>
    session <name>=<text>          each child of the session result's session element
    reply <id> type=<type> from=<from or "-">   answers to --activity and --iq-to requests
Exit status 0 when the exchange ran to its end (a SASL failure is an outcome, not an error),
1 when the service misbehaved or went silent, 2 on bad arguments.

Never prints the password or the token.
"""

import argparse
import base64
import os
import socket
import ssl
import sys
import xml.etree.ElementTree as ET

STREAMS = "http://etherx.jabber.org/streams"
CLIENT = "jabber:client"
SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
BIND = "urn:ietf:params:xml:ns:xmpp-bind"
SESSION = "urn:ietf:params:xml:ns:xmpp-session"
ACTIVITY = "jabber:iq:orvolabs:session"
PING = "urn:xmpp:ping"
TIMEOUT = 10.0


class ProbeError(Exception):
    pass


def load_env(data_dir):
    values = {}
    with open(os.path.join(data_dir, "service.env"), encoding="utf-8") as env:
        for line in env:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def local(tag):
    return tag.rsplit("}", 1)[-1]


def xml_attr(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


class Stream:
    """One TLS connection; a new XML stream after each restart."""

    def __init__(self, host, port, ca_file, domain):
        context = ssl.create_default_context(cafile=ca_file)
        raw = socket.create_connection((host, port), timeout=TIMEOUT)
        self.sock = context.wrap_socket(raw, server_hostname=domain)
        self.domain = domain
        self.stanzas = []
        self.parser = None

    def open(self):
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.depth = 0
        self.send('<stream:stream to="%s" version="1.0" xmlns="%s" xmlns:stream="%s">'
                  % (self.domain, CLIENT, STREAMS))

    def send(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def next_stanza(self):
        while not self.stanzas:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise ProbeError("no answer within %.0f s" % TIMEOUT)
            if not chunk:
                raise ProbeError("the service closed the connection")
            self.parser.feed(chunk)
            for event, element in self.parser.read_events():
                if event == "start":
                    self.depth += 1
                    continue
                self.depth -= 1
                if self.depth == 1:
                    self.stanzas.append(element)
                elif self.depth == 0:
                    raise ProbeError("the service ended the stream")
        stanza = self.stanzas.pop(0)
        if stanza.tag == "{%s}error" % STREAMS:
            raise ProbeError("stream error: %s" % " ".join(local(c.tag) for c in stanza))
        return stanza

    def expect(self, tag):
        stanza = self.next_stanza()
        if stanza.tag != tag:
            raise ProbeError("expected %s, got %s" % (tag, stanza.tag))
        return stanza

    def await_reply(self, iq_id):
        while True:
            stanza = self.next_stanza()
            if stanza.tag == "{%s}iq" % CLIENT and stanza.get("id") == iq_id:
                return stanza

    def close(self):
        try:
            self.send("</stream:stream>")
            self.sock.close()
        except OSError:
            pass


def login(stream, mechanism, payload, out, resource="QS"):
    stream.open()
    features = stream.expect("{%s}features" % STREAMS)
    offered = [m.text for m in features.iter("{%s}mechanism" % SASL)]
    out("mechanisms " + " ".join(offered))
    encoded = base64.b64encode(payload).decode("ascii")
    stream.send('<auth xmlns="%s" mechanism="%s">%s</auth>' % (SASL, mechanism, encoded))
    answer = stream.next_stanza()
    if answer.tag == "{%s}failure" % SASL:
        children = list(answer)
        out("failure " + (local(children[0].tag) if children else "-"))
        text = answer.find("{%s}text" % SASL)
        if text is not None:
            out("failure-text " + (text.text or ""))
        return False
    if answer.tag != "{%s}success" % SASL:
        raise ProbeError("unexpected SASL answer %s" % answer.tag)
    out("success")

    stream.open()
    stream.expect("{%s}features" % STREAMS)
    stream.send('<iq type="set" id="bind-0"><bind xmlns="%s"><resource>%s</resource></bind></iq>'
                % (BIND, xml_attr(resource)))
    bound = stream.await_reply("bind-0")
    jid = bound.find("{%s}bind/{%s}jid" % (BIND, BIND))
    if bound.get("type") != "result" or jid is None:
        raise ProbeError("resource binding refused")
    out("bound " + jid.text)
    stream.send('<iq type="set" id="session-0"><session xmlns="%s"/></iq>' % SESSION)
    result = stream.await_reply("session-0")
    if result.get("type") != "result":
        raise ProbeError("session establishment refused")
    session = result.find("{%s}session" % SESSION)
    for child in (session if session is not None else []):
        out("session %s=%s" % (local(child.tag), child.text or ""))
    return jid.text


def report_reply(reply, out):
    out("reply %s type=%s from=%s" % (reply.get("id"), reply.get("type"), reply.get("from", "-")))


def run(args, out):
    data_dir = args.dir or os.environ.get("ARX_DEVSERVICE_DIR")
    if not data_dir:
        raise ProbeError("no data folder: pass --dir or set ARX_DEVSERVICE_DIR")
    env = load_env(data_dir)
    stream = Stream(env["ARX_DEVSERVICE_HOST"], int(env["ARX_DEVSERVICE_TLS_PORT"]),
                    env["ARX_DEVSERVICE_CA"], env["ARX_DEVSERVICE_DOMAIN"])
    try:
        if args.token is not None:
            bound = login(stream, "X-Orvo-OSA", args.token.encode("utf-8"), out)
        else:
            payload = b"\0" + args.user.encode("utf-8") + b"\0" + args.password.encode("utf-8")
            bound = login(stream, "PLAIN", payload, out)
        if not bound:
            return
        own = bound.split("/", 1)[0]
        if args.activity:
            stream.send('<iq type="set" id="pn-0" to="%s"><query xmlns="%s">'
                        '<session mode="%s"/></query></iq>'
                        % (xml_attr(own), ACTIVITY, xml_attr(args.activity)))
            report_reply(stream.await_reply("pn-0"), out)
        for index, to in enumerate(args.iq_to or []):
            iq_id = "ping-%d" % index
            to_attr = ' to="%s"' % xml_attr(to) if to else ""
            stream.send('<iq type="get" id="%s"%s><ping xmlns="%s"/></iq>' % (iq_id, to_attr, PING))
            report_reply(stream.await_reply(iq_id), out)
    finally:
        stream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="the service's data folder (else $ARX_DEVSERVICE_DIR)")
    parser.add_argument("--user", help="PLAIN: the account, e.g. sum1001")
    parser.add_argument("--password", help="PLAIN: the password exactly as sent")
    parser.add_argument("--token", help="X-Orvo-OSA: the access token")
    parser.add_argument("--activity", help="after login, report this activity mode")
    parser.add_argument("--iq-to", action="append",
                        help="after login, ping this address ('' for none); repeatable")
    args = parser.parse_args()
    if (args.token is None) == (args.user is None or args.password is None):
        parser.error("give --token, or --user and --password")
    try:
        run(args, lambda line: print(line, flush=True))
    except (ProbeError, OSError, ET.ParseError) as error:
        print("error " + str(error), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
