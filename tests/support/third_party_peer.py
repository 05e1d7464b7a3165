#!/usr/bin/python3
"""A standard XMPP client that tests drive: slixmpp (Debian's python3-slixmpp), logged in as
one test account of a development chat service.

Commands come on standard input, one JSON object a line, each with a "seq" number; every
command is answered on standard output by {"event": "done", "seq": N, "ok": ..., ...}. What the
client meets comes on standard output too, one JSON object a line:
  {"event": "session"}                                   logged in, roster read, presence sent
  {"event": "message", "from", "to", "type", "id", "body", "xml"}
  {"event": "presence", "from", "type", "show", "status", "priority", "xml"}
  {"event": "iq", "from", "type", "id", "xml"}           requests to this client
  {"event": "failed", "text"} / {"event": "disconnected", "text"}
Commands ("op"):
  raw {xml}                       sends a stanza as written
  iq {xml, timeout?}              sends an IQ request, answers with the reply's "type" and "xml"
  message {to, body, type?, id?}  a message ("type" "" sends none)
  presence {show?, status?, priority?, type?, to?}
  subscribe {to} / authorize {to} / unauthorize {to} / unsubscribe {to}
  roster {}                       the roster as the server holds it ("items": jid -> record)
  join {room, nick, password?} / leave {room, nick}
  invite {room, to, reason?}      a mediated invitation through the room
  block {to} / unblock {to}       the server's blocking command
  ping {to} / disco {to} / version {to}: "type" and "xml" of the answer
  quit {}                         ends the stream and exits
The client answers nothing on its own beyond what slixmpp's plugins answer (pings, disco,
version) and never accepts or asks for subscriptions by itself.
"""

import argparse
import asyncio
import json
import logging
import sys

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET


def emit(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        for plugin in ("xep_0030", "xep_0045", "xep_0092", "xep_0191", "xep_0199", "xep_0203"):
            self.register_plugin(plugin)
        # Subscriptions are the test's to make: none is accepted or asked for on its own.
        self.roster.auto_authorize = None
        self.roster.auto_subscribe = False
        self.add_event_handler("session_start", self.on_session)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("groupchat_message", self.on_message)
        self.add_event_handler("presence", self.on_presence)
        self.add_event_handler("failed_auth", lambda _: emit({"event": "failed", "text": "auth"}))
        self.add_event_handler("disconnected", self.on_disconnected)
        self.add_event_handler("connection_failed",
                               lambda e: emit({"event": "failed", "text": str(e)}))
        self.register_handler(slixmpp.Callback(
            "iq requests", slixmpp.MatchXPath("{jabber:client}iq"), self.on_iq))

    async def on_session(self, _):
        await self.get_roster()
        self.send_presence()
        emit({"event": "session", "jid": str(self.boundjid)})

    def on_message(self, msg):
        emit({"event": "message", "from": str(msg["from"]), "to": str(msg["to"]),
              "type": msg["type"] if "type" in msg.xml.attrib else "",
              "id": msg["id"], "body": msg["body"], "xml": str(msg)})

    def on_presence(self, pres):
        emit({"event": "presence", "from": str(pres["from"]),
              "type": pres.xml.attrib.get("type", ""), "show": pres["show"],
              "status": pres["status"], "priority": str(pres["priority"]), "xml": str(pres)})

    def on_iq(self, iq):
        if iq["type"] in ("get", "set"):
            emit({"event": "iq", "from": str(iq["from"]), "type": iq["type"], "id": iq["id"],
                  "xml": str(iq)})

    def on_disconnected(self, reason):
        emit({"event": "disconnected", "text": str(reason)})


async def answer(peer, iq, timeout):
    try:
        reply = await iq.send(timeout=timeout)
        return {"type": reply["type"], "xml": str(reply)}
    except IqError as e:
        return {"type": "error", "xml": str(e.iq)}
    except IqTimeout:
        return {"ok": False, "text": "timeout"}


async def run(peer, command):
    op = command.get("op")
    to = command.get("to", "")
    timeout = command.get("timeout", 20)
    if op == "raw":
        peer.send_raw(command["xml"])
    elif op == "iq":
        iq = peer.Iq(xml=ET.fromstring(command["xml"]))
        return await answer(peer, iq, timeout)
    elif op == "message":
        msg = peer.make_message(mto=to, mbody=command["body"])
        kind = command.get("type", "chat")
        if kind:
            msg["type"] = kind
        else:
            msg.xml.attrib.pop("type", None)
        if command.get("id"):
            msg["id"] = command["id"]
        msg.send()
    elif op == "presence":
        kind = command.get("type")
        pres = peer.make_presence(pshow=command.get("show") or None,
                                  pstatus=command.get("status") or None,
                                  ppriority=command.get("priority"),
                                  pto=to or None, ptype=kind or None)
        pres.send()
    elif op in ("subscribe", "authorize", "unauthorize", "unsubscribe"):
        kind = {"subscribe": "subscribe", "authorize": "subscribed",
                "unauthorize": "unsubscribed", "unsubscribe": "unsubscribe"}[op]
        peer.send_presence(pto=to, ptype=kind)
    elif op == "roster":
        await peer.get_roster()
        items = {}
        for jid in peer.client_roster:
            item = peer.client_roster[jid]
            items[str(jid)] = {"subscription": item["subscription"], "name": item["name"],
                               "groups": list(item["groups"]),
                               "pending_out": bool(item["pending_out"])}
        return {"items": items}
    elif op == "join":
        peer.plugin["xep_0045"].join_muc(command["room"], command["nick"],
                                         password=command.get("password", ""))
    elif op == "leave":
        peer.plugin["xep_0045"].leave_muc(command["room"], command["nick"])
    elif op == "invite":
        peer.plugin["xep_0045"].invite(command["room"], to, reason=command.get("reason", ""))
    elif op in ("block", "unblock"):
        plugin = peer.plugin["xep_0191"]
        try:
            await (plugin.block if op == "block" else plugin.unblock)([to], timeout=timeout)
        except IqError as e:
            return {"ok": False, "type": "error", "xml": str(e.iq)}
    elif op in ("ping", "disco", "version"):
        iq = peer.Iq(stype="get", sto=to)
        namespace = {"ping": "urn:xmpp:ping", "disco": "http://jabber.org/protocol/disco#info",
                     "version": "jabber:iq:version"}[op]
        iq.append(ET.Element("{%s}%s" % (namespace, "ping" if op == "ping" else "query")))
        return await answer(peer, iq, timeout)
    elif op == "quit":
        await peer.disconnect()
    else:
        return {"ok": False, "text": "unknown op %r" % op}
    return {}


async def commands(peer):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            await peer.disconnect()
            return
        command = json.loads(line)
        try:
            result = await run(peer, command)
        except Exception as e:  # a command the test got wrong answers, it does not end the peer
            result = {"ok": False, "text": "%s: %s" % (type(e).__name__, e)}
        record = {"event": "done", "seq": command.get("seq", 0), "ok": True}
        record.update(result)
        emit(record)
        if command.get("op") == "quit":
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR,
                        stream=sys.stderr)
    peer = Peer(args.jid, args.password)
    peer.ca_certs = args.ca
    # The service's client port speaks TLS from the first byte.
    peer.connect((args.host, args.port), use_ssl=True)
    loop = asyncio.get_event_loop()
    loop.run_until_complete(commands(peer))
    loop.run_until_complete(asyncio.sleep(0))


if __name__ == "__main__":
    main()
