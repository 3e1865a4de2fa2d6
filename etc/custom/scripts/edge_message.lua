-- Sample script: reads this agent's identity on the edge server and sends a message through it,
-- once or every `interval` seconds. Not started by default; to run it, list it in config.lua,
-- for example
--   scripts.edge_message = { file = "edge_message.lua", to = "operator@example.com",
--                            text = "Quorlane is up", interval = 0, sent = 0 }
-- The edge server is the one config.lua names (rap_host, rap_port, rap_ssl, rap_timeout, and
-- rap_server_authenticate with rap_userid and rap_password): every script finds these settings
-- in its p_data, so nothing needs copying here.
--
-- Properties: to (the recipient; by default "operator" at the agent's own domain), text (the
-- message), interval (seconds between messages; 0 sends one), sent (messages sent so far).
local origin = "edge_message.lua"

-- getId answers the name and the domain of the agent's "name@domain", or nil and the status of a
-- failed request. Without an edge server in the configuration it raises an error, hence pcall.
local ok, name, domain = pcall(cv_rap.getId)
if not ok then
  log.error(origin, "no edge server configured: %s", tostring(name))
  return
end
if not name then
  log.error(origin, "cannot read the agent's identity, status %s", tostring(domain))
  return
end
log.info(origin, "this agent is %s at %s", name, domain)

local sent = tonumber(p_data.sent) or 0

local function send()
  local to = p_data.to or ("operator@" .. domain)
  local text = p_data.text or ("Hello from " .. name)
  -- to, body, from, subject; 0 when the edge server took the message, else its status and text.
  local status, reply = cv_rap.sendMessage(to, text, name .. "@" .. domain, "Quorlane")
  if status == 0 then
    sent = sent + 1
    p_data.sent = sent
    log.info(origin, "message %d sent to %s", sent, to)
  else
    log.warn(origin, "message to %s not sent: %s %s", to, tostring(status), tostring(reply))
  end
end

local interval = tonumber(p_data.interval) or 0
send()
while interval > 0 and p_data.run do
  cv_utils.psleep(interval * 1000)
  if p_data.run then send() end
end
