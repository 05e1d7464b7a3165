-- Errors and refusals of the rooms carry the legacy numeric `code` on their `error` child,
-- which the game client reads (401 wrong password, 403 banned, 409 nickname taken, ...).
-- Rooms answer a player's session directly, so the code is added as the stanza leaves for
-- the player.

if module:get_host_type() ~= "local" then return; end

local filters = require "util.filters";
local jid_host = require "util.jid".host;

local xmlns_stanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
local codes = {
	["bad-request"] = "400"; ["not-authorized"] = "401"; ["forbidden"] = "403";
	["item-not-found"] = "404"; ["not-allowed"] = "405"; ["not-acceptable"] = "406";
	["registration-required"] = "407"; ["conflict"] = "409";
	["service-unavailable"] = "503"; ["internal-server-error"] = "500";
};

local function from_room(stanza)
	local host = jid_host(stanza.attr.from);
	local session = host and prosody.hosts[host];
	return session and session.modules and session.modules.muc ~= nil;
end

local function add_code(stanza)
	if stanza.attr and stanza.attr.type == "error" and stanza.attr.xmlns == nil
		and from_room(stanza) then
		local error = stanza:get_child("error");
		if error and not error.attr.code then
			for condition in pairs(codes) do
				if error:get_child(condition, xmlns_stanzas) then
					error.attr.code = codes[condition];
					break;
				end
			end
		end
	end
	return stanza;
end

module:hook("resource-bind", function (event)
	filters.add_filter(event.session, "stanzas/out", add_code);
end);
