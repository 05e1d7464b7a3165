-- The conversation logs of the development chat service (modules/arx_chatlog.lib.lua) on their
-- own, in a scratch folder: what the service cannot be made to show from outside (a line cut
-- short by a crash, trimming, last lines longer than one read step).
--   lua5.4 devservice/chatlog_test.lua

package.path = "/usr/lib/prosody/?.lua;" .. package.path;
package.cpath = "/usr/lib/prosody/?.so;" .. package.cpath;

local here = arg[0]:match("^(.*)/[^/]*$") or ".";
local chatlog = dofile(here .. "/modules/arx_chatlog.lib.lua");

local passed, failed = 0, 0;

local function check(name, got, expected)
	if got == expected then
		passed = passed + 1;
	else
		failed = failed + 1;
		print(("FAIL %s: got %s, expected %s"):format(name, tostring(got), tostring(expected)));
	end
end

local scratch = os.tmpname();
os.remove(scratch);
assert(os.execute("mkdir -p '" .. scratch .. "'"));

local function record(n, body)
	return { stamp = ("2024-05-01 12:00:%02d.000"):format(n), from = "sum1001@arx.test/QS",
		to = "sum1002@arx.test", id = "m_" .. n, type = "chat", body = body or ("text " .. n) };
end

local function bodies(records)
	local list = {};
	for _, r in ipairs(records) do list[#list + 1] = r.body; end
	return table.concat(list, ",");
end

local peer = "sum1002@arx.test";

-- Texts that the line form must carry unchanged.
local awkward = {
	{ "tabs and line breaks", "a\tb\nc\r\nd" },
	{ "backslashes next to escapes", "\\t is not a tab, \\\\n not a break\\" },
	{ "markup and non-ASCII", "<b>&amp;</b> größer ≥ 🎮" },
	{ "empty", "" },
};
do
	local logs = chatlog.new(scratch .. "/awkward", 100);
	for index, case in ipairs(awkward) do assert(logs:append("sum1001", peer, record(index, case[2]))); end
	local got = logs:history("sum1001", peer, 100);
	for index, case in ipairs(awkward) do check("round trip: " .. case[1], got[index] and got[index].body, case[2]); end
	check("empty id stays empty", (function ()
		assert(logs:append("sum1001", peer, { stamp = "2024-05-01 13:00:00.000", from = "a@arx.test",
			to = "b@arx.test", type = "chat", body = "x" }));
		local all = logs:history("sum1001", peer, 100);
		return all[#all].id;
	end)(), "");
end

-- Newest count, oldest first, since a stamp; other conversations apart.
do
	local logs = chatlog.new(scratch .. "/ranges", 100);
	for n = 1, 5 do assert(logs:append("sum1001", peer, record(n))); end
	assert(logs:append("sum1001", "sum1003@arx.test", record(9, "elsewhere")));
	local cases = {
		{ "all", 100, nil, "text 1,text 2,text 3,text 4,text 5" },
		{ "newest two", 2, nil, "text 4,text 5" },
		{ "since a stamp, inclusive", 100, "2024-05-01 12:00:03.000", "text 3,text 4,text 5" },
		{ "since and count", 1, "2024-05-01 12:00:03.000", "text 5" },
		{ "since after all", 100, "2024-05-02 00:00:00.000", "" },
	};
	for _, case in ipairs(cases) do
		check("history " .. case[1], bodies(logs:history("sum1001", peer, case[2], case[3])), case[4]);
	end
	check("history of no conversation", bodies(logs:history("sum1001", "sum1009@arx.test", 10)), "");
	local latest = logs:latest("sum1001");
	check("latest of the conversation", latest[peer] and latest[peer].body, "text 5");
	check("latest of the other", latest["sum1003@arx.test"] and latest["sum1003@arx.test"].body, "elsewhere");
	assert(logs:clear("sum1001", peer));
	check("cleared history", bodies(logs:history("sum1001", peer, 100)), "");
	check("cleared conversation is not latest", logs:latest("sum1001")[peer], nil);
	check("the other conversation stays", bodies(logs:history("sum1001", "sum1003@arx.test", 100)), "elsewhere");
	check("clearing again is no failure", logs:clear("sum1001", peer), true);
	assert(logs:append("sum1001", peer, record(6)));
	check("written after clearing", bodies(logs:history("sum1001", peer, 100)), "text 6");
end

-- A full log keeps its newest three quarters, also when it was filled before a restart.
do
	local folder = scratch .. "/trim";
	local logs = chatlog.new(folder, 8);
	for n = 1, 8 do assert(logs:append("sum1001", peer, record(n))); end
	assert(logs:append("sum1001", peer, record(9)));
	check("trimmed", bodies(logs:history("sum1001", peer, 100)), "text 3,text 4,text 5,text 6,text 7,text 8,text 9");
	local restarted = chatlog.new(folder, 8);
	assert(restarted:append("sum1001", peer, record(10)));
	assert(restarted:append("sum1001", peer, record(11)));
	check("trimmed after a restart", bodies(restarted:history("sum1001", peer, 100)),
		"text 5,text 6,text 7,text 8,text 9,text 10,text 11");
end

-- A line cut short by a crash is skipped and does not swallow the next one.
do
	local folder = scratch .. "/crash";
	local logs = chatlog.new(folder, 100);
	assert(logs:append("sum1001", peer, record(1)));
	local file = assert(io.open(logs:path("sum1001", peer), "a"));
	file:write("2024-05-01 12:00:02.000\tsum1001@arx.test/QS\tsum10");
	file:close();
	local restarted = chatlog.new(folder, 100);
	check("cut line is no record", bodies(restarted:history("sum1001", peer, 100)), "text 1");
	check("last record before a cut line", restarted:latest("sum1001")[peer].body, "text 1");
	assert(restarted:append("sum1001", peer, record(3)));
	check("next line after a cut one", bodies(restarted:history("sum1001", peer, 100)), "text 1,text 3");
	check("last record after a cut line", restarted:latest("sum1001")[peer].body, "text 3");
end

-- The last record is found whatever the length of the lines around it.
do
	local long = string.rep("x", 10000);
	local cases = {
		{ "long last line", { "short", long }, long },
		{ "short after a long line", { long, "short" }, "short" },
		{ "many lines", (function () local t = {}; for n = 1, 500 do t[n] = "line " .. n; end return t; end)(), "line 500" },
	};
	for index, case in ipairs(cases) do
		local logs = chatlog.new(scratch .. "/last" .. index, 1000);
		for n, body in ipairs(case[2]) do assert(logs:append("sum1001", peer, record(n % 60, body))); end
		check("last: " .. case[1], logs:latest("sum1001")[peer].body, case[3]);
	end
end

os.execute("rm -rf '" .. scratch .. "'");
print(("%d passed, %d failed"):format(passed, failed));
os.exit(failed == 0 and 0 or 1);
