// The output formats of the REST interface: plain text, XML and HTML.
//
// The query variable "format" chooses: a value containing "xml" gives XML
// (text/xml), one containing "html" gives HTML (text/html), anything else
// plain text (text/plain). Values from scripts and the configuration are
// escaped in XML and HTML (attributes and text with htmlEscape, CDATA
// sections split around "]]>"); plain text carries them as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyedTextList.h"

namespace qrl {

enum class OutputFormat { kText, kXml, kHtml };

OutputFormat chooseFormat(std::string_view formatVariable);
const char* contentTypeOf(OutputFormat format);

// One value: XML <EList> holding <E name="N"> with V as CDATA; HTML a
// TessarineLevel1 span holding V and "<br><br>"; text V and a line feed.
// An empty V is left out.
std::string formatSingleValue(OutputFormat format, std::string_view element, std::string_view name,
                              std::string_view value);
// One entry per pair, in map order; HTML and text show "name: value".
std::string formatValueList(OutputFormat format, std::string_view element, const KeyedTextList& values);

struct ScriptListEntry {
  std::string name;
  std::string status;
  std::string result;
  std::string file;
};
// The scripts with their status, result and file: XML <ScriptList count>,
// an HTML table, or a text table of fixed-width columns.
std::string formatScriptList(OutputFormat format, const std::vector<ScriptListEntry>& scripts);

}  // namespace qrl
