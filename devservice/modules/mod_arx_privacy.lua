-- Blocked players of the game client: one privacy list, "ARX", in jabber:iq:privacy, changed
-- one entry at a time with <add name="ARX"><item .../></add> and <remove .../> rather than by
-- replacing the whole list as standard privacy lists are. Prosody itself no longer offers
-- privacy lists, and its blocking command uses another protocol.
--
-- Per account, in the "arx_privacy" store: the blocked bare jids, oldest first. The server
-- enforces the list: messages and presences of a blocked player never reach the blocker.

if module:get_host_type() ~= "local" then return; end

local st = require "util.stanza";
local jid_bare = require "util.jid".bare;
local jid_split = require "util.jid".split;
local jid_prep = require "util.jid".prep;
local id = require "util.id";
local user_exists = require "core.usermanager".user_exists;

local host = module.host;
local xmlns_privacy = "jabber:iq:privacy";
local list_name = "ARX";
local data_dir = module:get_option_string("arx_data_dir");
local store = module:open_store("arx_privacy");

local legacy_codes = {
	["bad-request"] = 400; ["not-allowed"] = 405; ["item-not-found"] = 404;
	["feature-not-implemented"] = 501; ["internal-server-error"] = 500;
};

local function error_reply(stanza, kind, condition, text)
	local reply = st.error_reply(stanza, kind, condition, text);
	local err = reply:get_child("error");
	if err then err.attr.code = tostring(legacy_codes[condition] or 500); end
	return reply;
end

local function display_names()
	local names = {};
	local file = data_dir and io.open(data_dir .. "/names.txt", "r");
	if file then
		for line in file:lines() do
			local user, name = line:match("^(%S+)%s+(.-)%s*$");
			if user and name ~= "" then names[user] = name; end
		end
		file:close();
	end
	return names;
end

-- Every message and presence consults the list: keep the lists that exist (addresses of
-- nobody must not fill the memory).
local lists = {};

local function blocked_list(username)
	local list = lists[username];
	if not list then
		list = store:get(username);
		lists[username] = list;
	end
	return list or {};
end

local function find(list, contact)
	for index, entry in ipairs(list) do
		if entry == contact then return index; end
	end
end

local function list_element()
	return st.stanza("list", { name = list_name });
end

local function push_change(username)
	local user = prosody.hosts[host].sessions[username];
	if not user then return; end
	for _, session in pairs(user.sessions) do
		if session.full_jid then
			session.send(st.iq({ type = "set", id = "arxprivacy" .. id.short(),
				from = username .. "@" .. host, to = session.full_jid })
				:tag("query", { xmlns = xmlns_privacy }):add_child(list_element()));
		end
	end
end

module:hook("iq-get/self/" .. xmlns_privacy .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local wanted = stanza.tags[1]:get_child("list");
	local reply = st.reply(stanza):tag("query", { xmlns = xmlns_privacy });
	if not wanted then -- the names of the lists there are
		origin.send(reply:add_child(list_element()));
		return true;
	end
	if wanted.attr.name ~= list_name then
		origin.send(error_reply(stanza, "cancel", "item-not-found", "Only the list ARX exists"));
		return true;
	end
	local names = display_names();
	local list = list_element();
	for order, contact in ipairs(blocked_list(origin.username)) do
		local node = jid_split(contact);
		list:tag("item", { type = "jid", value = contact, action = "deny", order = tostring(order),
			name = names[node] or node }):up();
	end
	origin.send(reply:add_child(list));
	return true;
end);

module:hook("iq-set/self/" .. xmlns_privacy .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local change = stanza.tags[1]:get_child("add") or stanza.tags[1]:get_child("remove");
	if not change then
		origin.send(error_reply(stanza, "cancel", "feature-not-implemented",
			"Only add and remove of single entries are offered"));
		return true;
	end
	if change.attr.name ~= list_name then
		origin.send(error_reply(stanza, "cancel", "item-not-found", "Only the list ARX exists"));
		return true;
	end
	local item = change:get_child("item");
	local value = item and item.attr.type == "jid" and item.attr.value and jid_prep(item.attr.value);
	if not value or value ~= jid_bare(value) then
		origin.send(error_reply(stanza, "modify", "bad-request", "The item must name a player's address"));
		return true;
	end
	local node, domain = jid_split(value);
	if change.name == "add" then
		if item.attr.action ~= "deny" then
			origin.send(error_reply(stanza, "modify", "bad-request", "Only deny items are offered"));
			return true;
		end
		if domain ~= host or not node or not user_exists(node, host) then
			origin.send(error_reply(stanza, "cancel", "item-not-found", "No such player"));
			return true;
		end
		if node == username then
			origin.send(error_reply(stanza, "cancel", "not-allowed", "Players cannot block themselves"));
			return true;
		end
	end
	local list = blocked_list(username);
	local index = find(list, value);
	local changed = false;
	if change.name == "add" and not index then
		list[#list + 1] = value;
		changed = true;
	elseif change.name == "remove" and index then
		table.remove(list, index);
		changed = true;
	end
	if changed then
		local stored = store:set(username, list);
		lists[username] = nil; -- read again from what the store holds
		if not stored then
			origin.send(error_reply(stanza, "wait", "internal-server-error", "The list could not be stored"));
			return true;
		end
	end
	origin.send(st.reply(stanza));
	if changed then push_change(username); end
	return true;
end);

-- Ahead of delivery (and of mod_presence's own handling of probes and subscriptions).
local function drop_if_blocked(event)
	local stanza = event.stanza;
	local to, from = stanza.attr.to, stanza.attr.from;
	if not to or not from then return; end
	local username = jid_split(to);
	if not username then return; end
	if find(blocked_list(username), jid_bare(from)) then
		module:log("debug", "%s blocked by %s: %s dropped", jid_bare(from), username, stanza.name);
		return true;
	end
end

for _, kind in ipairs({ "message", "presence" }) do
	module:hook(kind .. "/bare", drop_if_blocked, 100);
	module:hook(kind .. "/full", drop_if_blocked, 100);
end
