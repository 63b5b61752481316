#pragma once
// The fields of a one-line channel specification ("id=voice1,frequency=14.250M,...").
#include <map>
#include <string>

// At most 4096 characters without line breaks, else `invalid`; each comma-separated item a
// key=value pair with neither part empty and no key twice, else `bad_field`.
std::map<std::string, std::string> channel_fields(const std::string& text, const std::string& invalid,
                                                  const std::string& bad_field);

// A channel id: 1..32 characters from A-Z, a-z, 0-9, '_' and '-'.
bool valid_channel_id(const std::string& text);
