-- Sample script: watches the directory `watch_dir` and puts every new or changed file into a
-- zip archive of its own in `archive_dir` (named after the file and the time), once the
-- file has stopped changing for one check. Checks every `interval` seconds. Not started by
-- default; etc/config.lua shows the line that starts it.
--
-- The listing it saw last is kept in the property `seen`, so a restart archives only what
-- changed while the host was down (list `seen` with the script in the configuration to
-- persist it).
local watchDir = p_data.watch_dir or "data/incoming"
local archiveDir = p_data.archive_dir or "data/archive"
local interval = tonumber(p_data.interval) or 30
local archiver = log.new("archiver")

-- Relative directories are taken from the host's working directory.
local function absolute(path)
  if path:sub(1, 1) == "/" then return path end
  return cv_dir.pwd() .. path
end
watchDir = absolute(watchDir)
archiveDir = absolute(archiveDir)

-- What the last check saw: name -> info table ("size", "lastModified", ...).
local seen = type(p_data.seen) == "table" and p_data.seen or {}
-- Files seen new or changed, waiting one more check to be sure they are complete.
local pending = {}

local function archive(name)
  local stamp = os.date("%Y%m%d-%H%M%S")
  local target = archiveDir .. "/" .. name .. "-" .. stamp .. ".zip"
  -- The entry is named relative to the watched directory: just the file's name.
  local written = cv_dir.compressFile(name, watchDir, target)
  if written == "" then
    archiver.error("could not archive %s (see the log above)", name)
  else
    archiver.info("archived %s as %s (md5 %s)", name, written, cv_dir.calculateMD5(watchDir .. "/" .. name) or "?")
  end
end

-- directorySubdirsChanged creates missing directories as a side effect of listing them.
cv_dir.directorySubdirsChanged(archiveDir, {})
archiver.info("watching %s, archives go to %s", watchDir, archiveDir)
while p_data.run do
  local changed, changes, current = cv_dir.directoryFilesChanged(watchDir, seen)
  -- A file still pending that did not change again since the last check is complete.
  for name in pairs(pending) do
    if current[name] and not changes[name] then
      archive(name)
      pending[name] = nil
    elseif not current[name] then
      pending[name] = nil -- removed before it settled
    end
  end
  if changed then
    for name in pairs(changes) do pending[name] = true end
  end
  seen = current
  p_data.seen = seen
  cv_utils.psleep(interval * 1000)
end
archiver.info("stopped")
