-- Times as the game client and the service exchange them: UTC, a date, a blank and a time
-- with milliseconds ("2024-05-01 12:34:56.789"). The client keeps them as ISO 8601 text ("T"
-- and "Z") and turns them back before sending, so both forms are read. Times are handled as
-- integer milliseconds since the epoch so that comparisons are exact.

local now = require "util.time".now;
local floor = math.floor;

local lib = {};

function lib.now_ms()
	return floor(now() * 1000);
end

function lib.format(ms)
	local seconds = floor(ms / 1000);
	return os.date("!%Y-%m-%d %H:%M:%S", seconds) .. string.format(".%03d", ms - seconds * 1000);
end

-- Days from 1970-01-01 to a proleptic Gregorian date, without the process's time zone.
local function days_from_civil(year, month, day)
	if month <= 2 then year = year - 1; end
	local era = floor(year / 400);
	local year_of_era = year - era * 400;
	local month_index = (month + 9) % 12;
	local day_of_year = floor((153 * month_index + 2) / 5) + day - 1;
	local day_of_era = year_of_era * 365 + floor(year_of_era / 4) - floor(year_of_era / 100) + day_of_year;
	return era * 146097 + day_of_era - 719468;
end

local month_days = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

-- Milliseconds of "YYYY-MM-DD hh:mm:ss[.fff...][Z]" (a "T" may stand for the blank), or nil.
-- Digits past the milliseconds are cut off, as the client never holds finer times.
function lib.parse(text)
	if type(text) ~= "string" then return nil; end
	local year, month, day, hour, minute, second, fraction = text:match(
		"^(%d%d%d%d)%-(%d%d)%-(%d%d)[ T](%d%d):(%d%d):(%d%d)(%.?%d*)Z?$");
	if not year then return nil; end
	year, month, day = tonumber(year), tonumber(month), tonumber(day);
	hour, minute, second = tonumber(hour), tonumber(minute), tonumber(second);
	if month < 1 or month > 12 or day < 1 or day > month_days[month] or hour > 23
			or minute > 59 or second > 59 or fraction == "." then
		return nil;
	end
	if month == 2 and day == 29 and not (year % 4 == 0 and (year % 100 ~= 0 or year % 400 == 0)) then
		return nil;
	end
	local ms = tonumber((fraction:sub(2) .. "000"):sub(1, 3));
	return ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
end

return lib;
