-- What the game client expects of the chat service once logged in: the display name in the
-- session establishment result, its available presences marked type="available", and answers
-- to its activity reports, recorded in the data folder ("<user> <mode>" lines in activity.log)
-- so tests can see them.

if module:get_host_type() ~= "local" then return; end

local st = require "util.stanza";

local data_dir = module:get_option_string("arx_data_dir");
local xmlns_session = "urn:ietf:params:xml:ns:xmpp-session";
local xmlns_activity = "jabber:iq:orvolabs:session";

local function display_name(username)
	if not data_dir then return nil; end
	local file = io.open(data_dir .. "/names.txt", "r");
	if not file then return nil; end
	local name;
	for line in file:lines() do
		local user, rest = line:match("^(%S+)%s+(.-)%s*$");
		if user == username and rest ~= "" then name = rest; end
	end
	file:close();
	return name;
end

local function establish_session(event)
	local origin, stanza = event.origin, event.stanza;
	if stanza.attr.type ~= "set" then return; end
	local reply = st.reply(stanza):tag("session", { xmlns = xmlns_session });
	local name = origin.username and display_name(origin.username);
	if name then reply:text_tag("summoner_name", name); end
	origin.send(reply);
	return true;
end

-- Ahead of the empty answer of mod_saslauth.
module:hook("iq/self/" .. xmlns_session .. ":session", establish_session, 10);
module:hook("iq/host/" .. xmlns_session .. ":session", establish_session, 10);

local function record_activity(username, mode)
	if not data_dir then return; end
	local file, err = io.open(data_dir .. "/activity.log", "a");
	if not file then
		module:log("warn", "cannot record activity: %s", err);
		return;
	end
	file:write(username, " ", mode, "\n");
	file:close();
end

module:hook("iq-set/self/" .. xmlns_activity .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local mode;
	for child in stanza.tags[1]:childtags() do
		if child.name == "session" then mode = child.attr.mode; end
	end
	if mode ~= "active" and mode ~= "inactive" then
		origin.send(st.error_reply(stanza, "modify", "bad-request", "mode must be active or inactive"));
		return true;
	end
	record_activity(origin.username, mode);
	-- Prosody drops the 'to' of stanzas to one's own bare address; the answer comes from it.
	local reply = st.reply(stanza);
	reply.attr.from = origin.username .. "@" .. module.host;
	origin.send(reply);
	return true;
end);

-- The client marks its available presence with type="available", which XMPP leaves without a
-- type. Taken as the plain available presence before anything else sees it, it is broadcast to
-- friends and makes the resource available.
local function plain_available(event)
	local stanza = event.stanza;
	if event.origin.type == "c2s" and stanza.attr.type == "available" then
		stanza.attr.type = nil;
	end
end

for _, kind in ipairs({ "bare", "full", "host" }) do
	module:hook("pre-presence/" .. kind, plain_available, 1000);
end
