// The default text form ("%v") of a JSON value, kept apart from util/text so that plain text helpers do not
// pull in the JSON library. Thread-safe: a pure function.
#pragma once

#include <string>

#include "util/json.h"

namespace util::text {

// %v of a JSON value: text unchanged; a number as numberDefaultText; "true"/"false"; null as "<nil>"; a list
// as "[" + its items in this same form, separated by single blanks, + "]" (so ["{","b"] gives "[{ b]"); an
// object as its compact JSON.
std::string defaultText(const json::Value& value);

}  // namespace util::text
