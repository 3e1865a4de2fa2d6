// Timing, statistics and process figures shared by the script benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bindings/HostModules.h"
#include "config/LuaConfigurator.h"
#include "scripting/ScriptResource.h"

namespace qrl::bench {

using Clock = std::chrono::steady_clock;

inline double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Resident memory of the process in KiB.
inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A directory below the system's temporary directory with a host
// configuration (Lua, as shipped) whose script directory lies inside it.
class HostDirectory {
 public:
  HostDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::ofstream(config()) << "scripts.script_directory = \"" << path_ << "/scripts\"\nscripts.config_file_path = \""
                            << path_ << "\"\n";
  }
  ~HostDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string config() const { return path_ + "/config.lua"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A registry on a HostDirectory's configuration, its scripts with the host's
// modules.
class BenchHost {
 public:
  BenchHost() : config_(directory_.config()), registry_(openHostModules) {}
  // False, with a message, when the configuration or the registry fails.
  bool start() {
    if (config_.initialize() == 0 && registry_.initialize(&config_, "") == 0) return true;
    std::fprintf(stderr, "the registry could not be set up\n");
    return false;
  }
  ScriptResource& registry() { return registry_; }
  std::string configFile() const { return directory_.config(); }
  // A file below the script directory.
  std::string scriptFile(const std::string& name) const { return directory_.file("scripts/" + name); }

 private:
  HostDirectory directory_;
  luaConfigurator config_;
  ScriptResource registry_;
};

}  // namespace qrl::bench
