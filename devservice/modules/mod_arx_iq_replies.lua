-- The game client pairs an IQ answer with its request only when the answer's 'from' is the
-- request's 'to' as written. Prosody answers requests to one's own bare address without a
-- 'from' (it drops the 'to' while routing) and prepares addresses (case), so answers to a
-- client's requests get back the 'to' of the request they answer.

if module:get_host_type() ~= "local" then return; end

local filters = require "util.filters";
local jid_prep = require "util.jid".prep;
local st = require "util.stanza";

local max_pending = 256; -- per session; requests that are never answered must not pile up

local function remember_request(stanza, session)
	if stanza.name == "iq" and stanza.attr.xmlns == nil and stanza.attr.id
			and (stanza.attr.type == "get" or stanza.attr.type == "set") then
		local pending = session.arx_iq_requests;
		if not pending or session.arx_iq_request_count >= max_pending then
			pending = {};
			session.arx_iq_requests, session.arx_iq_request_count = pending, 0;
		end
		if pending[stanza.attr.id] == nil then
			session.arx_iq_request_count = session.arx_iq_request_count + 1;
		end
		pending[stanza.attr.id] = stanza.attr.to or false;
	end
	return stanza;
end

local function restore_from(stanza, session)
	local pending = session.arx_iq_requests;
	if not pending or stanza.name ~= "iq" or not stanza.attr.id
			or (stanza.attr.type ~= "result" and stanza.attr.type ~= "error") then
		return stanza;
	end
	local to = pending[stanza.attr.id];
	if to == nil then return stanza; end
	local from = stanza.attr.from;
	local own = session.username and (session.username .. "@" .. session.host);
	local answers;
	if to then
		answers = from == nil or from == to or jid_prep(from) == jid_prep(to);
	else
		answers = from == nil or from == own or from == session.host;
	end
	if not answers then return stanza; end -- another entity's answer that shares the id
	pending[stanza.attr.id] = nil;
	session.arx_iq_request_count = session.arx_iq_request_count - 1;
	if from == (to or nil) then return stanza; end
	stanza = st.clone(stanza);
	stanza.attr.from = to or nil;
	return stanza;
end

module:hook("resource-bind", function (event)
	filters.add_filter(event.session, "stanzas/in", remember_request);
	filters.add_filter(event.session, "stanzas/out", restore_from);
end);
