/*
 * Looks up base types by name, by code and by storage family, all from one table. Names are found
 * by a linear exact search. Codes go through a compile-time array indexed by the code minus the
 * lowest code, so lookups by code do no search.
 */
#include "types/BaseType.h"

#include <array>
#include <cstring>

namespace qrl {
namespace {

struct BaseTypeInfo {
  int32_t code;
  const char* name;
  int32_t family;
};

// Each code and each name appears once, and names are matched in this order. The third field is
// the family head that storageFamily returns.
constexpr BaseTypeInfo kBaseTypes[] = {
    {NOTHING, "NOTHING", NOTHING},
    {STRING, "STRING", STRING},
    {NUMBER, "NUMBER", NUMBER},
    {BOOLEAN, "BOOLEAN", BOOLEAN},
    {DATETIME, "DATETIME", DATETIME},
    {TIMESPAN, "TIMESPAN", TIMESPAN},
    {INFOTABLE, "INFOTABLE", INFOTABLE},
    {LOCATION, "LOCATION", LOCATION},
    {XML, "XML", STRING},
    {JSON, "JSON", STRING},
    {QUERY, "QUERY", STRING},
    {IMAGE, "IMAGE", BLOB},
    {HYPERLINK, "HYPERLINK", STRING},
    {IMAGELINK, "IMAGELINK", STRING},
    {PASSWORD, "PASSWORD", STRING},
    {HTML, "HTML", STRING},
    {TEXT, "TEXT", STRING},
    {TAGS, "TAGS", STRING},
    {SCHEDULE, "SCHEDULE", kNoFamily},
    {VARIANT, "VARIANT", VARIANT},
    {GUID, "GUID", STRING},
    {BLOB, "BLOB", BLOB},
    {INTEGER, "INTEGER", INTEGER},
    {LONG, "LONG", LONG},
    {PROPERTYNAME, "PROPERTYNAME", STRING},
    {SERVICENAME, "SERVICENAME", STRING},
    {EVENTNAME, "EVENTNAME", STRING},
    {THINGNAME, "THINGNAME", STRING},
    {THINGSHAPENAME, "THINGSHAPENAME", STRING},
    {THINGTEMPLATENAME, "THINGTEMPLATENAME", STRING},
    {DATASHAPENAME, "DATASHAPENAME", STRING},
    {MASHUPNAME, "MASHUPNAME", STRING},
    {MENUNAME, "MENUNAME", STRING},
    {BASETYPENAME, "BASETYPENAME", STRING},
    {USERNAME, "USERNAME", STRING},
    {GROUPNAME, "GROUPNAME", STRING},
    {CATEGORYNAME, "CATEGORYNAME", STRING},
    {STATEDEFINITIONNAME, "STATEDEFINITIONNAME", STRING},
    {STYLEDEFINITIONNAME, "STYLEDEFINITIONNAME", STRING},
    {MODELTAGVOCABULARYNAME, "MODELTAGVOCABULARYNAME", STRING},
    {DATATAGVOCABULARYNAME, "DATATAGVOCABULARYNAME", STRING},
    {NETWORKNAME, "NETWORKNAME", STRING},
    {MEDIAENTITYNAME, "MEDIAENTITYNAME", STRING},
    {APPLICATIONKEYNAME, "APPLICATIONKEYNAME", STRING},
    {LOCALIZATIONTABLENAME, "LOCALIZATIONTABLENAME", STRING},
    {ORGANIZATIONNAME, "ORGANIZATIONNAME", STRING},
    {DASHBOARDNAME, "DASHBOARDNAME", STRING},
};

// Codes run from -1 to 120; values are read per field, so look them up directly.
constexpr int32_t kLowestCode = NOTHING;
constexpr int32_t kHighestCode = DASHBOARDNAME;
constexpr auto kByCode = [] {
  // The array has 122 slots, for codes -1 to 120, and the index is code + 1, so GUID (20) sits in
  // slot 21. Codes with no entry, such as 19 or 103, stay null.
  std::array<const BaseTypeInfo*, kHighestCode - kLowestCode + 1> table{};
  for (const BaseTypeInfo& info : kBaseTypes) table[info.code - kLowestCode] = &info;
  return table;
}();

const BaseTypeInfo* findCode(int32_t code) {
  // Codes outside -1..120 are rejected before indexing; null means there is no such base type.
  return code >= kLowestCode && code <= kHighestCode ? kByCode[code - kLowestCode] : nullptr;
}

}  // namespace

int32_t baseTypeFromString(const char* name) {
  if (name == nullptr) return NOTHING;
  for (const BaseTypeInfo& info : kBaseTypes) {
    // "NOTHING" maps to -1 just like an unknown name, so callers cannot tell the two apart.
    if (std::strcmp(info.name, name) == 0) return info.code;
  }
  return NOTHING;
}

const char* baseTypeToString(int32_t code) {
  const BaseTypeInfo* info = findCode(code);
  return info != nullptr ? info->name : "UNKNOWN";
}

int32_t storageFamily(int32_t code) {
  const BaseTypeInfo* info = findCode(code);
  // For example, IMAGE (10) gives BLOB (21) and XML (7) gives STRING (0). SCHEDULE has an entry,
  // but kNoFamily is its family.
  return info != nullptr ? info->family : kNoFamily;
}

}  // namespace qrl
