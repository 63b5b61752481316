// Word classes and tables of the 77-bit message format that the call and frame codecs use.
#pragma once

#include <string>
#include <string_view>

namespace vorq {

// Word tests work on the trimmed word.
bool is_standard_call(std::string_view word);
bool is_hashed_word(std::string_view word);
bool is_cq_modifier(std::string_view word);

// Tables numbered from 1; names are three characters, blank-padded.
std::string section_name(int n);
int section_index(std::string_view text);  // first three characters; -1 when none
std::string state_name(int n);
int state_index(std::string_view text);
inline constexpr int kSections = 86;
inline constexpr int kStates = 171;

}  // namespace vorq
