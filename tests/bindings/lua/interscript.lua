-- cv_script as scripts use it. The property "scenario" picks one of the
-- scenarios below; each starts the scripts it needs (their names begin with
-- the scenario's name, so scenarios can run side by side in one host),
-- removes them again and returns "ok" or what went wrong.

local me = p_data.name

local function check(condition, ...)
  if not condition then error(string.format(...), 2) end
end

local function equal(actual, expected, what)
  check(actual == expected, "%s: %s, expected %s", what, tostring(actual), tostring(expected))
end

-- The error message a call raises (nil when it does not raise).
local function raised(f, ...)
  local ok, message = pcall(f, ...)
  if ok then return nil end
  return message
end

local function waitFor(condition, what)
  for _ = 1, 2000 do
    if condition() then return end
    cv_utils.psleep(10)
  end
  error("timed out waiting for " .. what, 2)
end

local function waitForCallback(name, path, code)
  waitFor(function() return (cv_script.executeCallback(name, "GET", path)) == code end, name .. "/" .. path)
end

-- The source of a persisted script that serves until it is stopped, with
-- `body` run first (its callbacks and their registration).
local function serving(body)
  return body .. "\nlocal beats = 0\nwhile p_data.run do beats = beats + 1; cv_utils.psleep(5) end\n"
end

local scenarios = {}

-- Adding, querying, changing and removing scripts; every error text.
function scenarios.manage()
  local peer = "manage_peer"
  equal(cv_script.addScript(peer, peer .. ".lua", serving(""), nil, { colour = "red", [5] = 6, skipped = {} }), 0,
    "add")
  equal(cv_script.addScript(peer, peer .. ".lua", serving("")), 0, "adding an existing name")
  equal(cv_script.getScriptList()[peer], "Running", "listed status")
  equal(cv_script.getStatus(peer), "Running", "status")
  equal(cv_script.getFilename(peer), peer .. ".lua", "file name")

  local properties = cv_script.getProperties(peer)
  equal(properties.colour, "red", "property given to addScript")
  equal(properties["5"], "6", "numeric pair")
  equal(properties.max_run_time, "20", "a file's max_run_time")
  equal(properties.skipped, nil, "a table given to addScript")
  equal(cv_script.getProperty(peer, "colour"), "red", "getProperty")

  equal(cv_script.setProperties(peer, { size = 3, shape = { 1, 2 }, flag = true }), 0, "setProperties")
  equal(cv_script.getProperty(peer, "size"), "3", "number set")
  check(cv_script.getProperty(peer, "shape"):match("^{"), "table set as its text form")
  check(raised(cv_script.getProperty, peer, "flag"), "a boolean is skipped")
  local cycle = {}
  cycle.again = cycle
  equal(cv_script.setProperties(peer, { odd = cycle }), -1, "a table without a text form")
  check(raised(cv_script.getProperty, peer, "odd"), "nothing set from a refused table")

  -- An empty run time leaves the property out.
  local other = "manage_other"
  equal(cv_script.addScript(other, other .. ".lua", serving(""), ""), 0, "add without run time")
  equal(cv_script.getProperties(other).max_run_time, nil, "empty run time")
  equal(cv_script.updateScript(other, other .. ".lua", serving("updated = true"), 7), 0, "update")
  equal(cv_script.getProperties(other).max_run_time, "7", "updated run time")
  equal(cv_script.removeScript(other), 0, "remove")

  -- The file stays with removeScript(name, false) and goes without it.
  equal(cv_script.removeScript(peer, false), 0, "remove keeping the file")
  equal(cv_script.addScript(peer, peer .. ".lua"), 0, "add again from the kept file")
  equal(cv_script.removeScript(peer), 0, "remove with the file")
  equal(raised(cv_script.addScript, peer, peer .. ".lua"), "Error creating new script", "the file is gone")

  local missing = "manage_missing"
  local errors = {
    { "Error creating new script", cv_script.addScript, "a/b", "", "return 1" },
    { "Error creating new script", cv_script.addScript, "..", "", "return 1" },
    { "Error creating new script", cv_script.addScript, "tab\tname", "", "return 1" },
    { "Error creating new script", cv_script.addScript, missing, "../escape.lua", "return 1" },
    { "Error creating new script", cv_script.addScript, missing, "/tmp/abs.lua", "return 1" },
    { "Error creating new script", cv_script.updateScript, missing, "sub/../../up.lua", "return 1" },
    { "Error creating new script", cv_script.addScript, missing, "", "this is not Lua", 5 },
    { "Could not get script name", cv_script.addScript, "", "x.lua" },
    { "At least file or content must be provided", cv_script.addScript, missing, "" },
    { "Properties must be a table", cv_script.addScript, missing, "", "return 1", 5, "colour=red" },
    { "This functon requires at least 2 parameters", cv_script.addScript, missing },
    { "This functon only can handle 5 parameters", cv_script.updateScript, missing, "", "", "", {}, 6 },
    { "Error removing script", cv_script.removeScript, missing },
    { "Error getting script status", cv_script.getStatus, missing },
    { "Error getting script status", cv_script.getResult, missing },
    { "Error getting script filename", cv_script.getFilename, missing },
    { "Not Found", cv_script.getProperty, missing, "colour" },
    { "Error setting script properties", cv_script.setProperties, missing, { a = 1 } },
    { "Properties must be a table", cv_script.setProperties, missing, "a" },
    { "Could not get method from stack", cv_script.executeCallback, missing, "" },
    { "Path must be a string", cv_script.executeCallback, missing, "GET", 5 },
  }
  for i, case in ipairs(errors) do
    equal(raised(unpack(case, 2)), case[1], "error case " .. i)
  end
  check(raised(cv_script.getProperties, missing), "getProperties of a missing script")
  equal(cv_script.getScriptList()[missing], nil, "refused scripts are not listed")
end

-- Content scripts: below the auto-delete threshold addScript waits for the
-- end, above it returns at once.
function scenarios.content()
  local quick = string.format("cv_script.setProperties(%q, { quick = 'ran' })", me)
  equal(cv_script.addScript("content_quick", "", quick, 5), 0, "add below the threshold")
  equal(p_data.quick, "ran", "the content ran before addScript returned")
  check(raised(cv_script.getStatus, "content_quick"), "a finished quick script is gone")

  equal(cv_script.addScript("content_slow", "", "cv_utils.psleep(300) return 'slept'", 60), 0, "add above it")
  check(cv_script.getStatus("content_slow") ~= "Finished", "addScript returned before the script ended")
  waitFor(function() return cv_script.getStatus("content_slow") == "Finished" end, "the slow script")
  equal(cv_script.getResult("content_slow"), "slept", "result")
  check(cv_script.cleanupFinishedScripts():match("^Removed [1-9]%d* scripts%.$"), "cleanup message")
  check(raised(cv_script.getStatus, "content_slow"), "cleaned up")
end

-- executeCallback: arguments, path segments, the three results, a script
-- calling its own callback, and a chain of three scripts.
function scenarios.callbacks()
  local peer = "callbacks_peer"
  cv_script.addScript(peer, peer .. ".lua", serving([[
function echo(method, segments, headers, query, post)
  return 200, { ["X-Echo"] = "yes" }, method .. "|" .. table.concat(segments, "/") .. "|" ..
    tostring(query.q) .. "|" .. tostring(post.p) .. "|" .. tostring(headers["X-In"])
end
function teapot() return 418, { ["X-Tea"] = "hot" }, "short and stout" end
cv_http.registerCallback("/", "echo")
cv_http.registerCallback("/tea", "teapot")
]]))
  waitForCallback(peer, "tea", 418)

  local code, body, headers = cv_script.executeCallback(peer, "GET", "status", { ["X-In"] = 1 }, { q = "2" }, { p = 3 })
  equal(code, 200, "code")
  equal(body, "GET|status|2|3|1", "body")
  equal(headers["X-Echo"], "yes", "response header")
  equal(headers["X-In"], "1", "request header kept")

  local paths = {
    { nil, "" }, { "/", "" }, { "a/b", "a/b" }, { "/a/b/", "a/b" }, { "a//b", "a//b" },
    { "./../x", "./../x" }, { "tea/..", "" },
  }
  for _, case in ipairs(paths) do
    local path, segments = case[1], case[2]
    code, body = cv_script.executeCallback(peer, "POST", path)
    if path == "tea/.." then
      equal(code, 418, "'..' is a segment like any other")
    else
      equal(body, "POST|" .. segments .. "|nil|nil|nil", "segments of " .. tostring(path))
    end
  end
  code, body, headers = cv_script.executeCallback(peer, "GET", "tea", "not a table")
  equal(code, 418, "callback's code")
  equal(body, "short and stout", "callback's body")
  equal(headers["X-Tea"], "hot", "headers with another code")

  code, body = cv_script.executeCallback("callbacks_missing", "GET")
  equal(code, 404, "missing script")
  equal(body, "Script not found", "missing script's body")
  code, body = cv_script.executeCallback(me, "GET", "nothing")
  equal(code, 404, "missing callback")
  equal(body, "/scripts/" .. me .. "/nothing/ not found", "missing callback's body")

  -- Its own callback, from its own thread, reading its own properties on the way.
  p_data.mark = "mine"
  function own(method, segments)
    return 200, {}, "own:" .. segments[1] .. ":" .. cv_script.getProperty(me, "mark")
  end
  cv_http.registerCallback("/own", "own")
  equal(select(2, cv_script.executeCallback(me, "GET", "own")), "own:own:mine", "own callback")

  -- A callback that calls itself without end is refused at some depth.
  depth = 0
  function deeper()
    depth = depth + 1
    return 200, {}, select(2, cv_script.executeCallback(me, "GET", "deeper"))
  end
  cv_http.registerCallback("/deeper", "deeper")
  code, body = cv_script.executeCallback(me, "GET", "deeper")
  equal(code, 200, "code of the outermost call")
  equal(body, "Loop Detected - callbacks nested more than 32 deep", "refused depth")
  equal(depth, 32, "callbacks run")

  -- A asks B, B asks C: codes, bodies and headers travel back.
  cv_script.addScript("callbacks_c", "callbacks_c.lua", serving([[
function answer(method, segments)
  if segments[1] == "tea" then return 418 end
  return 200, { ["X-C"] = "c" }, "C"
end
cv_http.registerCallback("/", "answer")
]]))
  cv_script.addScript("callbacks_b", "callbacks_b.lua", serving(string.format([[
function relay(method, segments)
  local code, body, headers = cv_script.executeCallback("callbacks_c", method, segments[1])
  local caller = cv_script.getProperty(%q, "mark")
  return code, { ["X-Via-B"] = headers["X-C"] or "none" }, "B(" .. body .. ")" .. caller
end
cv_http.registerCallback("/", "relay")
]], me)))
  waitForCallback("callbacks_c", "tea", 418)
  waitForCallback("callbacks_b", "tea", 418)
  code, body, headers = cv_script.executeCallback("callbacks_b", "GET", "ok")
  equal(code, 200, "chain code")
  equal(body, "B(C)mine", "chain body")
  equal(headers["X-Via-B"], "c", "chain header")

  for _, name in ipairs({ peer, "callbacks_b", "callbacks_c" }) do cv_script.removeScript(name) end
end

-- Two scripts call each other's callbacks as fast as they can for two
-- seconds; each callback calls back into its caller, which waits inside
-- executeCallback meanwhile, and now and then a script calls its own.
function scenarios.crossfire()
  local pair = { "crossfire_a", "crossfire_b" }
  local source = serving([[
function echo() return 200, {}, tostring(p_data.calls) end
function ping(method, segments)
  local code, body = cv_script.executeCallback(p_data.other, "GET", "echo")
  return code, {}, "pong " .. body
end
p_data.calls = 0
cv_http.registerCallback("/echo", "echo")
cv_http.registerCallback("/ping", "ping")
while p_data.run and (cv_script.executeCallback(p_data.other, "GET", "ping")) ~= 200 do cv_utils.psleep(5) end
local calls, failures, first, stop = 0, 0, "", os.time() + 2
local function call(name)
  local code, body = cv_script.executeCallback(name, "GET", "ping")
  if code ~= 200 or not body:match("^pong %d+$") then
    failures = failures + 1
    if failures == 1 then first = " (first: " .. code .. " " .. body .. ")" end
  end
end
while p_data.run and os.time() < stop do
  calls = calls + 1
  p_data.calls = calls
  call(p_data.other)
  if calls % 16 == 0 then call(p_data.name) end
end
p_data.failures = failures .. first
p_data.done = "yes"
]])
  for i, name in ipairs(pair) do
    cv_script.addScript(name, name .. ".lua", source, nil, { other = pair[3 - i], done = "no" })
  end
  for _, name in ipairs(pair) do
    waitFor(function() return cv_script.getProperty(name, "done") == "yes" end, name)
    equal(cv_script.getProperty(name, "failures"), "0", name .. " failures")
    check(tonumber(cv_script.getProperty(name, "calls")) > 0, "%s made no calls", name)
  end
  for _, name in ipairs(pair) do cv_script.removeScript(name) end
end

-- A script removing itself; a script removed while a callback of it runs.
function scenarios.removal()
  cv_script.addScript("removal_self", "removal_self.lua",
    "cv_utils.psleep(20) cv_script.removeScript(p_data.name) while true do end")
  waitFor(function() return cv_script.getScriptList().removal_self == nil end, "the self-removal")
  local directory = debug.getinfo(1, "S").source:match("^@(.*)/")
  waitFor(function() return io.open(directory .. "/removal_self.lua") == nil end, "the self-removed script's file")

  local busy = "removal_busy"
  for _, work in ipairs({ "cv_utils.psleep(60000)", "while true do end" }) do
    cv_script.addScript(busy, busy .. ".lua", serving(string.format([[
function slow() %s return 200, {}, "late" end
function ready() return 200, {}, "ready" end
cv_http.registerCallback("/slow", "slow")
cv_http.registerCallback("/ready", "ready")
]], work)))
    waitForCallback(busy, "ready", 200)
    local remover = "removal_remover"
    cv_script.addScript(remover, remover .. ".lua",
      string.format("cv_utils.psleep(200) return cv_script.removeScript(%q)", busy))
    local code = cv_script.executeCallback(busy, "GET", "slow")
    check(code == 200 or code == 503, "the caller of a removed script got %s", tostring(code))
    waitFor(function() return cv_script.getStatus(remover) == "Finished" end, "the remover")
    equal(cv_script.getResult(remover), "0", "the removal")
    check(raised(cv_script.getStatus, busy), "%s is gone", busy)
    cv_script.removeScript(remover)
  end
end

local scenario = scenarios[p_data.scenario]
if scenario == nil then return "no scenario " .. tostring(p_data.scenario) end
local ok, message = pcall(scenario)
return ok and "ok" or message
