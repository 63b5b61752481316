/*
 * Converts between 80-character message text and runs of at most 16 frames. Decoding walks the
 * frames once and appends what each one yields. Building normalises the text, works backwards from
 * its end to find the cheapest cover of the remainder at each position, then walks forward over
 * the stored choices to collect the items for encode_items. A structured item becomes a candidate
 * only if a round trip through the codec reproduces the text at that place.
 */
#include "vorq/message/frames.hpp"

#include <climits>

#include "vorq/message/grammar.hpp"
#include "vorq/message/source_codec.hpp"
#include "vorq/message/text.hpp"

namespace vorq {

// A bad frame is skipped but clears success for good, while later frames are still decoded. More
// than kMaxFrames frames also fail, with the first 16 still shown. Because final needs success, it
// reflects the closing frame's last flag. An empty list gives 80 blanks and false flags.
FramesText frames_to_message(const std::vector<std::string>& frames) {
  FramesText r;
  const int n = int(frames.size());
  if (n < 1) return r;
  bool success = n <= kMaxFrames, last = false;
  size_t pos = 0;
  const auto put = [&](char c) {
    if (pos < 80) r.text[pos] = c;
    ++pos;
  };
  for (int i = 0; i < std::min(n, kMaxFrames); ++i) {
    const DecodedFrame d = source_decode_frame(frames[size_t(i)]);
    const Formatted f = d.ok ? source_format_item(d.item) : Formatted{};
    if (!d.ok || !f.ok) {
      success = false;
      last = false;
      r.separator = false;
      continue;
    }
    if (d.item.kind != kChars) {
      for (char c : trim(f.text)) put(c);
      // The text starts as 80 blanks, so stepping over one position is enough to separate words.
      ++pos;
      r.separator = true;
    } else {
      for (int k = 0; k < 5; ++k) {
        const char c = d.item.text[size_t(k)];
        // '~' keeps a blank that was sent as a character visible; normalise_message_text turns it
        // back into a blank.
        put(c == ' ' ? '~' : c);
      }
      r.separator = false;
    }
    last = d.last;
  }
  r.success = success;
  r.final = success && last;
  return r;
}

// A blank is added only after a non-blank, so leading blanks vanish and runs shrink to one: "
// cq~~k1abc" becomes "CQ K1ABC" plus padding. Characters that code6_of_char rejects become '#'.
std::string normalise_message_text(std::string_view in) {
  const std::string t = fixed(in, 80);
  std::string out;
  for (char c : t) {
    if (c == '\0' || c == '~') c = ' ';
    c = upper(c);
    if (c != ' ' && code6_of_char(c) < 0) c = '#';
    if (c != ' ') out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return fixed(out, 80);
}

namespace {

std::vector<std::string> words_from(const std::string& t, size_t k, size_t L, int count) {
  std::vector<std::string> w;
  size_t i = k;
  while (int(w.size()) < count && i < L) {
    while (i < L && t[i] == ' ') ++i;
    if (i >= L) break;
    size_t j = i;
    while (j < L && t[j] != ' ') ++j;
    w.push_back(t.substr(i, j - i));
    i = j;
  }
  return w;
}

// The limit of six digits keeps stoi from overflowing; the largest accepted value is 131071.
bool number_word(const std::string& w, int& value) {
  if (w.empty() || w.size() > 6) return false;
  for (char c : w)
    if (!is_digit(c)) return false;
  value = std::stoi(w);
  return value < 131072;
}

struct Candidate {
  FrameItem item;
  int next;  // 0-based position after the item
  bool chars;
};

}  // namespace

BuiltMessage message_to_frames(std::string_view text_in, int mode, int mark_last) {
  BuiltMessage r;
  r.text = normalise_message_text(text_in);
  r.frames.assign(kMaxFrames, std::string(34, ' '));
  if (mode < 0 || mode > 2) return r;
  if (mode == 2) {
    const size_t L0 = trimmed_length(r.text);
    std::vector<std::string> w = words_from(r.text, 0, L0, 1000);
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      int v;
      std::string word = w[i];
      if (w[i] == "599" && i + 1 < w.size() && number_word(w[i + 1], v)) {
        // Writes the text that this same number item formats to, so that verify can match it
        // later. Both words are consumed, and a result longer than 80 characters leaves count at
        // -1.
        word = trim(source_format_item(make_number_item(1, 0, v)).text);
        ++i;
      }
      out += (out.empty() ? "" : " ") + word;
    }
    if (out.size() > 80) return r;
    r.text = fixed(out, 80);
  }
  const std::string& t = r.text;
  const int L = int(trimmed_length(t));
  if (L < 1) return r;  // no items: nothing to encode
  constexpr int kUnreachable = INT_MAX;
  std::vector<int> cost(size_t(L) + 1, kUnreachable), next(size_t(L) + 1, 0);
  std::vector<FrameItem> chosen(size_t(L) + 1);
  std::vector<bool> chosen_chars(size_t(L) + 1, false);
  cost[size_t(L)] = 0;
  // The unreachable test comes first because INT_MAX + 1 would overflow. At equal cost a
  // structured item beats plain characters, then the candidate reaching further wins, then the
  // lower rank of kind, form and flag.
  const auto relax = [&](int k, const Candidate& c) {
    if (cost[size_t(c.next)] == kUnreachable) return;
    const int nc = cost[size_t(c.next)] + 1;
    if (nc > kMaxFrames || nc > cost[size_t(k)]) return;
    bool take = nc < cost[size_t(k)];
    if (!take) {
      if (chosen_chars[size_t(k)] != c.chars) take = chosen_chars[size_t(k)] && !c.chars;
      else if (c.next != next[size_t(k)]) take = c.next > next[size_t(k)];
      else {
        const FrameItem& o = chosen[size_t(k)];
        take = c.item.kind * 100 + c.item.form * 2 + c.item.flag < o.kind * 100 + o.form * 2 + o.flag;
      }
    }
    if (take) {
      cost[size_t(k)] = nc;
      next[size_t(k)] = c.next;
      chosen[size_t(k)] = c.item;
      chosen_chars[size_t(k)] = c.chars;
    }
  };
  const auto verify = [&](int k, const FrameItem& item) {
    const EncodedFrame e = source_encode_frame(item, 0);
    if (!e.ok) return;
    const DecodedFrame d = source_decode_frame(e.frame);
    if (!d.ok) return;
    const Formatted f = source_format_item(d.item);
    if (!f.ok) return;
    const std::string s = trim(f.text);
    // The item must spell exactly what stands at k and end at a blank or the end of the text. That
    // blank is swallowed, since frames_to_message leaves one after a structured item.
    if (s.empty() || k + int(s.size()) > L || t.compare(size_t(k), s.size(), s) != 0) return;
    const int end = k + int(s.size());
    if (end == L) relax(k, {item, L, false});
    else if (t[size_t(end)] == ' ') relax(k, {item, end + 1, false});
  };
  for (int k = L - 1; k >= 0; --k) {
    // Plain characters may start anywhere, even inside a word. At five per frame, 80 characters
    // need exactly 16 frames, so this candidate alone can span the longest text.
    relax(k, {make_chars_item(t.substr(size_t(k), size_t(std::min(k + 5, L) - k)), 5), std::min(k + 5, L), true});
    if (k != 0 && t[size_t(k - 1)] != ' ') continue;
    const std::vector<std::string> w = words_from(t, size_t(k), size_t(L), 3);
    for (const std::string& word : w)
      if (word.size() < 14)
        for (int form = 0; form <= 5; ++form) verify(k, make_call_item(form, word));
    for (int p = 0; p < kPhrases; ++p) verify(k, make_phrase_item(p));
    if (w.empty()) continue;
    int v;
    if (number_word(w[0], v)) verify(k, make_number_item(0, 7, v));
    if (w[0].size() == 4) verify(k, make_grid_item(0, w[0]));
    if (w[0] == "599" && w.size() >= 2) {
      if (number_word(w[1], v)) {
        verify(k, make_number_item(1, 7, v));
        if (mode == 2) verify(k, make_number_item(1, 0, v));
      }
      if (w[1].size() == 4) verify(k, make_grid_item(1, w[1]));
      if ((w[1].size() == 2 || w[1].size() == 3) && (is_upper(w[1][0]) || is_upper(w[1][1]) || is_upper(w[1].back()))) {
        verify(k, make_short_text_item(1, 3, w[1]));
        if (mode == 2) verify(k, make_short_text_item(1, 0, w[1]));
      }
    }
    if (w.size() >= 2 && (w[0].size() == 2 || w[0].size() == 3)) {
      const size_t nd = w[0].size() - 1;
      bool digits = true;
      for (size_t i = 0; i < nd; ++i) digits = digits && is_digit(w[0][i]);
      if (digits) verify(k, make_field_day_item(std::stoi(w[0].substr(0, nd)), w[0].substr(nd), section_index(w[1])));
    }
  }
  if (cost[0] == kUnreachable || cost[0] > kMaxFrames) return r;
  std::vector<FrameItem> items;
  for (int k = 0; k < L; k = next[size_t(k)]) {
    items.push_back(chosen[size_t(k)]);
    r.starts.push_back(k + 1);
  }
  const EncodedItems e = encode_items(items, mark_last);
  if (!e.ok) {
    r.starts.clear();
    return r;
  }
  for (int j = 0; j < e.count; ++j) r.frames[size_t(j)] = e.frames[size_t(j)];
  r.count = e.count;
  return r;
}

}  // namespace vorq
