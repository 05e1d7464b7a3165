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
