-- Sample script: logs a heartbeat every `interval` seconds and counts the beats in its
-- property `beats`. Properties listed in the configuration are persisted, so the count
-- goes on after a restart.
local interval = tonumber(p_data.interval) or 10
local beats = tonumber(p_data.beats) or 0
local heartbeat = log.new("heartbeat")

heartbeat.info("started, %d beats so far", beats)
while p_data.run do
  cv_utils.psleep(interval * 1000)
  if not p_data.run then break end -- woken early to stop: that was no beat
  beats = beats + 1
  p_data.beats = beats
  heartbeat.info("beat %d", beats)
end
heartbeat.info("stopped after %d beats", beats)
