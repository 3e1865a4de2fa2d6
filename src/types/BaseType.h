// Base types of typed values: codes, names and storage families.
//
// Every value carries a signed base type code. Types share a storage family
// (the head of the family is a base type too) that decides how the value is
// held in memory and written to a stream: the STRING family (text types and
// entity names), the BLOB family (IMAGE, BLOB), and one family per remaining
// type. SCHEDULE and the codes between the types belong to no family.
#pragma once

#include <cstdint>

namespace qrl {

enum BaseType : int32_t {
  NOTHING = -1,
  STRING = 0,
  NUMBER = 1,
  BOOLEAN = 2,
  DATETIME = 3,
  TIMESPAN = 4,
  INFOTABLE = 5,
  LOCATION = 6,
  XML = 7,
  JSON = 8,
  QUERY = 9,
  IMAGE = 10,
  HYPERLINK = 11,
  IMAGELINK = 12,
  PASSWORD = 13,
  HTML = 14,
  TEXT = 15,
  TAGS = 16,
  SCHEDULE = 17,
  VARIANT = 18,
  GUID = 20,
  BLOB = 21,
  INTEGER = 22,
  LONG = 23,
  PROPERTYNAME = 50,
  SERVICENAME = 51,
  EVENTNAME = 52,
  THINGNAME = 100,
  THINGSHAPENAME = 101,
  THINGTEMPLATENAME = 102,
  DATASHAPENAME = 104,
  MASHUPNAME = 105,
  MENUNAME = 106,
  BASETYPENAME = 107,
  USERNAME = 108,
  GROUPNAME = 109,
  CATEGORYNAME = 110,
  STATEDEFINITIONNAME = 111,
  STYLEDEFINITIONNAME = 112,
  MODELTAGVOCABULARYNAME = 113,
  DATATAGVOCABULARYNAME = 114,
  NETWORKNAME = 115,
  MEDIAENTITYNAME = 116,
  APPLICATIONKEYNAME = 117,
  LOCALIZATIONTABLENAME = 118,
  ORGANIZATIONNAME = 119,
  DASHBOARDNAME = 120,
};

// The result of storageFamily for SCHEDULE and for codes that are no base type.
inline constexpr int32_t kNoFamily = -2;

// The code of a base type name, compared exactly (upper case); -1 (NOTHING)
// for an unknown or null name.
int32_t baseTypeFromString(const char* name);
// The name of a base type code, or "UNKNOWN".
const char* baseTypeToString(int32_t code);
// The family head of a base type code (STRING, BLOB or the type itself), or
// kNoFamily.
int32_t storageFamily(int32_t code);

}  // namespace qrl
