-- Conversation logs: one append-only file per player and peer, one message per line:
--   stamp TAB from TAB to TAB id TAB type TAB body
-- with backslash, tab, carriage return and line feed escaped. Prosody's archive storage
-- serialises every message as a Lua table and its reads load a player's whole archive; at
-- thousands of messages a second that cost more than everything else the service does for a
-- message. A line is written with one buffered write, a history reads one conversation, and
-- clearing removes one file.
--
-- A line cut short by a crash is skipped on reading and never joined to the next one.

local lfs = require "lfs";
local cache = require "util.cache";
local pposix = require "util.pposix";
local datamanager = require "util.datamanager";

local path_encode, path_decode = datamanager.path_encode, datamanager.path_decode;

local escapes = { ["\\"] = "\\\\", ["\t"] = "\\t", ["\r"] = "\\r", ["\n"] = "\\n" };
local unescapes = { ["\\"] = "\\", t = "\t", r = "\r", n = "\n" };

local function escape(text) return (text:gsub("[\\\t\r\n]", escapes)); end
local function unescape(text) return (text:gsub("\\(.)", unescapes)); end

local fields = { "stamp", "from", "to", "id", "type", "body" };

local function line_of(record)
	local parts = {};
	for index, name in ipairs(fields) do parts[index] = escape(record[name] or ""); end
	return table.concat(parts, "\t") .. "\n";
end

local function record_of(line)
	local stamp, from, to, id, kind, body = line:match("^([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)$");
	if not stamp or stamp == "" then return nil; end
	return { stamp = unescape(stamp), from = unescape(from), to = unescape(to), id = unescape(id),
		type = unescape(kind), body = unescape(body) };
end

local function make_dir(path)
	local ok, err = pposix.mkdir(path);
	if not ok and lfs.attributes(path, "mode") ~= "directory" then return nil, err; end
	return true;
end

local log_mt = {};
log_mt.__index = log_mt;

-- root: the folder of all logs; max_lines: a log that grows past it loses its oldest quarter.
local function new(root, max_lines, log)
	local self = setmetatable({ root = root, max_lines = max_lines, log = log }, log_mt);
	-- Open logs, with their paths and line counts, of the conversations written to last, by
	-- owner and peer (an address holds no tab).
	self.open = cache.new(256, function (_, entry) entry.file:close(); end);
	return self;
end

function log_mt:folder(owner)
	return self.root .. "/" .. path_encode(owner);
end

function log_mt:path(owner, peer)
	return self:folder(owner) .. "/" .. path_encode(peer) .. ".log";
end

function log_mt:forget(owner, peer)
	local key = owner .. "\t" .. peer;
	local entry = self.open:get(key);
	if entry then
		entry.file:close();
		self.open:set(key, nil);
	end
end

function log_mt:opened(owner, peer)
	local key = owner .. "\t" .. peer;
	local entry = self.open:get(key);
	if entry then return entry; end
	local path = self:path(owner, peer);
	local ok, err = make_dir(self.root);
	if ok then ok, err = make_dir(self:folder(owner)); end
	if not ok then return nil, err; end
	local file;
	file, err = io.open(path, "a+");
	if not file then return nil, err; end
	local content = file:read("a") or "";
	local _, lines = content:gsub("\n", "");
	if content ~= "" and content:sub(-1) ~= "\n" then
		file:write("\n"); -- ends a line cut short, which reading then skips
		lines = lines + 1;
	end
	entry = { file = file, lines = lines, path = path };
	self.open:set(key, entry);
	return entry;
end

-- All complete records of a log, oldest first; an empty list when there is no log.
function log_mt:records(path)
	local file = io.open(path, "r");
	if not file then return {}; end
	local content, err = file:read("a");
	file:close();
	if not content then return nil, err; end
	local records = {};
	for line in content:gmatch("([^\n]*)\n") do
		records[#records + 1] = record_of(line);
	end
	return records;
end

-- Keeps the newest three quarters of a log that grew too long.
function log_mt:trim(owner, peer, path)
	self:forget(owner, peer);
	local records, err = self:records(path);
	if not records then return nil, err; end
	local keep = math.floor(self.max_lines * 3 / 4);
	local lines = {};
	for index = math.max(1, #records - keep + 1), #records do lines[#lines + 1] = line_of(records[index]); end
	local file;
	file, err = io.open(path .. "~", "w");
	if not file then return nil, err; end
	local ok;
	ok, err = file:write(table.concat(lines));
	file:close();
	if ok then ok, err = os.rename(path .. "~", path); end
	if not ok then return nil, err; end
	return self:opened(owner, peer);
end

function log_mt:append(owner, peer, record)
	local entry, err = self:opened(owner, peer);
	if not entry then return nil, err; end
	if entry.lines >= self.max_lines then
		entry, err = self:trim(owner, peer, entry.path);
		if not entry then return nil, err; end
	end
	local ok;
	ok, err = entry.file:write(line_of(record));
	if ok then ok, err = entry.file:flush(); end
	if not ok then
		self:forget(owner, peer);
		return nil, err;
	end
	entry.lines = entry.lines + 1;
	return true;
end

-- The newest count records with a stamp not before since (same form), oldest first.
function log_mt:history(owner, peer, count, since)
	local records, err = self:records(self:path(owner, peer));
	if not records then return nil, err; end
	local newest_first = {};
	for index = #records, 1, -1 do
		if #newest_first >= count then break; end
		local record = records[index];
		if not since or record.stamp >= since then newest_first[#newest_first + 1] = record; end
	end
	local oldest_first = {};
	for index = #newest_first, 1, -1 do oldest_first[#oldest_first + 1] = newest_first[index]; end
	return oldest_first;
end

function log_mt:clear(owner, peer)
	local path = self:path(owner, peer);
	self:forget(owner, peer);
	local ok, err = os.remove(path);
	if not ok and lfs.attributes(path, "mode") then return nil, err; end
	return true;
end

-- The last record of a log, read from its end.
function log_mt:last(path)
	local file = io.open(path, "r");
	if not file then return nil; end
	local size = file:seek("end");
	local from, tail = size, "";
	-- Back in steps until the tail holds a line break before the one that ends the last line.
	repeat
		from = math.max(0, from - 4096);
		file:seek("set", from);
		tail = file:read(size - from) or "";
	until from == 0 or tail:find("\n[^\n]*\n")
	file:close();
	local lines = {};
	for line in tail:gmatch("([^\n]*)\n") do lines[#lines + 1] = line; end
	-- The first piece of a tail that starts within the file may be the end of a longer line.
	for index = #lines, from > 0 and 2 or 1, -1 do
		local record = record_of(lines[index]);
		if record then return record; end
	end
	if from == 0 then return nil; end
	local records = self:records(path);
	return records and records[#records];
end

-- { peer = record } of every conversation of the owner that has a message.
function log_mt:latest(owner)
	local folder = self:folder(owner);
	local found = {};
	if lfs.attributes(folder, "mode") ~= "directory" then return found; end
	for name in lfs.dir(folder) do
		local encoded = name:match("^(.+)%.log$");
		if encoded then
			local record = self:last(folder .. "/" .. name);
			if record then found[path_decode(encoded)] = record; end
		end
	end
	return found;
end

return { new = new };
