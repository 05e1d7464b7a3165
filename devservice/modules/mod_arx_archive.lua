-- History of the game client's one-to-one conversations, the list of recent ones, and how far
-- each player has read them. All requests go to the player's own bare address.
--
-- History (jabber:iq:orvolabs:archive):
--   get <query><with>peer</with>[<since>time</since>][<count>n</count>]</query>
--   -> the newest n messages with the peer (since that time), oldest first, as children of the
--      answer, then the requester's read time of the conversation:
--      <message from= to= id= type= stamp=><body/></message>... <reader jid="own" [read=]/>
--   set <remove><with>peer</with></remove> -> the requester's copy of the history is gone;
--      the peer's stays.
-- Recent conversations (jabber:iq:orvolabs:archive:list):
--   get <query>[<since>time</since>][<count>n</count>]</query>
--   -> <query> with one <item with="peer" last="stamp"> per conversation, newest first, holding
--      its last <message type= from= id= to=><body/></message> and <reader jid= [read=]/>.
-- Read times (jabber:iq:orvolabs:archive:read):
--   set <query><acknowledge with="peer" read="time"/>...</query> -> each conversation keeps
--   the highest time acknowledged; the player's other resources are told of every rise:
--   <iq type="set" from="own bare"><query type="chat"><item with="peer">
--     <reader jid="own bare" read="time"/></item>...</query></iq>
--
-- Each player has an archive of their own: a message between two players is kept once for
-- each of them, so clearing is the requester's own business. The archive is a log per player
-- and peer (arx_chatlog.lib.lua) in the folder arx_conversations of the host's data; read
-- times are kept per player in Prosody's store "arx_archive_read" as milliseconds per peer.
-- Both live under the data folder and outlive restarts.

if module:get_host_type() ~= "local" then return; end

local st = require "util.stanza";
local jid_split = require "util.jid".split;
local jid_prep = require "util.jid".prep;
local id = require "util.id";
local cache = require "util.cache";
local path_encode = require "util.datamanager".path_encode;
local user_exists = require "core.usermanager".user_exists;
local arx_time = module:require("arx_time");
local error_reply = module:require("arx_errors").error_reply;
local chatlog = module:require("arx_chatlog");

local host = module.host;
local xmlns_archive = "jabber:iq:orvolabs:archive";
local xmlns_list = "jabber:iq:orvolabs:archive:list";
local xmlns_read = "jabber:iq:orvolabs:archive:read";
local xmlns_hints = "urn:xmpp:hints";
local bare_sessions = prosody.bare_sessions;

-- What one answer may carry: requests without a count (or with a larger one) get this many.
local max_messages = module:get_option_number("arx_archive_max_messages", 1000);
local max_conversations = module:get_option_number("arx_archive_max_conversations", 100);

-- A conversation that grows past this many messages loses its oldest quarter at once.
local max_per_conversation = module:get_option_number("arx_archive_max_per_conversation", 10000);

local logs = chatlog.new(prosody.paths.data .. "/" .. path_encode(host) .. "/arx_conversations",
	max_per_conversation);
local read_store = module:open_store("arx_archive_read");

local function bare(username) return username .. "@" .. host; end

-- The prepared bare address in text, or nil when it is not one.
local function bare_address(text)
	local address = text and jid_prep(text);
	if not address then return nil; end
	local node, domain, resource = jid_split(address);
	if not node or not domain or resource then return nil; end
	return address;
end

local function is_player(username)
	return bare_sessions[bare(username)] ~= nil or user_exists(username, host);
end

-- One-to-one messages with text; the sender may ask that none be kept.
local function archived(stanza)
	local kind = stanza.attr.type or "normal";
	if kind ~= "chat" and kind ~= "normal" then return false; end
	if stanza:get_child("no-store", xmlns_hints) or stanza:get_child("no-permanent-store", xmlns_hints) then
		return false;
	end
	return stanza:get_child_text("body") ~= nil;
end

-- What is kept of a message: its addresses, id, type, stamp and text. The stamp is the one
-- arx_stamp gave; only a message that came without one gets the time now.
local function record_of(stanza)
	local stamp = stanza.attr.stamp;
	if not arx_time.parse(stamp) then stamp = arx_time.format(arx_time.now_ms()); end
	return { stamp = stamp, from = stanza.attr.from, to = stanza.attr.to,
		id = stanza.attr.id, type = stanza.attr.type, body = stanza:get_child_text("body") };
end

local function keep(owner, with, record)
	local ok, err = logs:append(owner, with, record);
	if not ok then module:log("error", "cannot archive a message for %s: %s", owner, tostring(err)); end
end

-- The sender's copy, as the player's message enters the service (after its stamp). It is kept
-- even when the receiver blocks the sender: the sender did write it.
local function archive_sent(event)
	local origin, stanza = event.origin, event.stanza;
	if not origin.username or not stanza.attr.to or not archived(stanza) then return; end
	local node, domain = jid_split(stanza.attr.to);
	if domain ~= host or not node or node == origin.username or not is_player(node) then return; end
	keep(origin.username, bare(node), record_of(stanza));
end

module:hook("pre-message/bare", archive_sent, 100);
module:hook("pre-message/full", archive_sent, 100);

-- The receiver's copy, after the blocked-players check has let the message through.
local function archive_received(event)
	local stanza = event.stanza;
	if not stanza.attr.from or not stanza.attr.to or not archived(stanza) then return; end
	local sender, sender_domain = jid_split(stanza.attr.from);
	local node = jid_split(stanza.attr.to);
	-- Only messages between players of this service are conversations of the client.
	if sender_domain ~= host or not sender or not node or node == sender or not is_player(node) then
		return;
	end
	keep(node, bare(sender), record_of(stanza));
end

module:hook("message/bare", archive_received, 50);
module:hook("message/full", archive_received, 50);

-- A player who is not online reads an archived message in the history later: it was stored,
-- so the sender gets no error for it (the service keeps no other offline messages).
module:hook("message/offline/handle", function (event)
	local stanza = event.stanza;
	local _, sender_domain = jid_split(stanza.attr.from);
	if sender_domain == host and archived(stanza) then return true; end
end);

-- Read times per player, as stored; a player's table is changed in place and then stored.
local read_cache = cache.new(1000);

local function read_times(username)
	local reads = read_cache:get(username);
	if reads then return reads; end
	local stored, err = read_store:get(username);
	if stored == nil and err then return nil, err; end
	reads = stored or {};
	read_cache:set(username, reads);
	return reads;
end

local function reader_element(username, ms)
	return st.stanza("reader", { jid = bare(username), read = ms and arx_time.format(ms) or nil });
end

-- A decimal count, capped; absent or 0 is the cap. nil for anything else.
local function parse_count(text, cap)
	if text == nil then return cap; end
	local digits = text:match("^%s*(%d+)%s*$");
	if not digits then return nil; end
	local count = tonumber(digits:sub(-10));
	if #digits > 10 or count == 0 or count > cap then return cap; end
	return count;
end

-- count and since (in the stamps' form) of a request, or nil and the reason to refuse it.
local function range_of(query, cap)
	local count = parse_count(query:get_child_text("count"), cap);
	if not count then return nil, nil, "count must be a decimal number"; end
	local since_text = query:get_child_text("since");
	local since = since_text and arx_time.parse(since_text);
	if since_text and not since then
		return nil, nil, "since must be a time like 2024-05-01 00:00:00";
	end
	return count, since and arx_time.format(since);
end

local function message_element(record, stamped)
	local message = st.message({ from = record.from, to = record.to, id = record.id ~= "" and record.id or nil,
		type = record.type ~= "" and record.type or nil, stamp = stamped and record.stamp or nil });
	message:text_tag("body", record.body);
	return message;
end

module:hook("iq-get/self/" .. xmlns_archive .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local query = stanza.tags[1];
	local with = bare_address(query:get_child_text("with"));
	if not with then
		origin.send(error_reply(stanza, "modify", "bad-request", "with must be a bare address"));
		return true;
	end
	local count, since, problem = range_of(query, max_messages);
	if not count then
		origin.send(error_reply(stanza, "modify", "bad-request", problem));
		return true;
	end
	local reads, read_err = read_times(origin.username);
	local records, err = logs:history(origin.username, with, count, since);
	if not records or not reads then
		module:log("error", "cannot read the history of %s: %s", origin.username, tostring(err or read_err));
		origin.send(error_reply(stanza, "wait", "internal-server-error", "The history could not be read"));
		return true;
	end
	local reply = st.reply(stanza);
	for _, record in ipairs(records) do reply:add_child(message_element(record, true)); end
	reply:add_child(reader_element(origin.username, reads[with]));
	origin.send(reply);
	return true;
end);

module:hook("iq-set/self/" .. xmlns_archive .. ":remove", function (event)
	local origin, stanza = event.origin, event.stanza;
	local with = bare_address(stanza.tags[1]:get_child_text("with"));
	if not with then
		origin.send(error_reply(stanza, "modify", "bad-request", "with must be a bare address"));
		return true;
	end
	local removed, err = logs:clear(origin.username, with);
	if not removed then
		module:log("error", "cannot clear the history of %s: %s", origin.username, tostring(err));
		origin.send(error_reply(stanza, "wait", "internal-server-error", "The history could not be cleared"));
		return true;
	end
	origin.send(st.reply(stanza));
	return true;
end);

module:hook("iq-get/self/" .. xmlns_list .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local count, since, problem = range_of(stanza.tags[1], max_conversations);
	if not count then
		origin.send(error_reply(stanza, "modify", "bad-request", problem));
		return true;
	end
	local reads, err = read_times(origin.username);
	if not reads then
		module:log("error", "cannot list the conversations of %s: %s", origin.username, tostring(err));
		origin.send(error_reply(stanza, "wait", "internal-server-error", "The conversations could not be read"));
		return true;
	end
	local conversations = {};
	for with, record in pairs(logs:latest(origin.username)) do
		local _, domain = jid_split(with);
		if domain == host and (not since or record.stamp >= since) then
			conversations[#conversations + 1] = { with = with, last = record };
		end
	end
	table.sort(conversations, function (a, b)
		if a.last.stamp ~= b.last.stamp then return a.last.stamp > b.last.stamp; end
		return a.with < b.with;
	end);
	local answer = st.stanza("query", { xmlns = xmlns_list });
	for index = 1, math.min(count, #conversations) do
		local conversation = conversations[index];
		answer:tag("item", { with = conversation.with, last = conversation.last.stamp })
			:add_child(message_element(conversation.last, false))
			:add_child(reader_element(origin.username, reads[conversation.with])):up();
	end
	origin.send(st.reply(stanza):add_child(answer));
	return true;
end);

local function push_read_marks(username, origin, raised)
	local user = bare_sessions[bare(username)];
	if not user or #raised == 0 then return; end
	for _, session in pairs(user.sessions) do
		if session ~= origin and session.full_jid then
			local iq = st.iq({ type = "set", id = "arxread" .. id.short(), from = bare(username),
				to = session.full_jid }):tag("query", { xmlns = xmlns_read, type = "chat" });
			for _, mark in ipairs(raised) do
				iq:tag("item", { with = mark.with }):add_child(reader_element(username, mark.read)):up();
			end
			session.send(iq);
		end
	end
end

module:hook("iq-set/self/" .. xmlns_read .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local acks = {};
	for ack in stanza.tags[1]:childtags("acknowledge") do
		local with, read = bare_address(ack.attr.with), arx_time.parse(ack.attr.read);
		if not with or not read then
			origin.send(error_reply(stanza, "modify", "bad-request",
				"Each acknowledge needs a bare address in with and a time in read"));
			return true;
		end
		acks[#acks + 1] = { with = with, read = read };
	end
	if #acks == 0 then
		origin.send(error_reply(stanza, "modify", "bad-request", "Nothing to acknowledge"));
		return true;
	end
	local reads, err = read_times(username);
	if not reads then
		module:log("error", "cannot read the read times of %s: %s", username, tostring(err));
		origin.send(error_reply(stanza, "wait", "internal-server-error", "Read times could not be read"));
		return true;
	end
	-- Only rises count: an older acknowledgement (another resource's, or a late one) is no news.
	local raised, raised_index = {}, {};
	for _, ack in ipairs(acks) do
		if not reads[ack.with] or ack.read > reads[ack.with] then
			reads[ack.with] = ack.read;
			local index = raised_index[ack.with];
			if not index then
				index = #raised + 1;
				raised_index[ack.with] = index;
			end
			raised[index] = ack;
		end
	end
	if #raised > 0 then
		local ok, store_err = read_store:set(username, reads);
		if not ok then
			read_cache:set(username, nil); -- read again from what the store holds
			module:log("error", "cannot store the read times of %s: %s", username, tostring(store_err));
			origin.send(error_reply(stanza, "wait", "internal-server-error", "Read times could not be stored"));
			return true;
		end
	end
	origin.send(st.reply(stanza));
	push_read_marks(username, origin, raised);
	return true;
end);
