-- Friends of the game client (jabber:iq:orvolabs:roster): requests by display name, friends
-- with a note and a group (whose priority is kept per player and group), and roster pushes
-- to every connected resource of both players, from each player's own bare address.
--
-- Per account, in the "arx_roster" store:
--   { items = { [contact bare jid] = { subscription = "both"|"pending_in"|"pending_out",
--                                      group = name or nil, note = text or nil } },
--     groups = { [group name] = priority } }
-- A friendship is also a mutual "both" subscription in the standard roster, so that Prosody's
-- own presence handling (broadcasts, probes at login) carries availability between friends.
-- That roster is written directly: no subscription presences are ever exchanged, so clients
-- never see any.
--
-- Display names come from names.txt in the data folder ("<user> <name>"), read at each
-- request so that tests may change them while the server runs.

if module:get_host_type() ~= "local" then return; end

local st = require "util.stanza";
local jid_split = require "util.jid".split;
local jid_prep = require "util.jid".prep;
local id = require "util.id";
local rostermanager = require "core.rostermanager";
local user_exists = require "core.usermanager".user_exists;

local host = module.host;
local xmlns_roster = "jabber:iq:orvolabs:roster";
local default_group = "**Default"; -- the client's name for "no group"
local data_dir = module:get_option_string("arx_data_dir");
local store = module:open_store("arx_roster");
local privacy_store = module:open_store("arx_privacy");

-- The client turns the legacy numeric code of an error into the status of its REST answer.
local legacy_codes = {
	["bad-request"] = 400; ["not-allowed"] = 405; ["item-not-found"] = 404;
	["not-acceptable"] = 406; ["internal-server-error"] = 500;
};

local function error_reply(stanza, kind, condition, text)
	local reply = st.error_reply(stanza, kind, condition, text);
	local err = reply:get_child("error");
	if err then err.attr.code = tostring(legacy_codes[condition] or 500); end
	return reply;
end

local function display_names()
	local by_user, by_name = {}, {};
	local file = data_dir and io.open(data_dir .. "/names.txt", "r");
	if file then
		for line in file:lines() do
			local user, name = line:match("^(%S+)%s+(.-)%s*$");
			if user and name ~= "" then
				by_user[user] = name;
				by_name[name:lower()] = user;
			end
		end
		file:close();
	end
	return by_user, by_name;
end

local function load(username)
	local data = store:get(username) or {};
	data.items = data.items or {};
	data.groups = data.groups or {};
	return data;
end

local function save(username, data)
	local ok, err = store:set(username, data);
	if not ok then module:log("error", "cannot store the friends of %s: %s", username, tostring(err)); end
	return ok;
end

local function bare(username) return username .. "@" .. host; end

-- The item as the owner of "data" sees the contact.
local function item_element(data, contact, names, subscription)
	local entry = data.items[contact];
	local node = jid_split(contact);
	local item = st.stanza("item", {
		jid = contact;
		name = names[node] or node;
		subscription = subscription or entry.subscription;
	});
	if entry and not subscription then
		if entry.group then
			local priority = data.groups[entry.group];
			item:tag("group", { priority = priority and tostring(priority) or nil }):text(entry.group):up();
		end
		-- Always present, so that clearing a note reaches the client as an empty one.
		item:tag("note"):text(entry.note or ""):up();
	end
	return item;
end

local function push(username, items)
	local user = prosody.hosts[host].sessions[username];
	if not user or #items == 0 then return; end
	for _, session in pairs(user.sessions) do
		if session.full_jid then
			local iq = st.iq({ type = "set", id = "arxroster" .. id.short(), from = bare(username),
				to = session.full_jid }):tag("query", { xmlns = xmlns_roster });
			for _, item in ipairs(items) do iq:add_child(st.clone(item)); end
			session.send(iq);
		end
	end
end

local function available_sessions(username)
	local found = {};
	local user = prosody.hosts[host].sessions[username];
	if user then
		for _, session in pairs(user.sessions) do
			if session.presence and session.full_jid then found[#found + 1] = session; end
		end
	end
	return found;
end

local function blocks(username, contact)
	local list = privacy_store:get(username);
	for _, entry in ipairs(list or {}) do
		if entry == contact then return true; end
	end
	return false;
end

-- Hands each available resource's current presence (or its end) to the other player's
-- available resources, as a probe or a broadcast would have.
local function exchange_presence(user_a, user_b, ending)
	for _, pair in ipairs({ { user_a, user_b }, { user_b, user_a } }) do
		-- Handed over directly, so the receiver's block is not applied on the way.
		local receivers = blocks(pair[2], bare(pair[1])) and {} or available_sessions(pair[2]);
		for _, sender in ipairs(available_sessions(pair[1])) do
			for _, receiver in ipairs(receivers) do
				local presence;
				if ending then
					presence = st.presence({ type = "unavailable" });
				else
					presence = st.clone(sender.presence);
				end
				presence.attr.from, presence.attr.to = sender.full_jid, receiver.full_jid;
				receiver.send(presence);
			end
		end
	end
end

local function set_presence_subscription(username, contact, subscribed)
	local roster = rostermanager.load_roster(username, host);
	if not roster then return; end
	if subscribed then
		local item = roster[contact] or { groups = {} };
		item.subscription, item.ask = "both", nil;
		roster[contact] = item;
	else
		roster[contact] = nil;
	end
	rostermanager.save_roster(username, host, roster, contact);
end

local function set_friendship(user_a, user_b, friends)
	set_presence_subscription(user_a, bare(user_b), friends);
	set_presence_subscription(user_b, bare(user_a), friends);
	exchange_presence(user_a, user_b, not friends);
end

local function add_by_name(event, item, names, by_name)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local other = by_name[(item.attr.name or ""):lower()];
	if not other or not user_exists(other, host) then
		origin.send(error_reply(stanza, "cancel", "item-not-found", "No player has this name"));
		return;
	end
	if other == username then
		origin.send(error_reply(stanza, "modify", "bad-request", "Players cannot befriend themselves"));
		return;
	end
	local own, contact = bare(username), bare(other);
	if blocks(username, contact) or blocks(other, own) then
		origin.send(error_reply(stanza, "cancel", "not-allowed", "One of the players blocks the other"));
		return;
	end
	local mine, theirs = load(username), load(other);
	local current = mine.items[contact] and mine.items[contact].subscription;
	if current == "both" or current == "pending_out" then
		origin.send(st.reply(stanza));
		return;
	end
	local mine_now, theirs_now = "pending_out", "pending_in";
	if current == "pending_in" then mine_now, theirs_now = "both", "both"; end
	mine.items[contact] = mine.items[contact] or {};
	mine.items[contact].subscription = mine_now;
	theirs.items[own] = theirs.items[own] or {};
	theirs.items[own].subscription = theirs_now;
	if not (save(username, mine) and save(other, theirs)) then
		origin.send(error_reply(stanza, "wait", "internal-server-error", "Friends could not be stored"));
		return;
	end
	origin.send(st.reply(stanza));
	push(username, { item_element(mine, contact, names) });
	push(other, { item_element(theirs, own, names) });
	-- After the pushes: the client ignores presences of players that are not yet its friends.
	if mine_now == "both" then set_friendship(username, other, true); end
end

local function remove(event, contact, names)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local other = jid_split(contact);
	local mine = load(username);
	local entry = mine.items[contact];
	if not entry then
		origin.send(error_reply(stanza, "cancel", "item-not-found", "Neither a friend nor a request"));
		return;
	end
	local own = bare(username);
	mine.items[contact] = nil;
	local theirs = other and user_exists(other, host) and load(other);
	if theirs then theirs.items[own] = nil; end
	if not (save(username, mine) and (not theirs or save(other, theirs))) then
		origin.send(error_reply(stanza, "wait", "internal-server-error", "Friends could not be stored"));
		return;
	end
	origin.send(st.reply(stanza));
	if entry.subscription == "both" and other then set_friendship(username, other, false); end
	push(username, { item_element(mine, contact, names, "remove") });
	if theirs then push(other, { item_element(theirs, own, names, "remove") }); end
end

local function parse_priority(text)
	if text == nil then return nil, true; end
	local number = tonumber(text:match("^%s*([+-]?%d+)%s*$"));
	if not number or number < -2147483648 or number > 2147483647 then return nil, false; end
	return math.floor(number), true;
end

-- Note and group of one item; the priority the item carries becomes its group's.
local function set_item(event, item, contact, names)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local mine = load(username);
	local entry = mine.items[contact];
	if not entry then
		origin.send(error_reply(stanza, "cancel", "item-not-found", "Neither a friend nor a request"));
		return;
	end
	local group = item:get_child("group");
	local group_name = group and group:get_text() or "";
	local priority, valid = parse_priority(group and group.attr.priority);
	if not valid then
		origin.send(error_reply(stanza, "modify", "bad-request", "Group priority must be an integer"));
		return;
	end
	local note = item:get_child("note");
	if note then
		local text = note:get_text();
		entry.note = text ~= "" and text or nil;
	end
	if group_name == "" or group_name == default_group then
		entry.group = nil;
	else
		entry.group = group_name;
		if priority then mine.groups[group_name] = priority; end
	end
	if not save(username, mine) then
		origin.send(error_reply(stanza, "wait", "internal-server-error", "Friends could not be stored"));
		return;
	end
	origin.send(st.reply(stanza));
	-- Only the owner's view changed: the other player never sees this player's note or groups.
	push(username, { item_element(mine, contact, names) });
end

local function items_in_group(data, name, names)
	local items = {};
	for contact, entry in pairs(data.items) do
		if entry.group == name then items[#items + 1] = contact; end
	end
	table.sort(items);
	return items;
end

local function group_change(event, group, names)
	local origin, stanza = event.origin, event.stanza;
	local username = origin.username;
	local mine = load(username);
	local changed;
	if group.attr.old then
		local old, new = group.attr.old, group.attr.new or "";
		if old == "" then
			origin.send(error_reply(stanza, "modify", "bad-request", "Group rename needs the old name"));
			return;
		end
		-- Renaming to the default group's name moves the friends out of any group.
		if new == default_group then new = ""; end
		changed = items_in_group(mine, old, names);
		if new ~= old then
			for _, contact in ipairs(changed) do mine.items[contact].group = new ~= "" and new or nil; end
			if new ~= "" and mine.groups[new] == nil then mine.groups[new] = mine.groups[old]; end
			mine.groups[old] = nil;
		else
			changed = {};
		end
	elseif group.attr.name then
		local priority, valid = parse_priority(group.attr.priority);
		if not priority or not valid or group.attr.name == "" then
			origin.send(error_reply(stanza, "modify", "bad-request", "Group priority needs a name and an integer"));
			return;
		end
		mine.groups[group.attr.name] = priority;
		changed = items_in_group(mine, group.attr.name, names);
	else
		origin.send(error_reply(stanza, "modify", "bad-request", "Unknown group change"));
		return;
	end
	if not save(username, mine) then
		origin.send(error_reply(stanza, "wait", "internal-server-error", "Friends could not be stored"));
		return;
	end
	origin.send(st.reply(stanza));
	local items = {};
	for _, contact in ipairs(changed) do items[#items + 1] = item_element(mine, contact, names); end
	push(username, items);
end

module:hook("iq-get/self/" .. xmlns_roster .. ":query", function (event)
	local origin, stanza = event.origin, event.stanza;
	local names = display_names();
	local mine = load(origin.username);
	local reply = st.reply(stanza):tag("query", { xmlns = xmlns_roster });
	local contacts = {};
	for contact in pairs(mine.items) do contacts[#contacts + 1] = contact; end
	table.sort(contacts);
	for _, contact in ipairs(contacts) do reply:add_child(item_element(mine, contact, names)); end
	origin.send(reply);
	return true;
end);

module:hook("iq-set/self/" .. xmlns_roster .. ":query", function (event)
	local stanza = event.stanza;
	local query = stanza.tags[1];
	local names, by_name = display_names();
	local item = query:get_child("item");
	local group = query:get_child("group");
	if item then
		local subscription = item.attr.subscription;
		if subscription == "pending_out" and item.attr.name and not item.attr.jid then
			add_by_name(event, item, names, by_name);
			return true;
		end
		local contact = item.attr.jid and jid_prep(item.attr.jid);
		if not contact or contact:find("/", 1, true) then
			event.origin.send(error_reply(stanza, "modify", "bad-request", "Item needs a bare jid"));
		elseif subscription == "remove" then
			remove(event, contact, names);
		elseif subscription == nil then
			set_item(event, item, contact, names);
		else
			event.origin.send(error_reply(stanza, "modify", "bad-request", "Unknown roster change"));
		end
	elseif group then
		group_change(event, group, names);
	else
		event.origin.send(error_reply(stanza, "modify", "bad-request", "Empty roster change"));
	end
	return true;
end);
