-- Login of the development chat service, as the game client performs it against the real one.
--
-- PLAIN carries "AIR_" followed by the account password, or, for an account that has a gas
-- token, that gas token as JSON text (compared as a JSON value, so layout and line breaks do
-- not matter). "X-Orvo-OSA" carries an access token issued by devservice/prosody.sh. A
-- refused token fails with token-expired or not-authorized; an account that is not in good
-- standing fails with account-disabled or account-not-initialized. Tokens, gas tokens and
-- account states live in files of the data folder that the script manages and that are read
-- at every attempt, so tests change them while the server runs.
--
-- Passwords are kept salted and hashed in the same record form as internal_hashed, so data
-- folders made before this provider keep working.

local saslprep = require "util.encodings".stringprep.saslprep;
local nodeprep = require "util.encodings".stringprep.nodeprep;
local get_auth_db = require "util.sasl.scram".hashers["SHA-1"];
local generate_uuid = require "util.uuid".generate;
local to_hex = require "util.hex".encode;
local secure_equals = require "util.hashes".equals;
local json = require "util.json";

local host = module.host;
local accounts = module:open_store("accounts");
local data_dir = module:get_option_string("arx_data_dir");
local iteration_count = module:get_option_number("default_iteration_count", 10000);

local token_mechanism = "X-Orvo-OSA";
local password_prefix = "AIR_";

-- Lines "<user> <rest>" of a data file; a missing file has none.
local function each_entry(file_name)
	local lines = {};
	if data_dir then
		local file = io.open(data_dir .. "/" .. file_name, "r");
		if file then
			for line in file:lines() do
				local user, rest = line:match("^(%S+)%s+(.-)%s*$");
				if user then lines[#lines + 1] = { user, rest }; end
			end
			file:close();
		end
	end
	return ipairs(lines);
end

local function read_file(path)
	local file = io.open(path, "r");
	if not file then return nil; end
	local content = file:read("a");
	file:close();
	return content;
end

local provider = {};

function provider.test_password(username, password)
	local record = accounts:get(username);
	if not record or not record.salt or not record.iteration_count then return nil, "Account not found"; end
	password = saslprep(password);
	if not password then return nil, "Password fails SASLprep"; end
	local valid, stored_key, server_key = get_auth_db(password, record.salt, record.iteration_count);
	if valid and secure_equals(to_hex(stored_key), record.stored_key or "")
			and secure_equals(to_hex(server_key), record.server_key or "") then
		return true;
	end
	return nil, "Auth failed. Invalid username or password.";
end

function provider.set_password(username, password)
	password = saslprep(password);
	if not password then return nil, "Password fails SASLprep"; end
	local salt = generate_uuid();
	local valid, stored_key, server_key = get_auth_db(password, salt, iteration_count);
	if not valid then return nil, stored_key; end
	local record = accounts:get(username) or {};
	record.salt, record.iteration_count = salt, iteration_count;
	record.stored_key, record.server_key = to_hex(stored_key), to_hex(server_key);
	record.password = nil;
	return accounts:set(username, record);
end

function provider.user_exists(username)
	return accounts:get(username) ~= nil;
end

function provider.users()
	return accounts:users();
end

function provider.create_user(username, password)
	if password == nil then return accounts:set(username, {}); end
	local ok, err = accounts:set(username, {});
	if not ok then return ok, err; end
	return provider.set_password(username, password);
end

function provider.delete_user(username)
	return accounts:set(username, nil);
end

-- The standing an account has in the service; a failure condition and its text, or nil.
local standing_failures = {
	["disabled"] = { "account-disabled", "This account has been disabled." };
	["not-initialized"] = { "account-not-initialized", "This account has not been set up yet." };
};

local function standing_failure(username)
	local failure;
	for _, entry in each_entry("account-states.txt") do
		if entry[1] == username then failure = standing_failures[entry[2]]; end
	end
	return failure;
end

local function json_equal(a, b)
	if a == b then return true; end
	if type(a) ~= "table" or type(b) ~= "table" then return false; end
	if getmetatable(a) ~= getmetatable(b) then return false; end -- array against object
	for key, value in pairs(a) do
		if not json_equal(value, b[key]) then return false; end
	end
	for key in pairs(b) do
		if a[key] == nil then return false; end
	end
	return true;
end

local function gas_token_matches(username, password)
	if not data_dir or not username:match("^[%w_.-]+$") then return false; end
	local stored = read_file(data_dir .. "/gas-tokens/" .. username .. ".json");
	if not stored then return false; end
	local expected = json.decode(stored);
	local offered = json.decode(password);
	if expected == nil or offered == nil then return false; end
	return json_equal(expected, offered);
end

local function refused(text)
	return "failure", "not-authorized", text;
end

-- Both mechanisms end here once the credentials have named an account.
local function admit(self, username, how)
	local failure = standing_failure(username);
	if failure then
		module:log("info", "%s login of %s refused: %s", how, username, failure[1]);
		return "failure", failure[1], failure[2];
	end
	self.username = username;
	module:log("info", "%s login of %s accepted", how, username);
	return "success";
end

local function process_plain(self, message)
	if not message then return "failure", "malformed-request"; end
	local authzid, authcid, password = message:match("^([^%z]*)%z([^%z]+)%z([^%z]+)$");
	if not authcid then return "failure", "malformed-request", "Invalid PLAIN message."; end
	local username = nodeprep(authcid);
	if not username or username == "" then
		return refused("Unable to authorize you with the authentication credentials you've sent.");
	end
	if authzid ~= "" and authzid ~= username .. "@" .. host then
		return "failure", "invalid-authzid";
	end
	local accepted = false;
	if password:sub(1, #password_prefix) == password_prefix then
		accepted = provider.test_password(username, password:sub(#password_prefix + 1)) == true;
	end
	if not accepted and provider.user_exists(username) then
		accepted = gas_token_matches(username, password);
	end
	if not accepted then
		module:log("info", "PLAIN login of %s refused: wrong credentials", username);
		return refused("Unable to authorize you with the authentication credentials you've sent.");
	end
	return admit(self, username, "PLAIN");
end

local function token_owner(file_name, token)
	local owner;
	for _, entry in each_entry(file_name) do
		if secure_equals(entry[2], token) then owner = entry[1]; end
	end
	return owner;
end

local function process_token(self, message)
	if not message or message == "" then return refused("No access token."); end
	local username = token_owner("tokens.txt", message);
	if username and provider.user_exists(username) then
		return admit(self, username, token_mechanism);
	end
	if token_owner("expired-tokens.txt", message) then
		module:log("info", "%s login refused: expired token", token_mechanism);
		return "failure", "token-expired", "The access token has expired.";
	end
	module:log("info", "%s login refused: unknown token", token_mechanism);
	return refused("The access token is not valid.");
end

local processors = { ["PLAIN"] = process_plain, [token_mechanism] = process_token };

-- A handler of our own instead of util.sasl: its PLAIN prepares the password with SASLprep,
-- which refuses the line breaks of a gas token.
local handler = {};
handler.__index = handler;

local function new_handler()
	return setmetatable({}, handler);
end

function handler:clean_clone()
	return new_handler();
end

function handler:mechanisms()
	local offered = {};
	for name in pairs(processors) do offered[name] = true; end
	return offered;
end

function handler:select(mechanism)
	if not self.selected and processors[mechanism] then
		self.selected = mechanism;
		return true;
	end
end

function handler:process(message)
	return processors[self.selected](self, message);
end

function provider.get_sasl_handler()
	return new_handler();
end

module:provides("auth", provider);
