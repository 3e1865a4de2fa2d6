/*
 * Tests the one-line text form of Lua values. serialize_lua writes the top value as Lua source.
 * deserializeValue reads such text back as data and refuses anything that would run code.
 * Functions travel as hex dumps inside functionDump tags, which loadFunctionDump loads again. Each
 * case is checked for its exact text and read back in the host state, where same() compares it
 * deeply. The stock lua5.1 interpreter then reads every case file through one generated script and
 * must print true for each. Other tests cover unwritable entries, cycles and nesting limits,
 * string literals of every byte, and random text that must leave the stack balanced.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "lua/LuaValueText.h"

namespace qrl {
namespace {

// Compares two Lua values deeply (NaN equals NaN); defined in every state the tests use,
// the host's and the stock interpreter's.
constexpr const char* kSameValue = R"(
function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= 'table' then return a == b or (a ~= a and b ~= b) end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
)";

// Each test gets a fresh state with the standard libraries and same() defined.
class LuaValueText : public ::testing::Test {
 protected:
  void SetUp() override {
    luaL_openlibs(L);
    // An ASSERT in SetUp stops the test before its body runs.
    ASSERT_EQ(luaL_dostring(L, kSameValue), 0);
  }

  // Pushes the value of a Lua expression.
  void push(const std::string& expression) {
    // On failure Lua leaves its error message on top of the stack, which the streamed text shows.
    ASSERT_EQ(luaL_dostring(L, ("return " + expression).c_str()), 0) << lua_tostring(L, -1);
  }

  std::string serialize(const std::string& expression) {
    push(expression);
    std::string text;
    // A result of 0 means success; the value is consumed, so the stack must then be empty.
    EXPECT_EQ(serialize_lua(L, text), 0) << expression;
    EXPECT_EQ(lua_gettop(L), 0);
    return text;
  }

  // True when the values of the two expressions are deeply equal in the host state.
  bool same(const std::string& a, const std::string& b) {
    // same is the Lua global from kSameValue; both expressions are pasted into the source as they
    // are.
    push("same(" + a + ", " + b + ")");
    const bool result = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return result;
  }

  std::unique_ptr<lua_State, decltype(&lua_close)> state{luaL_newstate(), &lua_close};
  // Members initialize in declaration order, so state must stay declared before L.
  lua_State* L = state.get();
};

// Runs the stock lua5.1 interpreter on `script` and gives what it printed.
std::string runStockLua(const test::TempDir& dir, const std::string& script) {
  const std::string path = dir.file("check.lua");
  test::writeFile(path, std::string(kSameValue) + script);
  // Merging stderr puts interpreter errors into the output, so a failing script cannot match the
  // expected text; a null pipe gives empty output.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("lua5.1 " + path + " 2>&1").c_str(), "r"), &pclose);
  std::string output;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// One round-trip case; readBack is null when the value reads back as itself.
struct TextCase {
  const char* value;     // Lua expression of the value
  const char* text;      // its exact text form
  const char* readBack;  // what the text reads back as, when that differs from the value
};

// Numeric strings such as '12', ' 7\n' and '-0x10' are written bare and read back as numbers, and
// '-0x10' reads back as -16. Keys that are not plain names, including keywords and numeric
// strings, go in quoted brackets. Infinities are written as 1e999 and NaN as 0/0. 2^53 is written
// with fewer digits and reads back rounded. With a null text only the round trip is checked.
const TextCase kCases[] = {
    {"{}", "{ }", nullptr},
    {"{ 1, 2 }", "{ [1]=1, [2]=2, }", nullptr},
    {"{ a = 1 }", "{ a=1, }", nullptr},
    {"{ ['x y'] = 'z' }", R"({ ["x y"]="z", })", nullptr},
    {"{ [true] = false }", "{ [true]=false, }", nullptr},
    {"{ t = { u = { 1.5 } } }", "{ t={ u={ [1]=1.5, }, }, }", nullptr},
    {"'12'", "12", "12"},
    {"' 7\\n'", "7", "7"},
    {"'-0x10'", "-0x10", "-16"},
    {"{ ['12'] = 1 }", R"({ ["12"]=1, })", nullptr},
    {"{ ['a-b'] = 1 }", R"({ ["a-b"]=1, })", nullptr},
    {"{ ['a.b'] = 1 }", R"({ ["a.b"]=1, })", nullptr},
    {"{ ['end'] = 1 }", R"({ ["end"]=1, })", nullptr},
    {"{ [''] = 1 }", R"({ [""]=1, })", nullptr},
    {"{ [2.5] = 'x' }", R"({ [2.5]="x", })", nullptr},
    {"'+5'", R"("+5")", nullptr},
    {"'inf'", R"("inf")", nullptr},
    {"'nan(x)'", "\"nan(x)\"", nullptr},
    {"-12.5", "-12.5", nullptr},
    {"2^53", "9.007199254741e+15", "9.007199254741e+15"},
    {"1/0", "1e999", nullptr},
    {"-1/0", "-1e999", nullptr},
    {"0/0", "0/0", nullptr},
    // Lua keeps one constant for 0 and -0: an infinity written as a division by
    // zero after a -0 would read back with the wrong sign.
    {"{ -0, math.huge, -math.huge }", "{ [1]=-0, [2]=1e999, [3]=-1e999, }", nullptr},
    {"'say \"hi\" \\\\ \\n \\r \\0 1 \\0'", R"("say \"hi\" \\ \n \r \000 1 \000")", nullptr},
    {R"({ ['k"]=os.exit(3) x["'] = ']] --' })", R"({ ["k\"]=os.exit(3) x[\""]="]] --", })", nullptr},
    {"(function() local t = {} for i = 0, 255 do t[#t + 1] = string.char(i) end return table.concat(t) end)()", nullptr,
     nullptr},
    {"{ { { 'deep', { [-3] = 'neg' } } }, n = { [1e300] = -1e-300 } }", nullptr, nullptr},
};

TEST_F(LuaValueText, WritesTheExactFormAndReadsBackInHostAndStockInterpreter) {
  test::TempDir dir;
  std::string checks;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const TextCase& c = kCases[i];
    const std::string text = serialize(c.value);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.value;
    }
    // One line per value lets each case file be read back whole.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "text form must be one line: " << text;
    const std::string expected = c.readBack != nullptr ? c.readBack : c.value;

    std::string error;
    ASSERT_TRUE(deserializeValue(L, text, error)) << text << ": " << error;
    // Stored as a global so same() can name it in Lua source.
    lua_setglobal(L, "readBack");
    EXPECT_TRUE(same(expected, "readBack")) << c.value << " -> " << text;

    const std::string file = dir.file("case" + std::to_string(i));
    test::writeFile(file, text);
    // Each case adds a block to one stock-interpreter script: it reads the case file, runs 'return
    // ' .. text through loadstring and prints the index and the same() result.
    checks += "do local f = assert(io.open('" + file + "')) local text = f:read('*a') f:close()\n";
    checks +=
        "  print(" + std::to_string(i) + ", same(" + expected + ", assert(loadstring('return ' .. text))())) end\n";
  }
  std::string expectedOutput;
  // print separates its arguments with a tab, so every case must print its index, a tab and true.
  for (std::size_t i = 0; i < std::size(kCases); ++i) expectedOutput += std::to_string(i) + "\ttrue\n";
  EXPECT_EQ(runStockLua(dir, checks), expectedOutput);
}

TEST_F(LuaValueText, FunctionsTravelAsHexDumpsThatLoadInHostAndStockInterpreter) {
  const std::string text = serialize("{ f = function(x) return x * 2 end }");
  // The text must hold the dump's fixed opening in upper-case hex, quoted, inside the functionDump
  // tags.
  ASSERT_TRUE(text.starts_with("{ f='<functionDump>1B4C7561")) << text;
  ASSERT_TRUE(text.ends_with("</functionDump>', }")) << text;

  std::string error;
  ASSERT_TRUE(deserializeValue(L, text, error)) << error;
  lua_getfield(L, -1, "f");
  // The whole string, tags included, is what loadFunctionDump takes.
  const std::string dump = lua_tostring(L, -1);
  lua_pop(L, 2);
  // Leaves the loaded function on the stack; called with 21 it must give 42.
  ASSERT_TRUE(loadFunctionDump(L, dump, error)) << error;
  lua_pushnumber(L, 21);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0);
  EXPECT_EQ(lua_tonumber(L, -1), 42);
  lua_pop(L, 1);

  test::TempDir dir;
  test::writeFile(dir.file("dump"), dump);
  // The stock interpreter pulls out the hex between the tags, turns each digit pair into a byte
  // and loads the chunk, so the dump is not tied to the host state.
  const std::string script = "local f = assert(io.open('" + dir.file("dump") +
                             "')) local t = f:read('*a') f:close()\n" +
                             "local hex = t:match('<functionDump>(%x+)</functionDump>')\n"
                             "local chunk = hex:gsub('..', function(h) return string.char(tonumber(h, 16)) end)\n"
                             "print(assert(loadstring(chunk))(21))\n";
  EXPECT_EQ(runStockLua(dir, script), "42\n");

  push("print");
  // A C function such as print has no dump, so the text is empty.
  EXPECT_EQ(functionDumpText(L, -1), "");
  lua_pop(L, 1);
  // Each must fail with a message: no tags, an unclosed end tag, an odd digit count, non-hex
  // digits, and two well-formed hex strings that still do not load.
  for (const char* bad : {"no dump", "<functionDump>1B4C75</functionDump", "<functionDump>1B4</functionDump>",
                          "<functionDump>1B4C75ZZ</functionDump>", "<functionDump>72657475726E2031</functionDump>",
                          "<functionDump>1B4C7561</functionDump>"}) {
    EXPECT_FALSE(loadFunctionDump(L, bad, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Failed loads push nothing.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaValueText, UnwritableEntriesEndOrLeaveTheTable) {
  push("{ 1, 2, 'userdata here', 4 }");
  lua_newuserdata(L, 8);
  lua_rawseti(L, -2, 3);
  // serialize_lua appends to the text it is given instead of replacing it.
  std::string text = "prefix ";
  EXPECT_EQ(serialize_lua(L, text), 0);
  // The userdata put at index 3 is left out, and index 4 after it is missing too.
  EXPECT_EQ(text, "prefix { [1]=1, [2]=2, }");

  lua_newuserdata(L, 8);
  text = "prefix ";
  // A userdata on its own fails with 1 and leaves the prefix untouched.
  EXPECT_EQ(serialize_lua(L, text), 1);
  EXPECT_EQ(text, "prefix ");

  // A function entry is skipped while the later entry is still written.
  EXPECT_EQ(serialize("{ print, 2 }"), "{ [2]=2, }");
  EXPECT_EQ(serialize("print"), "");
  // Nothing on the stack is an error too.
  EXPECT_EQ(serialize_lua(L, text), 1) << "an empty stack is an error";
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaValueText, CyclesAndDeepNestingFailWithoutWritingAnything) {
  // A self-reference, a cycle through a key, and 182 nested tables (the first table plus 181
  // wrappers) must all fail.
  const char* failing[] = {
      "(function() local t = {} t.self = t return t end)()",
      "(function() local t = {} t[{ t }] = 1 return { t } end)()",
      "(function() local t = {} for i = 1, 181 do t = { t } end return t end)()",
  };
  for (const char* value : failing) {
    push(value);
    std::string text = "kept";
    EXPECT_EQ(serialize_lua(L, text), 1) << value;
    // Failure writes nothing: the text keeps its old contents and the value is still popped.
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(lua_gettop(L), 0);
  }
  // A table met twice without a cycle is written twice; the deepest allowed nesting reads back.
  EXPECT_EQ(serialize("(function() local s = { 1 } return { s, s } end)()"), "{ [1]={ [1]=1, }, [2]={ [1]=1, }, }");
  // The first table, 178 wrappers and the scripts table give 180 levels; the extra braces read
  // back below make 181.
  const std::string deep =
      serialize("(function() local t = {} for i = 1, 178 do t = { t } end return { scripts = t } end)()");
  std::string error;
  ASSERT_TRUE(deserializeValue(L, "{ " + deep + " }", error)) << error;
  lua_pop(L, 1);
}

TEST_F(LuaValueText, ReadingAcceptsDataAndRefusesCode) {
  ASSERT_EQ(luaL_dostring(L, "called = 0 function probe() called = called + 1 return 1 end"), 0);
  // Refused forms include calls, method calls, names of globals, function constructors, operators
  // and indexing, which are all code rather than data.
  const char* refused[] = {
      "probe()",
      "{ probe() }",
      "(function() called = 1 end)()",
      "('x'):rep(3)",
      "{ a = probe }",
      "string",
      "{ f = function() end }",
      "1 and probe()",
      "#'abc'",
      "'a' .. 'b'",
      "{ [1] = 1 }[1]",
  };
  std::string error;
  for (const char* text : refused) {
    error.clear();
    EXPECT_FALSE(deserializeValue(L, text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(lua_gettop(L), 0);
  }
  // called stays 0, so no refused text ran even in part.
  push("called");
  EXPECT_EQ(lua_tonumber(L, -1), 0);
  lua_pop(L, 1);

  EXPECT_FALSE(deserializeValue(L, "{", error));
  // Errors come from Lua's parser on "return " plus the text, so the chunk name shows that
  // wrapping.
  EXPECT_TRUE(error.starts_with("[string \"return {\"]:1:")) << error;
  // The NaN key parses but is rejected while the table is built.
  EXPECT_FALSE(deserializeValue(L, "{ [0/0] = 1 }", error));
  EXPECT_NE(error.find("table index is NaN"), std::string::npos) << error;

  // An array long enough to need SETLIST's extended batch count.
  std::string big = "{ ";
  for (int i = 1; i <= 30000; ++i) big += std::to_string(i) + ", ";
  big += "}";
  // A plain nil and the constant division -1/0 are accepted as data.
  for (const std::string& text : {std::string("nil"), std::string("{ a=1, }"), std::string("-1/0"), big}) {
    ASSERT_TRUE(deserializeValue(L, text, error)) << text.substr(0, 20) << ": " << error;
    lua_pop(L, 1);
  }
}

TEST_F(LuaValueText, FunctionExpressionsCompileButNeverRun) {
  ASSERT_EQ(luaL_dostring(L, "called = 0 function probe() called = called + 1 end"), 0);
  std::string error;
  // The compiled function is left on the stack without being called.
  ASSERT_TRUE(loadFunctionExpression(L, "function(x) probe() return x + 1 end", error)) << error;
  push("called");
  EXPECT_EQ(lua_tonumber(L, -1), 0) << "compiling must not call";
  lua_pop(L, 1);
  lua_pushnumber(L, 1);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0);
  EXPECT_EQ(lua_tonumber(L, -1), 2);
  lua_pop(L, 1);

  // Refused: anything after the function, an operator, a call, a second statement, a plain name
  // and two functions.
  for (const char* text :
       {"function() end, probe()", "function() end or probe()", "(function() end)()", "function() end; probe()",
        "function() end probe()", "probe", "function() end, function() end"}) {
    EXPECT_FALSE(loadFunctionExpression(L, text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  push("called");
  // called is 1 only from the pcall above, so none of the refused texts ran probe.
  EXPECT_EQ(lua_tonumber(L, -1), 1);
  lua_pop(L, 2);
}

TEST_F(LuaValueText, StringLiteralsHoldEveryByteOnOneLine) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  for (const std::string& text : {everyByte, std::string("it's a \\ \"quote\"\n"), std::string()}) {
    for (char quote : {'\'', '"'}) {
      // Both quote characters must give a literal that reads back byte for byte.
      const std::string literal = luaStringLiteral(text, quote);
      EXPECT_EQ(literal.find('\n'), std::string::npos);
      std::string error;
      ASSERT_TRUE(deserializeValue(L, literal, error)) << error;
      std::size_t length = 0;
      // The length is taken explicitly because the text holds zero bytes.
      const char* data = lua_tolstring(L, -1, &length);
      EXPECT_EQ(std::string(data, length), text);
      lua_pop(L, 1);
    }
  }
  // A backslash is doubled inside the literal.
  EXPECT_EQ(luaStringLiteral("a\\b", '\''), "'a\\\\b'");
}

TEST_F(LuaValueText, ArbitraryTextNeverCrashesAndKeepsTheStackBalanced) {
  const std::vector<std::string> pieces = {
      "{",   "}",        "[",   "]",      "=",    ",",  ";",  "'",  "\"",  "\\", "1",  "-",
      "/",   "a",        "x",   "(",      ")",    ":",  "..", "0x", "e",   " ",  "\n", std::string("\0", 1),
      "nil", "function", "end", "return", "true", "--", "[[", "]]", "\xff"};
  // A fixed seed makes every run try the same 3000 texts.
  std::mt19937 random(20240513);
  std::string error;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Each text joins 0 to 23 random pieces, among them a zero byte, a 0xff byte and comment and
    // long-bracket openers.
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    if (deserializeValue(L, text, error)) lua_pop(L, 1);
    // Whether reading succeeded or failed, the stack must be back to empty.
    ASSERT_EQ(lua_gettop(L), 0) << text;
  }
}

}  // namespace
}  // namespace qrl
