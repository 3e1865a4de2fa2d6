// The default sandbox: the text run in every script's state, after the
// modules and before the script, when the host runs sandboxed without a
// sandbox file of its own. It removes the debug library, loading code from
// files, io but io.write, os.exit, os.execute, os.getenv, the file functions
// of os, and package.
#pragma once

namespace qrl {

inline constexpr const char* kDefaultSandbox =
    "-- Default\n arg=nil debug=nil dofile=nil \t  file=nil io={write=io.write} loadfile=nil os.exit=nil "
    "os.execute=nil \t  os.getenv=nil os.remove=nil os.rename=nil os.tmpname=nil package.loaded.io=io \t  "
    "package.loaded.package=nil package=nil";

}  // namespace qrl
