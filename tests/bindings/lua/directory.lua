-- cv_dir as a script sees it, in the empty directory QRL_DIR_TEST_ROOT:
-- listings, change detection across calls, file information and MD5, an
-- archive of a tree extracted elsewhere, and the errors that wrong
-- arguments raise. Returns "ok" or what went wrong first.

local root = assert(os.getenv("QRL_DIR_TEST_ROOT"), "QRL_DIR_TEST_ROOT is not set")

local function check(condition, what)
  if not condition then error(what, 2) end
end

local function write(path, text)
  local file = assert(io.open(path, "wb"))
  file:write(text)
  file:close()
end

local function read(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local text = file:read("*a")
  file:close()
  return text
end

local function count(map)
  local n = 0
  for _ in pairs(map) do n = n + 1 end
  return n
end

local function md5sum(path)
  local pipe = assert(io.popen("md5sum '" .. path .. "'"))
  local line = pipe:read("*l")
  pipe:close()
  return line:match("^(%x+)")
end

local function raises(expected, f, ...)
  local ok, message = pcall(f, ...)
  check(not ok and tostring(message):find(expected, 1, true),
        "expected the error '" .. expected .. "', got " .. tostring(message))
end

local function changeDetection()
  local watched = root .. "/watched"
  -- A directory that does not exist is created and lists empty.
  local changed, new, current = cv_dir.directoryFilesChanged(watched, {})
  check(changed == false and count(new) == 0 and count(current) == 0, "a new directory lists empty")
  check(next(cv_dir.listFiles(watched)) == nil, "the directory was created")

  write(watched .. "/a.txt", "alpha")
  write(watched .. "/b.txt", "beta")
  changed, new, current = cv_dir.directoryFilesChanged(watched, {})
  check(changed and count(new) == 2 and count(current) == 2, "two new files")
  local a = current["a.txt"]
  check(a.size == "5" and a.isFile == true and a.isDir == false and a.readOnly == false, "info table of a.txt")
  check(type(a.lastModified) == "string" and #a.lastModified >= 14, "lastModified as milliseconds since year 1")

  changed, new = cv_dir.directoryFilesChanged(watched, current)
  check(changed == false and count(new) == 0, "nothing changed")

  write(watched .. "/a.txt", "alpha, longer")
  changed, new, current = cv_dir.directoryFilesChanged(watched, current)
  check(changed and count(new) == 1 and new["a.txt"].size == "13", "one changed file")

  os.remove(watched .. "/b.txt")
  check(cv_dir.directoryFilesChanged(watched, current) == false, "a removal without check-removed")
  check(cv_dir.directoryFilesChanged(watched, current, true) == true, "a removal with check-removed")

  -- Subdirectories: listed without "." and "..", detected as new.
  cv_dir.directoryFilesChanged(watched .. "/sub", {})
  local subdirs = cv_dir.listSubdirs(watched)
  check(count(subdirs) == 1 and subdirs.sub.isDir == true, "listSubdirs gives sub only")
  changed, new = cv_dir.directorySubdirsChanged(watched, {})
  check(changed and new.sub ~= nil and count(new) == 1, "a new subdirectory")
  local files = cv_dir.listFiles(watched)
  check(count(files) == 1 and files["a.txt"] ~= nil, "listFiles gives files only")
end

local function fileChanges()
  local path = root .. "/single.txt"
  local info, state = cv_dir.fileChanged(path, nil)
  check(info == nil and state == 0, "a missing file without info: nil, 0")
  write(path, "one")
  info, state = cv_dir.fileChanged(path, nil)
  check(info.size == "3" and state == 1, "a new file: its info, 1")
  local same, unchanged = cv_dir.fileChanged(path, info)
  check(rawequal(same, info) and unchanged == 0, "unchanged: the same table, 0")
  same, unchanged = cv_dir.fileChanged(path, { size = 3, lastModified = tonumber(info.lastModified) })
  check(unchanged == 0, "sizes and times as numbers")
  write(path, "three")
  local fresh, changed = cv_dir.fileChanged(path, info)
  check(fresh.size == "5" and changed == 1, "changed: the fresh info, 1")
  os.remove(path)
  local gone, removed = cv_dir.fileChanged(path, info)
  check(gone == nil and removed == -1, "removed: nil, -1")
end

local function digests()
  local empty = root .. "/empty.txt"
  write(empty, "")
  check(cv_dir.calculateMD5(empty) == "d41d8cd98f00b204e9800998ecf8427e", "MD5 of no bytes")
  local data = root .. "/data.bin"
  local parts = {}
  for i = 0, 70000 do parts[#parts + 1] = string.char(i % 256) end
  write(data, table.concat(parts))
  check(cv_dir.calculateMD5(data) == md5sum(data), "MD5 as md5sum computes it")
  local info = cv_dir.getFileInfo(data, true)
  check(info.md5 == md5sum(data) and info.size == "70001", "getFileInfo with MD5")
  check(cv_dir.getFileInfo(data).md5 == nil, "getFileInfo without MD5")
  check(cv_dir.getFileInfo(root .. "/missing") == nil, "getFileInfo of a missing file")
  check(cv_dir.calculateMD5(root .. "/missing") == nil, "calculateMD5 of a missing file")
end

local function archives()
  local tree = root .. "/tree"
  cv_dir.directoryFilesChanged(tree .. "/nested/deeper", {})
  write(tree .. "/x.txt", string.rep("compressible text ", 1000))
  write(tree .. "/nested/y.bin", "why")
  write(tree .. "/nested/deeper/z.txt", "zed")

  -- The whole tree, named from the default root "/".
  local archive = cv_dir.compressDir(tree)
  check(archive == tree .. ".zip", "compressDir names the archive after the directory: " .. archive)
  check(cv_dir.decompress(archive, root .. "/out") == true, "decompress gives true")
  local copy = root .. "/out" .. tree
  for _, name in ipairs({ "/x.txt", "/nested/y.bin", "/nested/deeper/z.txt" }) do
    check(read(copy .. name) == read(tree .. name), "extracted " .. name)
  end

  -- Chosen files below a root, into a named archive.
  local two = cv_dir.compressFiles({ "tree/x.txt", "tree/nested/y.bin" }, root, root .. "/two.zip")
  check(two == root .. "/two.zip", "compressFiles gives the archive's path")
  check(cv_dir.decompress(two, root .. "/two") == true, "decompress of two.zip")
  check(read(root .. "/two/tree/nested/y.bin") == "why" and read(root .. "/two/tree/nested/deeper/z.txt") == nil,
        "only the files named")

  check(cv_dir.compressFile("tree/x.txt", root) == tree .. "/x.txt.zip", "compressFile names it after the file")
  check(cv_dir.compressFile("tree/missing.txt", root, root .. "/none.zip") == root .. "/none.zip",
        "a missing file is skipped")
  check(cv_dir.compressDir(root .. "/no-such-dir") == "", "compressDir of a missing directory gives ''")
  check(cv_dir.decompress(root .. "/no-such.zip", root .. "/none") == nil, "decompress of a missing archive")
end

local function wrongArguments()
  local file = root .. "/args.txt"
  write(file, "x")
  raises("This functon requires at least 1 parameters", cv_dir.listFiles)
  raises("This functon only can handle 1 parameters", cv_dir.listFiles, root, root)
  raises("Invalid Directory", cv_dir.listFiles, "")
  raises("Invalid directory", cv_dir.listSubdirs, root .. "/no-such-dir")
  raises("Invalid File", cv_dir.getFileInfo, "")
  raises("Invalid File", cv_dir.calculateMD5, "")
  raises("Invalid filename", cv_dir.fileChanged, 5, nil)
  raises("Invalid file", cv_dir.fileChanged, "", nil)
  raises("Invalid file info", cv_dir.fileChanged, file, 5)
  raises("Invalid file info", cv_dir.fileChanged, file, { lastModified = "1" })
  raises("Invalid last modified time", cv_dir.fileChanged, file, { size = "1" })
  raises("Invalid directory name", cv_dir.directoryFilesChanged, 5, {})
  raises("Invalid Directory", cv_dir.directoryFilesChanged, root, 5)
  raises("Invalid dir table entry", cv_dir.directoryFilesChanged, root, { {} })
  raises("Invalid dir table entry", cv_dir.directorySubdirsChanged, root, { a = "b" })
  raises("Invalid file info entry", cv_dir.directoryFilesChanged, root, { a = { size = {} } })
  raises("Error getting item info", cv_dir.directoryFilesChanged, root, { ["args.txt"] = { isFile = true } })
  raises("Invalid file table", cv_dir.compressFiles, "x")
  raises("Invalid file table entry", cv_dir.compressFiles, { true })
  raises("Invalid file table", cv_dir.compressDir, 5)
  raises("Invalid file table", cv_dir.compressFile, {})
  raises("This functon only can handle 3 parameters", cv_dir.compressFile, "a", "/", "b", "c")
  raises("Invalid directory name", cv_dir.decompress, "a.zip", 5)
  raises("Invalid file name", cv_dir.decompress, 5, "out")
  raises("This functon requires at least 2 parameters", cv_dir.decompress, "a.zip")
end

local function paths()
  check(cv_dir.pwd():sub(-1) == "/", "pwd ends in a separator")
  check(cv_dir.fixPath("a\\b", true) == "a/b/", "fixPath of a directory")
  check(cv_dir.unixPath("c:\\x\\y") == "c:/x/y", "unixPath of a file")
  local none, text = cv_dir.fixPath({})
  check(none == nil and text == "Invalid parameter", "fixPath of a table")
end

local ok, failure = pcall(function()
  check(cv_dir == ps_dir, "cv_dir and ps_dir are one table")
  changeDetection()
  fileChanges()
  digests()
  archives()
  wrongArguments()
  paths()
end)
return ok and "ok" or tostring(failure)
