// The browser's identifiers. They live for the whole process, not for one browser: a plug-in
// keeps the identifiers it was given for the life of its library, and in unit tests that
// library is the test executable, which outlives every browser it creates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npapi/npapi.h"

namespace tolvex::testbrowser::detail {

struct IdentifierRecord {
    bool isString;
    std::string name;  // string identifiers
    int32_t number;    // integer identifiers
};

// Interned: the same name, or the same integer, always gives the same identifier.
NPIdentifier stringIdentifier(std::string_view name);
NPIdentifier intIdentifier(int32_t number);

// The record behind an identifier, or null for a value that is no identifier of ours.
const IdentifierRecord* findIdentifier(NPIdentifier identifier);

// The name of a string identifier, the decimal text of an integer one.
std::string identifierText(NPIdentifier identifier);

}  // namespace tolvex::testbrowser::detail
