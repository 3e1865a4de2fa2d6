-- Sample script: fetches a URL with cv_http and tells what came back. Not started by default;
-- to run it, list it in config.lua, for example
--   scripts.fetch = { file = "fetch.lua", host = "localhost", port = 80, path = "/", interval = 60 }
-- or add it over REST. GET /scripts/fetch/last answers the last result; POST /scripts/fetch/post
-- with a form posts that form on to the same server and answers the server's reply.
--
-- Properties: host, port, path (what to fetch), interval (seconds between fetches).
-- Connection settings, also in p_data: ssl = true for HTTPS, deny_selfsigned, cert_file,
-- http_timeout (ms), userid and password for Basic authentication.

local origin = "fetch.lua"
local last = "nothing fetched yet\n"

local function fetch()
  -- The body, the status and a table of the response headers. A failure answers 503 and a text;
  -- a bad host or port raises an error, so the call is protected.
  local ok, body, status, headers = pcall(cv_http.get, p_data.host, p_data.port, p_data.path)
  if not ok then
    log.error(origin, "cannot fetch: %s", tostring(body))
    last = "error: " .. tostring(body) .. "\n"
    return
  end
  log.info(origin, "GET %s:%s%s -> %d, %d bytes, %s", tostring(p_data.host), tostring(p_data.port),
           tostring(p_data.path or "/"), status, #body, headers["Content-Type"] or "no content type")
  last = string.format("%d\n%s", status, body)
end

function onRequest(method, segments, headers, query, form)
  local plain = { ["Content-Type"] = "text/plain" }
  if segments[1] == "last" then
    return 200, plain, last
  elseif segments[1] == "post" and method == "POST" then
    -- A table is sent form-encoded; a string would be sent as a text/plain body.
    local body, status = cv_http.post(p_data.host, p_data.port, p_data.path, form)
    return 200, plain, string.format("%d\n%s", status, body)
  end
  return 404, plain, "Try /scripts/" .. p_data.name .. "/last\n"
end

cv_http.registerCallback("/", "onRequest")
-- The request waits for the network with the script's lock given up, so callbacks keep answering.
while p_data.run do
  fetch()
  cv_utils.psleep((tonumber(p_data.interval) or 60) * 1000)
end
