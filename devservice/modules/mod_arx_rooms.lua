-- The game client's side of the rooms, on every room domain (a multi-user chat component):
-- - the client puts the join password in the muc#user namespace inside the muc `x`; it is
--   read there as well (the first joiner's password becomes the room's, as usual);
-- - nothing is replayed on join: the client fetches club history from the archive itself;
-- - invitations reach the invitee as the client reads them: a "normal" message from the room
--   with the attribute muc_invite="true", the inviter's bare address, the room's password and
--   the inviter's metadata (room_type, room_name, ...).

local st = require "util.stanza";
local jid_bare = require "util.jid".bare;

local xmlns_muc = "http://jabber.org/protocol/muc";
local xmlns_muc_user = "http://jabber.org/protocol/muc#user";

module:hook("presence/full", function (event)
	local muc_x = event.stanza:get_child("x", xmlns_muc);
	if not muc_x or muc_x:get_child("password", xmlns_muc) then return; end
	local password = muc_x:get_child_text("password", xmlns_muc_user);
	if password then muc_x:text_tag("password", password, { xmlns = xmlns_muc }); end
end, 1000);

module:hook("muc-get-history", function ()
	return true;
end, 1000);

module:hook("muc-invite", function (event)
	local room, incoming = event.room, event.incoming;
	local x = incoming:get_child("x", xmlns_muc_user);
	local invite = x and x:get_child("invite");
	if not invite then return; end
	local metadata = invite:get_child("metadata") or x:get_child("metadata");
	local out = st.message({ from = room.jid; to = event.stanza.attr.to; type = "normal";
		id = incoming.attr.id; muc_invite = "true" })
		:tag("x", { xmlns = xmlns_muc_user })
			:tag("invite", { from = jid_bare(incoming.attr.from) });
	if metadata then out:add_child(st.clone(metadata)); end
	out:up();
	local password = room:get_password();
	if password then out:text_tag("password", password); end
	room:route_stanza(out);
	return true;
end, 1000);

-- Club history and read state (jabber:iq:orvolabs:archive and :read, asked of the room's bare
-- address). Every message a room relays is logged with its stamp; a history request answers
-- the newest `count` (oldest first) with the asker's read time; an acknowledgement keeps the
-- highest read time per player and room and is pushed, as a groupchat read mark from the
-- room's bare address, to the player's other resources.

local jid_split = require "util.jid".split;
local arx_time = module:require("arx_time");
local room_log = module:open_store("arx_room_log", "archive");
local read_times = module:open_store("arx_room_reads", "map");

local xmlns_archive = "jabber:iq:orvolabs:archive";
local xmlns_read = "jabber:iq:orvolabs:archive:read";

-- The newest stamp per room, in milliseconds: the client files messages under sender and stamp,
-- so a room's stamps never repeat.
local last_stamp = {};

module:hook("muc-broadcast-message", function (event)
	local stanza = event.stanza;
	if not stanza:get_child("body") then return; end
	local room_node = jid_split(event.room.jid);
	local ms = arx_time.now_ms();
	if last_stamp[room_node] and ms <= last_stamp[room_node] then ms = last_stamp[room_node] + 1; end
	last_stamp[room_node] = ms;
	-- The occupants and the log get the same stamp.
	stanza.attr.stamp = arx_time.format(ms);
	local copy = st.clone(stanza);
	copy.attr.to = nil;
	-- The store keeps its own time in `stamp`, to the second: ours travels beside it.
	copy.attr.arx_stamp = stanza.attr.stamp;
	local ok, err = room_log:append(room_node, nil, copy, os.time(), copy.attr.from);
	if not ok then module:log("warn", "room log of %s not written: %s", room_node, tostring(err)); end
end, 1000);

module:hook("iq-get/bare/" .. xmlns_archive .. ":query", function (event)
	local stanza, origin = event.stanza, event.origin;
	local room_node = jid_split(stanza.attr.to);
	local count = tonumber(stanza.tags[1]:get_child_text("count")) or 100;
	if count < 1 or count > 1000 then count = 100; end
	local newest = {};
	local found, err = room_log:find(room_node, { reverse = true; limit = count });
	if not found then module:log("warn", "room log of %s not read: %s", room_node, tostring(err)); end
	if found then
		for _, item in found do table.insert(newest, 1, item); end
	end
	local reply = st.reply(stanza);
	for _, item in ipairs(newest) do
		local message = st.clone(item);
		message.attr.stamp, message.attr.arx_stamp = message.attr.arx_stamp, nil;
		reply:add_child(message);
	end
	local reader = jid_bare(stanza.attr.from);
	local read = read_times:get(room_node, reader);
	if read then reply:tag("reader", { jid = reader; read = arx_time.format(read) }):up(); end
	origin.send(reply);
	return true;
end);

module:hook("iq-set/bare/" .. xmlns_read .. ":query", function (event)
	local stanza, origin = event.stanza, event.origin;
	local room_jid = jid_bare(stanza.attr.to);
	local room_node = jid_split(room_jid);
	local reader = jid_bare(stanza.attr.from);
	local acknowledge = stanza.tags[1]:get_child("acknowledge");
	local read = acknowledge and arx_time.parse(acknowledge.attr.read);
	if not read then
		origin.send(st.error_reply(stanza, "modify", "bad-request", "acknowledge needs a read time"));
		return true;
	end
	local before = read_times:get(room_node, reader);
	if not before or read > before then read_times:set(room_node, reader, read); end
	origin.send(st.reply(stanza));
	local user, host = jid_split(reader);
	local account = prosody.hosts[host] and prosody.hosts[host].sessions
		and prosody.hosts[host].sessions[user];
	if not account then return true; end
	local highest = arx_time.format(math.max(read, before or read));
	for _, session in pairs(account.sessions) do
		if session.full_jid ~= stanza.attr.from then
			session.send(st.iq({ type = "set"; from = room_jid; to = session.full_jid;
				id = "read_mark_" .. arx_time.now_ms() })
				:tag("query", { xmlns = xmlns_read; type = "groupchat" })
					:tag("reader", { jid = reader; read = highest }));
		end
	end
	return true;
end);
