#include "remote/mcp_core/terminal_views.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "base/word_bytes.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/pty/output_clean.hpp"
#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::mcp_core {
namespace {

// Places in the output at most this far apart are remembered, so that cutting the
// oldest output re-reads at most about this much to find where its text is cut.
constexpr std::uint64_t kMarkSpacing = 256;

std::size_t count_chars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::ranges::count_if(utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The characters of `utf8` from the `skip`-th on (counted from 0).
std::string_view chars_from(std::string_view utf8, std::size_t skip) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (skip-- == 0) return utf8.substr(i);
  }
  return {};
}

// Follows the escape-stripping reader over the output byte by byte, only as far as it
// needs to tell where its text can be cut: right after a line feed read as text, the
// reader is in its ground state, so the text of what comes before and of what comes after
// add up to the text of the whole.
class CutScan {
 public:
  /// Where the next byte that can change the reader's state lies in `bytes` from `i` on:
  /// `i` itself unless the reader is reading text, where only a line feed, a carriage
  /// return or an escape does (text runs are passed eight bytes at a time).
  std::size_t next_change(std::string_view bytes, std::size_t i) const {
    if (mode_ != Mode::text) return i;
    for (; bytes.size() - i >= 8; i += 8) {
      const std::uint64_t w = load_word(bytes.data() + i);
      if (word_has_byte(w, '\n') || word_has_byte(w, '\r') || word_has_byte(w, 0x1B)) break;
    }
    while (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != 0x1B) ++i;
    return i;
  }

  /// Takes the next byte; true when the text can be cut right after it.
  bool step(std::uint8_t b) {
    switch (mode_) {
      case Mode::cr:
        mode_ = Mode::text;
        if (b == '\n') return true;  // CR LF is one line end
        return step(b);
      case Mode::esc:
        mode_ = b == '[' ? Mode::csi : b == ']' ? Mode::osc : Mode::text;  // else a two-character escape
        return false;
      case Mode::csi:
        if (b >= 0x40 && b <= 0x7E) mode_ = Mode::text;
        return false;
      case Mode::osc:
        if (b == 0x07) mode_ = Mode::text;
        if (b == 0x1B) mode_ = Mode::osc_esc;
        return false;
      case Mode::osc_esc:
        mode_ = b == '\\' ? Mode::text : Mode::osc;
        return false;
      case Mode::text:
        break;
    }
    if (b == 0x1B) mode_ = Mode::esc;
    if (b == '\r') mode_ = Mode::cr;
    return b == '\n';
  }

 private:
  enum class Mode : std::uint8_t { text, cr, esc, csi, osc, osc_esc };
  Mode mode_ = Mode::text;
};

}  // namespace

struct McpTerminalViews::View {
  View(std::uint16_t cols, std::uint16_t rows) : screen(cols, rows) {}

  std::weak_ptr<client::TrpRemoteClient> client;
  std::uint16_t term_num = 0;
  pty::VtScreenBuffer screen;
  std::optional<McpTermExit> exit;
  // Characters of the text already given out; may pass the text's end after a cut.
  std::uint64_t read_cursor = 0;

  // The retained output is buf[head..]; `start` is its first byte's offset in the whole
  // output since the view was made.
  std::string buf;
  std::size_t head = 0;
  std::uint64_t start = 0;
  // Where the text can be cut, oldest first: the offset and the characters of the text
  // before it, counted from `origin` (the count at `start` is `origin`).
  struct Mark {
    std::uint64_t pos = 0;
    std::uint64_t chars = 0;
  };
  std::deque<Mark> marks;
  std::uint64_t origin = 0;
  CutScan scan;  // the reader's state at the end of the output
  // The text of the output from `fresh_pos` (a cut place, the last mark when the agent last
  // read) to the last mark, as the marks were placed: a read that is behind the last mark
  // takes it from here instead of reading the output again. `fresh_chars` counts the
  // characters before `fresh_pos` as the marks do. Valid while `fresh_valid`.
  std::string fresh;
  std::uint64_t fresh_pos = 0;
  std::uint64_t fresh_chars = 0;
  bool fresh_valid = false;

  std::string_view raw() const { return std::string_view(buf).substr(head); }
  std::uint64_t end() const { return start + raw().size(); }
  std::string_view raw_from(std::uint64_t pos) const { return raw().substr(pos - start); }
  std::string_view raw_between(std::uint64_t from, std::uint64_t to) const {
    return raw().substr(from - start, to - from);
  }
  // The last mark, or the start of the output with no characters before it.
  Mark base() const { return marks.empty() ? Mark{start, origin} : marks.back(); }

  void add_mark(std::uint64_t pos) {
    const Mark b = base();
    const std::string text = pty::strip_ansi_for_incremental(raw_between(b.pos, pos));
    const Mark m{pos, b.chars + count_chars(text)};
    if (fresh_valid) fresh += text;
    // The newest mark moves forward until it is far enough from the one before it.
    if (marks.size() >= 2 && pos - marks[marks.size() - 2].pos < kMarkSpacing) {
      marks.back() = m;
    } else {
      marks.push_back(m);
    }
  }

  // The characters of the text of the output before `pos`, read on its own from `start`:
  // counted up to the last mark before `pos` (the reader is in its ground state there),
  // read only from there on.
  std::uint64_t chars_before(std::uint64_t pos) const {
    const auto after = std::ranges::upper_bound(marks, pos, {}, &Mark::pos);
    const Mark m = after == marks.begin() ? Mark{start, origin} : *std::prev(after);
    return m.chars - origin + count_chars(pty::strip_ansi_for_incremental(raw_between(m.pos, pos)));
  }

  // Reads `from` to the end with `scan`, marking where the text can be cut.
  void mark_cuts(std::uint64_t from) {
    const std::string_view bytes = raw_from(from);
    std::uint64_t last_cut = 0;
    for (std::size_t i = scan.next_change(bytes, 0); i < bytes.size(); i = scan.next_change(bytes, i + 1)) {
      if (!scan.step(static_cast<std::uint8_t>(bytes[i]))) continue;
      last_cut = from + i + 1;
      if (last_cut - base().pos >= kMarkSpacing) add_mark(last_cut);
    }
    if (last_cut > base().pos) add_mark(last_cut);
  }

  void absorb(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    (void)screen.feed(bytes);
    const std::uint64_t from = end();
    buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    mark_cuts(from);
    if (raw().size() > kMaxRetainedTermOutput) cut_front(raw().size() - kMaxRetainedTermOutput);
  }

  // Drops the oldest `excess` bytes. The read position loses the characters of the text of
  // the dropped bytes read on their own; the text of what stays is read from its new first
  // byte, which may lie inside a sequence, so the marks are checked against a fresh read.
  void cut_front(std::size_t excess) {
    const std::uint64_t new_start = start + excess;
    read_cursor -= std::min(read_cursor, chars_before(new_start));
    if (fresh_pos < new_start) forget_fresh();
    while (!marks.empty() && marks.front().pos < new_start) marks.pop_front();
    head += excess;
    start = new_start;
    if (head > buf.size() / 2) {
      buf.erase(0, head);
      head = 0;
    }
    // A fresh read from the new start agrees with the marks from the first mark where it
    // too can cut; the characters before that mark set the new origin.
    CutScan fresh;
    const std::string_view bytes = raw();
    auto mark = marks.begin();
    // Whether the fresh read can cut at `pos` where a mark lies (the marks past it are left).
    const auto agrees_at = [&](std::uint64_t pos) {
      while (mark != marks.end() && mark->pos < pos) ++mark;
      return mark != marks.end() && mark->pos == pos;
    };
    std::optional<std::uint64_t> agreed;
    if (agrees_at(start)) agreed = start;
    for (std::size_t i = fresh.next_change(bytes, 0); !agreed && mark != marks.end() && i < bytes.size();
         i = fresh.next_change(bytes, i + 1)) {
      if (fresh.step(static_cast<std::uint8_t>(bytes[i])) && agrees_at(start + i + 1)) agreed = start + i + 1;
    }
    if (agreed) {
      origin = mark->chars - count_chars(pty::strip_ansi_for_incremental(raw_between(start, *agreed)));
      marks.erase(marks.begin(), mark);
      return;
    }
    // They never agree: read the whole retained output afresh.
    forget_fresh();
    marks.clear();
    origin = 0;
    scan = CutScan{};
    mark_cuts(start);
  }

  void forget_fresh() {
    fresh_valid = false;
    std::string().swap(fresh);
  }

  std::string take() {
    const Mark b = base();
    const std::string tail = pty::strip_ansi_for_incremental(raw_from(b.pos));
    const std::uint64_t at_base = b.chars - origin;
    const std::uint64_t n = at_base + count_chars(tail);
    const std::uint64_t from = std::min(read_cursor, n);
    read_cursor = n;
    std::string out;
    if (from >= at_base) {
      out = chars_from(tail, from - at_base);
    } else if (fresh_valid && from + origin >= fresh_chars) {
      // Behind the last mark but not before the last read's mark: the marks' own text.
      fresh += tail;
      out = chars_from(fresh, from + origin - fresh_chars);
    } else {
      // Read from the last mark not past the agent's position.
      const auto after = std::ranges::upper_bound(marks, from + origin, {}, &Mark::chars);
      const Mark m = after == marks.begin() ? Mark{start, origin} : *std::prev(after);
      const std::string text = pty::strip_ansi_for_incremental(raw_from(m.pos));
      out = chars_from(text, from - (m.chars - origin));
    }
    fresh.clear();
    fresh_pos = b.pos;
    fresh_chars = b.chars;
    fresh_valid = true;
    return out;
  }
};

McpTerminalViews::McpTerminalViews() = default;
McpTerminalViews::~McpTerminalViews() = default;

std::optional<std::uint16_t> McpTerminalViews::term_num_on(std::string_view host_id, std::string_view term_id,
                                                           const McpClient& client) {
  std::lock_guard lock(mu_);
  const auto found = views_.find(Key(host_id, term_id));
  if (found == views_.end() || !client || found->second->client.lock() != client) return std::nullopt;
  return found->second->term_num;
}

void McpTerminalViews::attach(std::string_view host_id, std::string_view term_id, const McpClient& client,
                              std::uint16_t term_num, std::uint16_t cols, std::uint16_t rows,
                              std::span<const std::uint8_t> replay) {
  auto view = std::make_unique<View>(cols, rows);
  view->client = client;
  view->term_num = term_num;
  view->absorb(replay);
  std::lock_guard lock(mu_);
  auto& slot = views_[Key(host_id, term_id)];
  if (slot && slot->exit) view->exit = std::move(slot->exit);
  slot = std::move(view);
}

std::optional<std::string> McpTerminalViews::absorb_and_take(std::string_view host_id, std::string_view term_id,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::optional<McpTermExit> exit) {
  std::lock_guard lock(mu_);
  const auto found = views_.find(Key(host_id, term_id));
  if (found == views_.end()) return std::nullopt;
  View& v = *found->second;
  v.absorb(bytes);
  if (exit) v.exit = std::move(exit);
  return v.take();
}

McpTermRead McpTerminalViews::absorb_and_read(std::string_view host_id, std::string_view term_id,
                                              std::span<const std::uint8_t> bytes, std::optional<McpTermExit> exit,
                                              McpTermReadMode mode, std::size_t scrollback_lines) {
  std::lock_guard lock(mu_);
  const auto found = views_.find(Key(host_id, term_id));
  if (found == views_.end()) return {{}, std::move(exit)};
  View& v = *found->second;
  v.absorb(bytes);
  if (exit) v.exit = std::move(exit);
  McpTermRead out;
  switch (mode) {
    case McpTermReadMode::vt_snapshot:
      out.text = v.screen.render_plain_text(scrollback_lines);
      break;
    case McpTermReadMode::incremental:
      out.text = v.take();
      break;
    case McpTermReadMode::full_ring:
      out.text = pty::strip_ansi_for_incremental(v.raw());
      break;
  }
  out.exited = std::exchange(v.exit, std::nullopt);
  return out;
}

void McpTerminalViews::resize(std::string_view host_id, std::string_view term_id, std::uint16_t cols,
                              std::uint16_t rows) {
  std::lock_guard lock(mu_);
  if (const auto found = views_.find(Key(host_id, term_id)); found != views_.end()) {
    found->second->screen.resize(cols, rows);
  }
}

bool McpTerminalViews::remove(std::string_view host_id, std::string_view term_id) {
  std::unique_ptr<View> gone;  // dropped after the lock
  std::lock_guard lock(mu_);
  const auto found = views_.find(Key(host_id, term_id));
  if (found == views_.end()) return false;
  gone = std::move(found->second);
  views_.erase(found);
  return true;
}

void McpTerminalViews::drop_host(std::string_view host_id) {
  std::lock_guard lock(mu_);
  std::erase_if(views_, [&](const auto& entry) { return entry.first.first == host_id; });
}

bool McpTerminalViews::has_host(std::string_view host_id) {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(views_, [&](const auto& entry) { return entry.first.first == host_id; });
}

void McpTerminalViews::clear() {
  std::lock_guard lock(mu_);
  views_.clear();
}

std::size_t McpTerminalViews::size() {
  std::lock_guard lock(mu_);
  return views_.size();
}

}  // namespace tavo::remote::mcp_core
