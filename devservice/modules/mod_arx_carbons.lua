-- Message carbons as the game client reads them. The client never asks for them, so every
-- session gets them from the start (a standard enable or disable request still switches them).
-- A player's other resources get a copy of each one-to-one message the player sends or
-- receives that does not reach them anyway, from the player's own bare address:
--   <message from="own bare" to="other resource" type="chat" stamp="...">
--     <sent|received xmlns="urn:xmpp:carbons:2"><forwarded xmlns="urn:xmpp:forward:0">
--       <message from="..." to="..." id="..." type="chat" stamp="..."><body>...</body></message>
--   </forwarded></sent|received></message>
-- The forwarded message carries no namespace of its own: the client looks for it, and for its
-- body, in the forwarding namespace.
--
-- Only the service makes carbons: a player's message that carries one is refused, or a friend
-- could have a message filed as if the player had written it elsewhere.

if module:get_host_type() ~= "local" then return; end

local st = require "util.stanza";
local jid_bare = require "util.jid".bare;
local jid_resource = require "util.jid".resource;
local error_reply = module:require("arx_errors").error_reply;

local xmlns_carbons = "urn:xmpp:carbons:2";
local xmlns_forward = "urn:xmpp:forward:0";
local xmlns_hints = "urn:xmpp:hints";
local xmlns_muc_user = "http://jabber.org/protocol/muc#user";
local full_sessions, bare_sessions = prosody.full_sessions, prosody.bare_sessions;

module:add_feature(xmlns_carbons);

local function toggle(event)
	local origin, stanza = event.origin, event.stanza;
	origin.arx_no_carbons = stanza.tags[1].name == "disable" or nil;
	origin.send(st.reply(stanza));
	return true;
end
module:hook("iq-set/self/" .. xmlns_carbons .. ":enable", toggle);
module:hook("iq-set/self/" .. xmlns_carbons .. ":disable", toggle);

local function copied(stanza)
	if stanza:get_child("private", xmlns_carbons) or stanza:get_child("no-copy", xmlns_hints) then
		return false;
	end
	local kind = stanza.attr.type or "normal";
	return kind == "chat" or (kind == "normal" and stanza:get_child("body") ~= nil);
end

local function carbon(stanza, direction, owner)
	local inner = st.clone(stanza);
	inner.attr.xmlns = nil;
	return st.message({ from = owner, type = stanza.attr.type, stamp = stanza.attr.stamp })
		:tag(direction, { xmlns = xmlns_carbons })
		:tag("forwarded", { xmlns = xmlns_forward })
		:add_child(inner):reset();
end

-- Copies to the owner's sessions for which skip() is false.
local function send_carbons(owner, stanza, direction, skip)
	local user = bare_sessions[owner];
	if not user then return; end
	local copy;
	for _, session in pairs(user.sessions) do
		if session.full_jid and not session.arx_no_carbons and not skip(session) then
			copy = copy or carbon(stanza, direction, owner);
			copy.attr.to = session.full_jid;
			session.send(copy);
		end
	end
end

local function carries_carbon(stanza)
	return stanza:get_child("sent", xmlns_carbons) or stanza:get_child("received", xmlns_carbons);
end

local function sent_by_player(event)
	local origin, stanza = event.origin, event.stanza;
	if carries_carbon(stanza) then
		origin.send(error_reply(stanza, "modify", "not-acceptable", "Carbons come from the service only"));
		return true;
	end
	if not copied(stanza) then return; end
	local owner, to = jid_bare(stanza.attr.from), stanza.attr.to;
	-- Messages between one player's own resources (no 'to' is the own address) reach them directly.
	if not owner or not to or jid_bare(to) == owner then return; end
	send_carbons(owner, stanza, "sent", function (session) return session == origin; end);
end

-- After the player's stamp (which the copies must carry), before routing.
for _, kind in ipairs({ "host", "bare", "full" }) do
	module:hook("pre-message/" .. kind, sent_by_player, 500);
end

local function received_by_player(event)
	local stanza = event.stanza;
	local to = stanza.attr.to;
	if not to or not copied(stanza) then return; end
	-- Private messages of a room are the room's business.
	if jid_resource(to) and stanza:get_child("x", xmlns_muc_user) then return; end
	local owner = jid_bare(to);
	if jid_bare(stanza.attr.from) == owner then return; end
	local user = bare_sessions[owner];
	if not user then return; end
	local target = full_sessions[to];
	local skip;
	if target then
		skip = function (session) return session == target; end;
	else
		-- Routed to the bare address: the available resources of the top priority get it
		-- directly (see mod_message).
		local top = user.top_resources;
		local top_priority = top and top[1] and top[1].priority;
		skip = function (session) return session.presence and session.priority == top_priority; end;
	end
	send_carbons(owner, stanza, "received", skip);
end

-- After the blocked-players check (a dropped message is copied to nobody), before delivery.
module:hook("message/bare", received_by_player, 1);
module:hook("message/full", received_by_player, 1);
