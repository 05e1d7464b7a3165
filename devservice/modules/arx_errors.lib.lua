-- Error answers as the game client reads them: besides the condition, the legacy numeric code,
-- which the client turns into the status of its REST answer.

local st = require "util.stanza";

local legacy_codes = {
	["bad-request"] = 400; ["not-allowed"] = 405; ["item-not-found"] = 404;
	["not-acceptable"] = 406; ["feature-not-implemented"] = 501;
	["internal-server-error"] = 500;
};

local lib = {};

function lib.error_reply(stanza, kind, condition, text)
	local reply = st.error_reply(stanza, kind, condition, text);
	local err = reply:get_child("error");
	if err then err.attr.code = tostring(legacy_codes[condition] or 500); end
	return reply;
end

return lib;
