/*
 * Implements the Lua directory module: listings, file information, MD5 digests, change detection
 * against earlier listings, zip archives and path forms. Most functions check their arguments on
 * the stack and hand the file-system work to Directory, Zip or fileMd5 inside an UnlockedScope.
 * They push results only after that scope ends, so Lua values are read before the lock is released
 * and written after it is retaken. Info tables hold size, lastModified, readOnly, isFile, isDir
 * and sometimes md5. Dir tables map entry names to info tables, and the change functions take
 * these tables back as snapshots. Helpers that can fail return an error text, which the entry
 * point raises with luaL_error.
 */
#include "bindings/DirectoryModule.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/Directory.h"
#include "files/FileDigest.h"
#include "files/Zip.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"

namespace qrl {
namespace {

// Entries of a directory in listing order, each with its information.
using EntryList = std::vector<std::pair<std::string, FileInfo>>;

// Chooses between Directory::listFiles and Directory::listSubdirs for both the listing and the
// change functions.
enum class EntryKind { Files, Subdirectories };

// Separates failure to list the directory from failure on one entry, because each maps to its own
// log line and error text.
enum class ListStatus { Ok, ListFailed, InfoFailed };

// ---- results --------------------------------------------------------------

void pushInt64Text(lua_State* L, std::int64_t value) {
  // Sizes and times go out as decimal text. int64Value reads either text or a number back, so
  // tables returned earlier can be handed to fileChanged and the directory-change functions.
  lua::pushText(L, std::to_string(value));
}

void pushInfoTable(lua_State* L, const FileInfo& info, const std::string* md5 = nullptr) {
  // The record size hint is 6 only when an md5 field will be added.
  lua_createtable(L, 0, md5 != nullptr ? 6 : 5);
  pushInt64Text(L, info.size);
  lua_setfield(L, -2, "size");
  pushInt64Text(L, info.lastModified);
  lua_setfield(L, -2, "lastModified");
  lua_pushboolean(L, info.readOnly);
  lua_setfield(L, -2, "readOnly");
  lua_pushboolean(L, info.isFile);
  lua_setfield(L, -2, "isFile");
  lua_pushboolean(L, info.isDir);
  lua_setfield(L, -2, "isDir");
  // Callers pass null when there is no hash, so a skipped or failed digest leaves the field out
  // instead of storing an empty text.
  if (md5 != nullptr) {
    lua::pushText(L, *md5);
    lua_setfield(L, -2, "md5");
  }
}

void pushDirTable(lua_State* L, const EntryList& entries) {
  // Keys are entry names and values are info tables; lua_rawset at -3 stores the name/info pair
  // pushed just before it, bypassing metamethods.
  lua_createtable(L, 0, static_cast<int>(entries.size()));
  for (const auto& [name, info] : entries) {
    lua::pushText(L, name);
    pushInfoTable(L, info);
    lua_rawset(L, -3);
  }
}

// ---- file-system work, done without the interpreter lock -------------------

// Lists the files or subdirectories of `directory` with their information.
// An entry removed between the listing and its examination is left out.
ListStatus readEntries(const Directory& directory, EntryKind kind, EntryList& entries) {
  std::vector<std::string> names;
  const int listed = kind == EntryKind::Files ? directory.listFiles(names) : directory.listSubdirs(names);
  // The listing calls answer 0 on success; any other value fails before any entry is examined.
  if (listed != 0) return ListStatus::ListFailed;
  entries.reserve(names.size());
  for (std::string& name : names) {
    FileInfo info;
    if (directory.getFileInfo(name, info) != 0) {
      // Relies on getFileInfo leaving errno set. Any error other than a vanished entry aborts the
      // whole listing, discarding entries already read.
      if (errno == ENOENT) continue;
      return ListStatus::InfoFailed;
    }
    entries.emplace_back(std::move(name), info);
  }
  return ListStatus::Ok;
}

ListStatus readEntriesUnlocked(lua_State* L, std::string_view path, EntryKind kind, EntryList& entries) {
  // The scope spans both the listing and the info reads; entries is a C++ vector, so nothing
  // touches the Lua stack until the lock is back.
  UnlockedScope unlocked(L);
  return readEntries(Directory(path), kind, entries);
}

// A file named by a script: its directory and its name, a relative path
// taken from the working directory.
struct FileName {
  std::string directory;
  std::string name;
};

FileName splitFileName(std::string_view path) {
  // Resolving to an absolute path first gives even a bare name a parent directory to open.
  const std::string absolute = absolutePath(path);
  return {parentPath(absolute), fileNamePart(absolute)};
}

bool readFileInfoUnlocked(lua_State* L, std::string_view path, FileInfo& info) {
  UnlockedScope unlocked(L);
  const FileName file = splitFileName(path);
  return Directory(file.directory).getFileInfo(file.name, info) == 0;
}

// The MD5 of a file as 32 hex digits; "" (logged) when it cannot be read.
std::string md5Unlocked(lua_State* L, const std::string& path, const char* origin) {
  std::string hex;
  DigestStatus status;
  int failure;
  {
    UnlockedScope unlocked(L);
    status = fileMd5(path, hex);
    // errno is saved right after the digest, still inside the scope, so the unlock and the logging
    // cannot overwrite the cause reported.
    failure = errno;
  }
  if (status == DigestStatus::OpenFailed) logMsg(kError, origin, "Error opening file %s", path.c_str());
  if (status == DigestStatus::ReadFailed) {
    logMsg(kError, origin, "Error calculating MD5 of %s, Error = %s", path.c_str(), std::strerror(failure));
  }
  // Any status other than Ok, including ones not logged above, yields the empty text.
  return status == DigestStatus::Ok ? hex : std::string();
}

// ---- listFiles, listSubdirs, getFileInfo, calculateMD5 ----------------------

// Pushes the dir table of `path`, or gives the text of the error to raise.
const char* pushListing(lua_State* L, std::string_view path, EntryKind kind, const char* origin) {
  EntryList entries;
  switch (readEntriesUnlocked(L, path, kind, entries)) {
    case ListStatus::ListFailed: logMsg(kError, origin, "Error getting subdir info"); return "Invalid directory";
    case ListStatus::InfoFailed:
      logMsg(kError, "luaDirectoryBindings::createDirTable", "Error getting FileInfo");
      return "Error getting FileInfo";
    case ListStatus::Ok: break;
  }
  pushDirTable(L, entries);
  return nullptr;
}

int listing(lua_State* L, EntryKind kind, const char* origin) {
  lua::validateParameterCount(L, 1, 1);
  const std::string_view path = lua::argumentText(L, 1);
  // An empty path is rejected before the directory test, and a path that is not a directory raises
  // a Lua error rather than answering nil.
  if (path.empty()) {
    logMsg(kWarn, origin, "Invalid directory");
    return luaL_error(L, "Invalid Directory");
  }
  if (!isDirectory(path)) {
    logMsg(kWarn, origin, "Invalid directory");
    return luaL_error(L, "Invalid directory");
  }
  // Helper texts go through "%s" so they are never read as a format string.
  if (const char* error = pushListing(L, path, kind, origin)) return luaL_error(L, "%s", error);
  return 1;
}

int l_listFiles(lua_State* L) {
  return listing(L, EntryKind::Files, "luaDirectoryBindings::l_listFiles");
}

int l_listSubdirs(lua_State* L) {
  return listing(L, EntryKind::Subdirectories, "luaDirectoryBindings::l_listSubdirs");
}

// Takes no arguments and does not check their count; the working directory comes back as text.
int l_pwd(lua_State* L) {
  {
    const std::string directory = currentDirectory();
    lua::pushText(L, directory);
  }
  return 1;
}

// Pushes the info table of `path` (with its MD5 when asked), or nil.
void pushFileInfo(lua_State* L, std::string_view path, bool withMd5, const char* origin) {
  FileInfo info;
  // A path that cannot be examined answers nil, not an error.
  if (!readFileInfoUnlocked(L, path, info)) {
    logMsg(kError, origin, "Error getting file info");
    lua_pushnil(L);
    return;
  }
  // Hashing runs only when asked and only for files, on the absolute path; directories get an info
  // table with no md5 field.
  const std::string md5 = withMd5 && info.isFile ? md5Unlocked(L, absolutePath(path), origin) : std::string();
  pushInfoTable(L, info, md5.empty() ? nullptr : &md5);
}

int l_getFileInfo(lua_State* L) {
  constexpr const char* kOrigin = "luaDirectoryBindings::l_getFileInfo";
  lua::validateParameterCount(L, 1, 2);
  const std::string_view path = lua::argumentText(L, 1);
  if (path.empty()) {
    logMsg(kWarn, kOrigin, "Invalid file");
    return luaL_error(L, "Invalid File");
  }
  // An absent second argument is nil and therefore false.
  pushFileInfo(L, path, lua_toboolean(L, 2) != 0, kOrigin);
  return 1;
}

void pushMd5(lua_State* L, std::string_view path) {
  const std::string md5 = md5Unlocked(L, fixPath(path, false), "luaDirectoryBindings::l_calculateMD5");
  // A hash that could not be made answers nil instead of raising.
  if (md5.empty()) {
    lua_pushnil(L);
  } else {
    lua::pushText(L, md5);
  }
}

int l_calculateMD5(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  const std::string_view path = lua::argumentText(L, 1);
  if (path.empty()) {
    logMsg(kWarn, "luaDirectoryBindings::l_calculateMD5", "Invalid file");
    return luaL_error(L, "Invalid File");
  }
  pushMd5(L, path);
  return 1;
}

// ---- fileChanged ------------------------------------------------------------

// The 64-bit integer of a size or time kept in an info table as a decimal
// text or a number.
std::int64_t int64Value(lua_State* L, int index) {
  // Numbers are truncated toward zero. Text is parsed in base 10 by strtoll, which stops at the
  // first non-digit, so "1200" gives 1200 and "12ab" gives 12. Text without leading digits, and
  // values of any other type, give 0.
  if (lua_type(L, index) == LUA_TNUMBER) return static_cast<std::int64_t>(lua_tonumber(L, index));
  if (lua_type(L, index) != LUA_TSTRING) return 0;
  return std::strtoll(lua_tostring(L, index), nullptr, 10);
}

// Pushes the results of fileChanged for a file compared with the size and
// time the script saw (the info table at index 2).
int pushFileChange(lua_State* L, std::string_view path, std::int64_t size, std::int64_t lastModified) {
  FileInfo info;
  int changed;
  {
    UnlockedScope unlocked(L);
    const FileName file = splitFileName(path);
    const Directory directory(file.directory);
    // fileChanged takes the time before the size. A negative answer means failure and 1 means
    // changed.
    changed = directory.fileChanged(file.name, lastModified, size);
    // A change needs fresh info for the result, so failing to read it is reported as failure, -1.
    if (changed == 1 && directory.getFileInfo(file.name, info) != 0) changed = -1;
  }
  // Three outcomes: nil with a negative code, the new info table with 1, or the caller's own table
  // from index 2 with any other code. Scripts can therefore keep whichever table comes back.
  if (changed < 0) {
    lua_pushnil(L);
  } else if (changed == 1) {
    pushInfoTable(L, info);
  } else {
    lua_pushvalue(L, 2);
  }
  lua_pushinteger(L, changed);
  return 2;
}

// fileChanged without an earlier info table: a new file counts as changed.
int pushNewFile(lua_State* L, std::string_view path) {
  FileInfo info;
  // Only a regular file that can be examined counts as new; a directory or a missing path answers
  // nil and 0.
  if (readFileInfoUnlocked(L, path, info) && info.isFile) {
    pushInfoTable(L, info);
    lua_pushinteger(L, 1);
  } else {
    lua_pushnil(L);
    lua_pushinteger(L, 0);
  }
  return 2;
}

int l_fileChanged(lua_State* L) {
  constexpr const char* kOrigin = "luaDirectoryBindings::l_fileChanged";
  lua::validateParameterCount(L, 2, 2);
  if (lua_type(L, 1) != LUA_TSTRING) {
    logMsg(kWarn, kOrigin, "First parameter not a string");
    return luaL_error(L, "Invalid filename");
  }
  const std::string_view path = lua::argumentText(L, 1);
  if (path.empty()) {
    logMsg(kWarn, kOrigin, "Invalid file");
    return luaL_error(L, "Invalid file");
  }
  // A nil info table stands for a file the script has not seen before.
  if (lua_isnil(L, 2)) return pushNewFile(L, path);
  if (!lua_istable(L, 2)) {
    logMsg(kWarn, kOrigin, "Second parameter is not a table or nil");
    return luaL_error(L, "Invalid file info");
  }
  // After both pushes, size is at -2 and lastModified at -1.
  lua::pushField(L, 2, "size");
  lua::pushField(L, 2, "lastModified");
  if (!lua::isText(L, -2)) {
    logMsg(kWarn, kOrigin, "File info table invalid");
    return luaL_error(L, "Invalid file info");
  }
  if (!lua::isText(L, -1)) {
    logMsg(kWarn, kOrigin, "Invalid last Mod time");
    return luaL_error(L, "Invalid last modified time");
  }
  const std::int64_t size = int64Value(L, -2);
  const std::int64_t lastModified = int64Value(L, -1);
  // Pops the two fields so only the arguments remain below the results.
  lua_pop(L, 2);
  return pushFileChange(L, path, size, lastModified);
}

// ---- directoryFilesChanged, directorySubdirsChanged -------------------------

constexpr const char* kDirChangedOrigin = "luaDirectoryBindings::dirChanged";

// One name from a script's dir table, with the size and time read from its info table.
struct PreviousEntry {
  std::string name;
  FileInfo info;
  bool complete = false;  // the info table held a size and a time
};

// Reads the dir table at `index` into `entries`; the text of the error to
// raise (logged) when it is malformed.
const char* parseDirTable(lua_State* L, int index, std::vector<PreviousEntry>& entries) {
  if (!lua_istable(L, index)) {
    logMsg(kWarn, kDirChangedOrigin, "Invalid directory");
    return "Invalid Directory";
  }
  lua_pushnil(L);
  // position counts entries only for the log line; lua_next order is unspecified, so it is not a
  // stable index.
  for (int position = 1; lua_next(L, index) != 0; ++position) {
    if (lua_type(L, -2) != LUA_TSTRING || !lua_istable(L, -1)) {
      const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "";
      logMsg(kWarn, kDirChangedOrigin, "Invalid dir table entry %s: %d, %d, %d", key, position, lua_type(L, -2),
             lua_type(L, -1));
      // Pops the key and value lua_next left, so the stack is back where it started when the error
      // is returned.
      lua_pop(L, 2);
      return "Invalid dir table entry";
    }
    PreviousEntry& entry = entries.emplace_back();
    entry.name = lua::argumentText(L, -2);
    bool hasSize = false;
    bool hasTime = false;
    // Absolute index of this entry's info table, because the inner traversal pushes values above
    // it.
    const int info = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, info) != 0) {
      const int type = lua_type(L, -1);
      const bool stringKey = lua_type(L, -2) == LUA_TSTRING;
      // Info values must be text, numbers or booleans; a nested table or any other type rejects
      // the whole dir table.
      if (type != LUA_TSTRING && type != LUA_TNUMBER && type != LUA_TBOOLEAN) {
        logMsg(kWarn, kDirChangedOrigin, "Invalid file info entry: %s", stringKey ? lua_tostring(L, -2) : "");
        // Four values are live here: the outer key and info table, and the inner key and value.
        lua_pop(L, 4);
        return "Invalid file info entry";
      }
      // Keys that are not strings, and fields other than size and lastModified such as isFile or
      // md5, are accepted and ignored.
      const std::string_view key = stringKey ? lua::argumentText(L, -2) : std::string_view();
      if (key == "size") {
        entry.info.size = int64Value(L, -1);
        hasSize = true;
      } else if (key == "lastModified") {
        entry.info.lastModified = int64Value(L, -1);
        hasTime = true;
      }
      // Keeps the inner key for the next lua_next call.
      lua_pop(L, 1);
    }
    entry.complete = hasSize && hasTime;
    // Drops the info table and keeps the outer key for the next step.
    lua_pop(L, 1);
  }
  return nullptr;
}

struct DirectoryChanges {
  // Can be true while changedEntries is empty, when the only change is a removed entry.
  bool changed = false;
  // New and modified entries, each with its current info.
  EntryList changedEntries;
  // The full current listing, returned so the script can use it as its next snapshot.
  EntryList current;
};

// Compares the directory now with the previous snapshot; the text of the
// error to raise (logged) on failure.
const char* compareDirectory(const std::string& path, EntryKind kind, const std::vector<PreviousEntry>& previous,
                             bool checkRemoved, DirectoryChanges& changes) {
  // Runs inside an UnlockedScope, so it touches no Lua state.
  const Directory directory(path);
  switch (readEntries(directory, kind, changes.current)) {
    case ListStatus::ListFailed:
      logMsg(kError, kDirChangedOrigin, "Error getting info on directory: %s", path.c_str());
      return "Error getting current directory info";
    case ListStatus::InfoFailed:
      logMsg(kError, "luaDirectoryBindings::createDirTable", "Error getting FileInfo");
      return "Error getting FileInfo";
    case ListStatus::Ok: break;
  }
  // Both lookups use string_view keys that point into previous and changes.current, and
  // currentInfo also holds pointers to the listed infos. Neither vector may change while these
  // lookups are in use.
  std::unordered_set<std::string_view> previousNames;
  previousNames.reserve(previous.size());
  for (const PreviousEntry& entry : previous) previousNames.insert(entry.name);
  std::unordered_map<std::string_view, const FileInfo*> currentInfo;
  currentInfo.reserve(changes.current.size());
  for (const auto& [name, info] : changes.current) {
    currentInfo.emplace(name, &info);
    // Names absent from the snapshot are new and are reported with their current info.
    if (previousNames.count(name) != 0) continue;
    changes.changed = true;
    changes.changedEntries.emplace_back(name, info);
    logMsg(kDebug, kDirChangedOrigin, "Found new item: %s", name.c_str());
  }
  for (const PreviousEntry& entry : previous) {
    // A snapshot entry lacking a size or a time fails the whole call, even after new items were
    // found.
    if (!entry.complete) {
      logMsg(kError, kDirChangedOrigin, "Error getting info on file: %s", entry.name.c_str());
      return "Error getting item info";
    }
    const auto now = currentInfo.find(entry.name);
    if (now == currentInfo.end()) {
      // A removed entry counts as a change only when asked, and it is never listed in
      // changedEntries.
      if (checkRemoved) changes.changed = true;
      continue;
    }
    const FileInfo& info = *now->second;
    // Example: an entry seen with size 10 and time 5 that now has size 12 is reported with size 12
    // and its current time.
    if (info.size != entry.info.size || info.lastModified != entry.info.lastModified) {
      changes.changed = true;
      changes.changedEntries.emplace_back(entry.name, info);
      logMsg(kDebug, kDirChangedOrigin, "Found changed file: %s", entry.name.c_str());
    }
  }
  return nullptr;
}

const char* pushDirectoryChanges(lua_State* L, std::string_view path, EntryKind kind) {
  std::vector<PreviousEntry> previous;
  // The snapshot is parsed while the lock is held, since parsing reads the Lua table; only the
  // comparison runs unlocked.
  if (const char* error = parseDirTable(L, 2, previous)) return error;
  // The optional third argument turns on removal checking.
  const bool checkRemoved = lua_toboolean(L, 3) != 0;
  DirectoryChanges changes;
  const char* error;
  {
    UnlockedScope unlocked(L);
    error = compareDirectory(std::string(path), kind, previous, checkRemoved, changes);
  }
  if (error != nullptr) return error;
  // Results: the changed flag, a dir table of new and modified entries, and a dir table of the
  // whole current listing.
  lua_pushboolean(L, changes.changed);
  pushDirTable(L, changes.changedEntries);
  pushDirTable(L, changes.current);
  return nullptr;
}

int directoryChanged(lua_State* L, EntryKind kind) {
  lua::validateParameterCount(L, 2, 3);
  if (lua_type(L, 1) != LUA_TSTRING) {
    logMsg(kWarn, kDirChangedOrigin, "First parameter not a string");
    return luaL_error(L, "Invalid directory name");
  }
  if (const char* error = pushDirectoryChanges(L, lua::argumentText(L, 1), kind)) return luaL_error(L, "%s", error);
  return 3;
}

int l_directoryFilesChanged(lua_State* L) {
  return directoryChanged(L, EntryKind::Files);
}

int l_directorySubdirsChanged(lua_State* L) {
  return directoryChanged(L, EntryKind::Subdirectories);
}

// ---- archives ---------------------------------------------------------------

// The optional root and archive name of the compress functions: with three
// arguments the third is the archive name, with two or more the second is
// the root; an argument that is no string keeps the default.
struct ArchiveOptions {
  // The root defaults to "/"; an empty archive name is passed on to Zip as it is.
  std::string root = "/";
  std::string archiveName;
};

ArchiveOptions archiveOptions(lua_State* L) {
  ArchiveOptions options;
  const int count = lua_gettop(L);
  if (count >= 2 && lua_type(L, 2) == LUA_TSTRING) options.root = lua::argumentText(L, 2);
  if (count >= 3 && lua_type(L, 3) == LUA_TSTRING) options.archiveName = lua::argumentText(L, 3);
  return options;
}

enum class CompressKind { File, Directory };

void pushCompressed(lua_State* L, CompressKind kind) {
  // Arguments are read before the UnlockedScope inside the lambda starts. The scope ends when the
  // lambda returns, so the result is pushed with the lock held again.
  const std::string archive = [L, kind] {
    const ArchiveOptions options = archiveOptions(L);
    const std::string name(lua::argumentText(L, 1));
    UnlockedScope unlocked(L);
    Zip zip;
    return kind == CompressKind::File ? zip.compressFile(name, options.root, options.archiveName)
                                      : zip.compressDir(name, options.root, options.archiveName, true);
  }();
  // The text from Zip is pushed whatever it is. An empty one, which the benchmark driver counts as
  // failure, does not raise a Lua error.
  lua::pushText(L, archive);
}

int compressNamed(lua_State* L, CompressKind kind, const char* origin) {
  lua::validateParameterCount(L, 1, 3);
  if (lua_type(L, 1) != LUA_TSTRING) {
    logMsg(kWarn, origin, "First parameter not a string");
    return luaL_error(L, "Invalid file table");
  }
  pushCompressed(L, kind);
  return 1;
}

int l_compressDir(lua_State* L) {
  return compressNamed(L, CompressKind::Directory, "luaDirectoryBindings::l_compressDir");
}

int l_compressFile(lua_State* L) {
  return compressNamed(L, CompressKind::File, "luaDirectoryBindings::l_compressFile");
}

// Archives the files named in the table at index 1; the text of the error
// to raise (logged) when an entry is no string.
const char* pushCompressedFiles(lua_State* L, const char* origin) {
  std::vector<std::string> files;
  lua_pushnil(L);
  // lua_next visits the table in unspecified order, so files are archived in traversal order
  // rather than by array index.
  while (lua_next(L, 1) != 0) {
    // Only real strings are accepted; a number entry is rejected rather than converted.
    if (lua_type(L, -1) != LUA_TSTRING) {
      logMsg(kWarn, origin, "Invalid file table entry");
      // Pops the key and value before the error text is returned.
      lua_pop(L, 2);
      return "Invalid file table entry";
    }
    files.emplace_back(lua::argumentText(L, -1));
    lua_pop(L, 1);
  }
  // Read after the traversal, when the stack again holds only the arguments.
  const ArchiveOptions options = archiveOptions(L);
  std::string archive;
  {
    UnlockedScope unlocked(L);
    archive = Zip().compressFiles(files, options.root, options.archiveName);
  }
  lua::pushText(L, archive);
  return nullptr;
}

int l_compressFiles(lua_State* L) {
  constexpr const char* kOrigin = "luaDirectoryBindings::l_compressFiles";
  lua::validateParameterCount(L, 1, 3);
  if (!lua_istable(L, 1)) {
    logMsg(kWarn, kOrigin, "First parameter not a table");
    return luaL_error(L, "Invalid file table");
  }
  if (const char* error = pushCompressedFiles(L, kOrigin)) return luaL_error(L, "%s", error);
  return 1;
}

bool decompressUnlocked(lua_State* L, std::string_view archive, std::string_view outputDir) {
  UnlockedScope unlocked(L);
  // decompress answers 0 on success.
  return Zip().decompress(archive, outputDir) == 0;
}

int l_decompress(lua_State* L) {
  constexpr const char* kOrigin = "luaDirectoryBindings::l_decompress";
  lua::validateParameterCount(L, 2, 2);
  // The output directory is checked before the archive name, so when both are wrong the directory
  // error is raised.
  if (lua_type(L, 2) != LUA_TSTRING) {
    logMsg(kWarn, kOrigin, "Output dir not a string");
    return luaL_error(L, "Invalid directory name");
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    logMsg(kWarn, kOrigin, "Filename not a string");
    return luaL_error(L, "Invalid file name");
  }
  if (decompressUnlocked(L, lua::argumentText(L, 1), lua::argumentText(L, 2))) {
    // Answers true on success and nil, not false, on failure.
    lua_pushboolean(L, 1);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// ---- paths ------------------------------------------------------------------

int pathForm(lua_State* L, std::string (*form)(std::string_view, bool), const char* origin) {
  // No count check is made; a truthy second argument is passed to the path function as true.
  if (lua_type(L, 1) != LUA_TSTRING) return lua::invalidParameter(L, origin);
  {
    const std::string path = form(lua::argumentText(L, 1), lua_toboolean(L, 2) != 0);
    lua::pushText(L, path);
  }
  return 1;
}

int l_fixPath(lua_State* L) {
  return pathForm(L, fixPath, "luaDirectoryBindings::l_fixPath");
}

int l_unixPath(lua_State* L) {
  return pathForm(L, unixPath, "luaDirectoryBindings::l_unixPath");
}

// The null pair ends the list for registerModule.
constexpr luaL_Reg kDirectoryFunctions[] = {
    {"pwd", l_pwd},
    {"listFiles", l_listFiles},
    {"listSubdirs", l_listSubdirs},
    {"getFileInfo", l_getFileInfo},
    {"fileChanged", l_fileChanged},
    {"directoryFilesChanged", l_directoryFilesChanged},
    {"directorySubdirsChanged", l_directorySubdirsChanged},
    {"compressFiles", l_compressFiles},
    {"compressDir", l_compressDir},
    {"compressFile", l_compressFile},
    {"decompress", l_decompress},
    {"calculateMD5", l_calculateMD5},
    {"fixPath", l_fixPath},
    {"unixPath", l_unixPath},
    {nullptr, nullptr},
};

}  // namespace

// Registers the table above under ps_dir, with cv_dir as the second name given to registerModule.
void openDirectoryModule(lua_State* L) {
  lua::registerModule(L, "ps_dir", kDirectoryFunctions, "cv_dir");
}

}  // namespace qrl
