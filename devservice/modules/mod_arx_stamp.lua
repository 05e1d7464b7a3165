-- Every message a player receives carries the service's time of it in the attribute 'stamp'
-- ("2024-05-01 12:34:56.789", UTC). The game client files messages under the sender and this
-- stamp and orders and acknowledges them by it, so the service alone sets it: a stamp that a
-- client wrote is replaced, and two messages of one sender never share one.
--
-- Messages from players are stamped as they enter the service, before carbons and the archive
-- copy them; anything else on its way to a player without a stamp (bounces, messages of the
-- service's own components) gets one as it leaves.

if module:get_host_type() ~= "local" then return; end

local filters = require "util.filters";
local jid_bare = require "util.jid".bare;
local arx_time = module:require("arx_time");

-- The newest stamp given to each sender, in milliseconds. A sender who sends faster than
-- once a millisecond gets the next free millisecond: its stamps run ahead of the clock until
-- the burst ends.
local last_given = {};

local function next_stamp(sender)
	local ms = arx_time.now_ms();
	local last = last_given[sender];
	if last and ms <= last then ms = last + 1; end
	last_given[sender] = ms;
	return arx_time.format(ms);
end

-- Senders whose last stamp lies in the past cannot collide any more.
module:add_timer(60, function ()
	local ms = arx_time.now_ms();
	for sender, last in pairs(last_given) do
		if last < ms then last_given[sender] = nil; end
	end
	return 60;
end);

local function stamp_from_player(event)
	local stanza, origin = event.stanza, event.origin;
	local sender = jid_bare(stanza.attr.from) or (origin.username .. "@" .. origin.host);
	stanza.attr.stamp = next_stamp(sender);
end

-- Ahead of everything else that reads or copies a player's message.
for _, kind in ipairs({ "host", "bare", "full" }) do
	module:hook("pre-message/" .. kind, stamp_from_player, 1000);
end

local function stamp_unstamped(stanza)
	if stanza.name == "message" and stanza.attr.xmlns == nil and not stanza.attr.stamp then
		stanza.attr.stamp = next_stamp(jid_bare(stanza.attr.from) or module.host);
	end
	return stanza;
end

module:hook("resource-bind", function (event)
	filters.add_filter(event.session, "stanzas/out", stamp_unstamped);
end);
