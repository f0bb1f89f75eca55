// The byte parser of the terminal screen model: ground text with UTF-8, escape, CSI and OSC
// sequences, and the strings (device control, SOS, PM, APC) that are consumed unread.

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::pty {

/// The numbers of one CSI: at most 24 pieces split at ';' and ':'. A piece that follows a
/// ':' is a sub-parameter of the piece before it (only colour selections use them).
struct VtScreenBuffer::CsiParams {
  std::array<std::uint16_t, kMaxCsiParams> value{};
  std::uint32_t sub_mask = 0;  // bit i: piece i follows a ':'
  std::size_t count = 0;

  bool is_sub(std::size_t i) const { return (sub_mask >> i) & 1u; }
  /// The first parameter, or `fallback` when there are none.
  std::uint16_t first_or(std::uint16_t fallback) const { return count ? value[0] : fallback; }
  /// The first parameter when present and not 0, else 1.
  std::uint16_t n() const { return count && value[0] ? value[0] : 1; }
};

namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint32_t kReplacement = 0xFFFD;

/// One parameter piece: trimmed of spaces, an optional '+' and decimal digits; anything
/// else, or a number past 32 bits, reads 0; numbers past 65535 read 65535.
std::uint16_t read_piece(const std::uint8_t* s, std::size_t len) {
  while (len > 0 && s[0] == ' ') ++s, --len;
  while (len > 0 && s[len - 1] == ' ') --len;
  if (len > 0 && s[0] == '+') ++s, --len;
  if (len == 0) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535));
}

/// Decodes a complete multi-byte UTF-8 sequence; malformed ones (overlong, surrogate, past
/// U+10FFFF) give U+FFFD.
std::uint32_t decode_utf8(const std::array<std::uint8_t, 4>& b, std::size_t len) {
  std::uint32_t c = 0;
  std::uint32_t min = 0;
  switch (len) {
    case 2:
      c = b[0] & 0x1Fu;
      min = 0x80;
      break;
    case 3:
      c = b[0] & 0x0Fu;
      min = 0x800;
      break;
    default:
      c = b[0] & 0x07u;
      min = 0x10000;
      break;
  }
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (b[i] & 0x3Fu);
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

std::uint16_t saturating_add(std::uint16_t a, std::uint16_t b, std::uint16_t limit) {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, limit));
}

std::uint8_t byte_of(std::uint16_t v) { return static_cast<std::uint8_t>(std::min<std::uint16_t>(v, 255)); }

/// The colour of a colon-form selection (38:5:N, 38:2:CS:R:G:B, or 38:2:R:G:B without the
/// colour space), the pieces after the 38 or 48 given; nothing for other forms.
std::optional<VtColor> colon_colour(const std::uint16_t* sub, std::size_t n) {
  if (n >= 2 && sub[0] == 5) return VtColor::palette(byte_of(sub[1]));
  if (sub[0] != 2) return std::nullopt;
  if (n >= 5) return VtColor::direct(byte_of(sub[2]), byte_of(sub[3]), byte_of(sub[4]));
  if (n == 4) return VtColor::direct(byte_of(sub[1]), byte_of(sub[2]), byte_of(sub[3]));
  return std::nullopt;
}

}  // namespace

VtFeedEvents VtScreenBuffer::feed(std::string_view bytes) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

VtFeedEvents VtScreenBuffer::feed(std::span<const std::uint8_t> bytes) {
  VtFeedEvents events;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case VtParseState::Ground:
        if (utf8_count_ == 0 && *p >= 0x20 && *p <= 0x7E) {
          const std::uint8_t* run = p + 1;
          while (run < end && *run >= 0x20 && *run <= 0x7E) ++run;
          put_ascii_run(p, static_cast<std::size_t>(run - p));
          p = run;
        } else {
          ground_byte(*p++, events);
        }
        break;
      case VtParseState::Escape:
        escape_byte(*p++);
        break;
      case VtParseState::EscapeSkip:
        ++p;
        state_ = VtParseState::Ground;
        break;
      case VtParseState::Csi:
        csi_byte(*p++);
        break;
      case VtParseState::Osc: {
        // The body up to the next BEL or ESC goes in at once.
        const std::uint8_t* stop = p;
        while (stop < end && *stop != kBel && *stop != kEsc) ++stop;
        const std::size_t room = kMaxOscBytes - osc_buffer_.size();
        osc_buffer_.append(reinterpret_cast<const char*>(p),
                           std::min<std::size_t>(room, static_cast<std::size_t>(stop - p)));
        p = stop;
        if (p < end) osc_byte(*p++, events);
        break;
      }
      case VtParseState::OscEscape:
      case VtParseState::StringEscape:
        osc_byte(*p++, events);
        break;
      case VtParseState::String: {
        const std::uint8_t* stop = p;
        while (stop < end && *stop != kBel && *stop != kEsc) ++stop;
        p = stop;
        if (p < end) {
          state_ = *p == kBel ? VtParseState::Ground : VtParseState::StringEscape;
          ++p;
        }
        break;
      }
    }
  }
  return events;
}

void VtScreenBuffer::put_ascii_run(const std::uint8_t* text, std::size_t n) {
  VtCell cell{U' ', style_.fg, style_.bg, style_.attrs, 1};
  auto& grid = active();
  std::size_t i = 0;
  while (i < n) {
    if (wrap_pending_) {
      wrap_pending_ = false;
      cursor_col_ = 0;
      index();
    }
    VtCell* row = grid[cursor_row_].data() + cursor_col_;
    const std::size_t room = cols_ - cursor_col_;
    const std::size_t take = std::min(room, n - i);
    std::size_t k = 0;
    // Plain cells are overwritten in place; halves of double-width characters take the
    // general path, which mends their other half.
    for (; k < take && row[k].width == 1; ++k) {
      cell.ch = text[i + k];
      std::memcpy(&row[k], &cell, sizeof cell);  // one 16-byte store, padding included
    }
    i += k;
    if (k < take) {
      cursor_col_ = static_cast<std::uint16_t>(cursor_col_ + k);
      put_char(text[i++]);
    } else if (k < room) {
      cursor_col_ = static_cast<std::uint16_t>(cursor_col_ + k);
    } else {
      cursor_col_ = static_cast<std::uint16_t>(cols_ - 1);
      wrap_pending_ = true;
    }
  }
}

void VtScreenBuffer::ground_byte(std::uint8_t b, VtFeedEvents& events) {
  if (utf8_expected_ != 0) {
    if ((b & 0xC0) == 0x80) {
      utf8_pending_[utf8_count_++] = b;
      if (utf8_count_ == utf8_expected_) {
        const std::uint32_t c = decode_utf8(utf8_pending_, utf8_count_);
        utf8_count_ = utf8_expected_ = 0;
        put_char(c);
      }
      return;
    }
    utf8_count_ = utf8_expected_ = 0;
    put_char(kReplacement);
  }
  switch (b) {
    case 0x07:
      events.bell = true;
      return;
    case 0x08:
      wrap_pending_ = false;
      if (cursor_col_ > 0) --cursor_col_;
      return;
    case 0x09:
      wrap_pending_ = false;
      cursor_col_ = static_cast<std::uint16_t>(std::min((cursor_col_ / 8 + 1) * 8, cols_ - 1));
      return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      wrap_pending_ = false;
      index();
      return;
    case 0x0D:
      wrap_pending_ = false;
      cursor_col_ = 0;
      return;
    case kEsc:
      state_ = VtParseState::Escape;
      return;
    default:
      break;
  }
  if (b >= 0x20 && b <= 0x7E) {
    put_char(b);
  } else if ((b >= 0x80 && b <= 0xC1) || b >= 0xF5) {
    put_char(kReplacement);
  } else if (b >= 0xC2) {
    utf8_pending_[0] = b;
    utf8_count_ = 1;
    utf8_expected_ = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  // Other C0 controls and DEL are ignored.
}

void VtScreenBuffer::escape_byte(std::uint8_t b) {
  state_ = VtParseState::Ground;
  switch (b) {
    case '#':
    case '(':
    case ')':
    case '*':
    case '+':
      state_ = VtParseState::EscapeSkip;  // designations are not supported
      break;
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      wrap_pending_ = false;
      index();
      break;
    case 'E':
      wrap_pending_ = false;
      cursor_col_ = 0;
      index();
      break;
    case 'M':
      wrap_pending_ = false;
      reverse_index();
      break;
    case '[':
      csi_len_ = 0;
      csi_private_marker_ = 0;
      state_ = VtParseState::Csi;
      break;
    case ']':
      osc_buffer_.clear();
      state_ = VtParseState::Osc;
      break;
    case 'P':
    case 'X':
    case '^':
    case '_':
      // Device control, SOS, PM and APC strings: their bodies are not text.
      state_ = VtParseState::String;
      break;
    case 'c':
      *this = VtScreenBuffer(cols_, rows_);
      break;
    default:
      break;  // a stray ST, ESC and everything else are ignored
  }
}

void VtScreenBuffer::csi_byte(std::uint8_t b) {
  if (b == kEsc) {
    state_ = VtParseState::Escape;
  } else if (b >= 0x3C && b <= 0x3F && csi_len_ == 0) {
    csi_private_marker_ = b;
  } else if (b >= 0x20 && b <= 0x3F) {
    if (csi_len_ < kMaxCsiParamBytes) csi_params_[csi_len_++] = b;
  } else if (b >= 0x40 && b <= 0x7E) {
    state_ = VtParseState::Ground;
    dispatch_csi(b);
  } else {
    state_ = VtParseState::Ground;  // abandoned; the byte goes with it
  }
}

void VtScreenBuffer::osc_byte(std::uint8_t b, VtFeedEvents& events) {
  const bool string = state_ == VtParseState::String || state_ == VtParseState::StringEscape;
  const bool after_esc = state_ == VtParseState::OscEscape || state_ == VtParseState::StringEscape;
  if (after_esc) {
    if (b == '\\') {
      if (!string) finish_osc(events);
      state_ = VtParseState::Ground;
      return;
    }
    // Interrupted by another sequence: the body is dropped and the byte starts the new one.
    osc_buffer_.clear();
    escape_byte(b);
    return;
  }
  if (b == kBel) {
    finish_osc(events);
    state_ = VtParseState::Ground;
  } else if (b == kEsc) {
    state_ = VtParseState::OscEscape;
  } else if (osc_buffer_.size() < kMaxOscBytes) {
    osc_buffer_.push_back(static_cast<char>(b));
  }
}

void VtScreenBuffer::dispatch_csi(std::uint8_t final_byte) {
  CsiParams p;
  if (csi_len_ > 0) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= csi_len_ && p.count < kMaxCsiParams; ++i) {
      if (i < csi_len_ && csi_params_[i] != ';' && csi_params_[i] != ':') continue;
      if (start > 0 && csi_params_[start - 1] == ':') p.sub_mask |= 1u << p.count;
      p.value[p.count++] = read_piece(csi_params_.data() + start, i - start);
      start = i + 1;
    }
  }
  if (csi_private_marker_ != 0) {
    if (csi_private_marker_ == '?' && (final_byte == 'h' || final_byte == 'l') && p.count > 0)
      set_private_modes(p, final_byte == 'h');
    return;
  }
  const std::uint16_t n = p.n();
  const auto last_row = static_cast<std::uint16_t>(rows_ - 1);
  const auto last_col = static_cast<std::uint16_t>(cols_ - 1);
  // An absolute position: 0 when absent, else the 1-based parameter (0 counting as 1).
  auto absolute = [&](std::size_t i, std::uint16_t limit) -> std::uint16_t {
    if (i >= p.count) return 0;
    return std::min<std::uint16_t>(limit, p.value[i] ? p.value[i] - 1 : 0);
  };
  switch (final_byte) {
    case '@':
      insert_chars(n);
      return;
    case 'A': {
      const std::uint16_t row = cursor_row_ > n ? cursor_row_ - n : 0;
      cursor_row_ = (cursor_row_ >= scroll_top_ && row < scroll_top_) ? scroll_top_ : row;
      break;
    }
    case 'B': {
      const std::uint16_t limit = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ : last_row;
      cursor_row_ = saturating_add(cursor_row_, n, limit);
      break;
    }
    case 'C':
      cursor_col_ = saturating_add(cursor_col_, n, last_col);
      break;
    case 'D':
      cursor_col_ = cursor_col_ > n ? cursor_col_ - n : 0;
      break;
    case 'E':
      cursor_col_ = 0;
      cursor_row_ = saturating_add(cursor_row_, n, last_row);
      break;
    case 'F':
      cursor_col_ = 0;
      cursor_row_ = cursor_row_ > n ? cursor_row_ - n : 0;
      break;
    case 'G':
    case '`':
      cursor_col_ = absolute(0, last_col);
      break;
    case 'H':
    case 'f':
      cursor_row_ = absolute(0, last_row);
      cursor_col_ = absolute(1, last_col);
      break;
    case 'J':
      erase_in_display(p.first_or(0));
      break;
    case 'K':
      erase_in_line(p.first_or(0));
      break;
    case 'L':
      insert_lines(n);
      return;
    case 'M':
      delete_lines(n);
      return;
    case 'P':
      delete_chars(n);
      return;
    case 'S':
      scroll_up_region(n, false);
      return;
    case 'T':
      scroll_down_region(n);
      return;
    case 'X': {
      VtRow& row = active()[cursor_row_];
      erase_cells(row, cursor_col_, std::min<std::size_t>(cols_, std::size_t{cursor_col_} + n));
      return;
    }
    case 'd':
      cursor_row_ = absolute(0, last_row);
      break;
    case 'm':
      select_graphic_rendition(p);
      return;
    case 'r': {
      const std::uint16_t top = absolute(0, last_row);
      const std::uint16_t bottom =
          std::min<std::uint16_t>(last_row, (p.count > 1 && p.value[1] ? p.value[1] : rows_) - 1);
      scroll_top_ = top < bottom ? top : 0;
      scroll_bottom_ = top < bottom ? bottom : last_row;
      cursor_row_ = 0;
      cursor_col_ = 0;
      break;
    }
    case 's':
      save_cursor();
      return;
    case 'u':
      restore_cursor();
      break;
    default:
      return;  // not supported; nothing is ever answered
  }
  wrap_pending_ = false;
}

void VtScreenBuffer::set_private_modes(const CsiParams& p, bool on) {
  for (std::size_t i = 0; i < p.count; ++i) {
    switch (p.value[i]) {
      case 1:
        app_cursor_keys_ = on;
        break;
      case 25:
        cursor_visible_ = on;
        break;
      case 2004:
        bracketed_paste_ = on;
        break;
      case 47:
      case 1047:
      case 1049:
        set_alt_screen(on, p.value[i] == 1049);
        break;
      default:
        break;
    }
  }
}

void VtScreenBuffer::select_graphic_rendition(const CsiParams& p) {
  if (p.count == 0) {
    style_ = VtStyle{};
    return;
  }
  std::size_t i = 0;
  while (i < p.count) {
    const std::uint16_t code = p.value[i];
    std::size_t group_end = i + 1;
    while (group_end < p.count && p.is_sub(group_end)) ++group_end;
    if (group_end > i + 1) {
      // A parameter with sub-parameters stands alone: they never spill into other codes.
      if (code == 38 || code == 48) {
        if (auto c = colon_colour(&p.value[i + 1], group_end - i - 1))
          (code == 38 ? style_.fg : style_.bg) = *c;
        i = group_end;
        continue;
      }
      i = group_end - 1;  // other codes take effect without their sub-parameters
    }
    ++i;
    switch (code) {
      case 0:
        style_ = VtStyle{};
        break;
      case 1:
        style_.attrs |= kVtBold;
        break;
      case 2:
        style_.attrs |= kVtDim;
        break;
      case 3:
        style_.attrs |= kVtItalic;
        break;
      case 4:
        style_.attrs |= kVtUnderline;
        break;
      case 7:
        style_.attrs |= kVtInverse;
        break;
      case 22:
        style_.attrs &= static_cast<std::uint8_t>(~(kVtBold | kVtDim));
        break;
      case 23:
        style_.attrs &= static_cast<std::uint8_t>(~kVtItalic);
        break;
      case 24:
        style_.attrs &= static_cast<std::uint8_t>(~kVtUnderline);
        break;
      case 27:
        style_.attrs &= static_cast<std::uint8_t>(~kVtInverse);
        break;
      case 38:
      case 48: {
        VtColor& target = code == 38 ? style_.fg : style_.bg;
        const std::size_t more = p.count - i;
        if (more >= 2 && p.value[i] == 5) {
          target = VtColor::palette(byte_of(p.value[i + 1]));
          i += 2;
        } else if (more >= 4 && p.value[i] == 2) {
          target = VtColor::direct(byte_of(p.value[i + 1]), byte_of(p.value[i + 2]),
                                   byte_of(p.value[i + 3]));
          i += 4;
        }
        break;
      }
      case 39:
        style_.fg = VtColor{};
        break;
      case 49:
        style_.bg = VtColor{};
        break;
      default:
        if (code >= 30 && code <= 37) {
          style_.fg = VtColor::palette(static_cast<std::uint8_t>(code - 30));
        } else if (code >= 40 && code <= 47) {
          style_.bg = VtColor::palette(static_cast<std::uint8_t>(code - 40));
        } else if (code >= 90 && code <= 97) {
          style_.fg = VtColor::palette(static_cast<std::uint8_t>(code - 82));
        } else if (code >= 100 && code <= 107) {
          style_.bg = VtColor::palette(static_cast<std::uint8_t>(code - 92));
        }
        break;
    }
  }
}

void VtScreenBuffer::finish_osc(VtFeedEvents& events) {
  interpret_osc(osc_buffer_, events);
  osc_buffer_.clear();
  // A long body's storage is not kept for the life of the session.
  if (osc_buffer_.capacity() > 4096) osc_buffer_.shrink_to_fit();
}

void VtScreenBuffer::interpret_osc(std::string_view body, VtFeedEvents& events) {
  const std::size_t semi = body.find(';');
  if (semi == std::string_view::npos || !is_valid_utf8(body)) return;
  const std::string_view code = trim_white_space(body.substr(0, semi));
  std::string_view payload = body.substr(semi + 1);
  if (code == "0" || code == "2") {
    osc_title_ = std::string(first_chars(payload, kMaxTitleChars));
    events.title = osc_title_;
  } else if (code == "7") {
    if (payload.size() >= 7 && payload.starts_with("file://")) {
      const std::size_t slash = payload.find('/', 7);
      if (slash != std::string_view::npos) payload = payload.substr(slash);
    }
    payload = first_chars(payload, kMaxCwdChars);
    if (payload.empty()) return;
    osc_cwd_ = std::string(payload);
    events.cwd = osc_cwd_;
  } else if (code == "52") {
    const std::size_t next = payload.find(';');
    if (next == std::string_view::npos) return;
    const std::string_view data = trim_white_space(payload.substr(next + 1));
    if (data.empty() || data == "?" || data.size() > kMaxOscBytes) return;
    events.clipboard.emplace(data.begin(), data.end());
  }
}

}  // namespace tavo::remote::pty
