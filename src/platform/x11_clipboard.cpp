/*
 * Shares text with other X11 programs through the CLIPBOARD selection, in both directions. One
 * thread reads the connection's events. It answers requests for our text, counts changes of owner
 * and passes on the answers to our own requests. Reading foreign text sends a request from the
 * caller's thread, then sleeps on a condition variable until that thread reports the answer or the
 * time is up. Callers also read replies on the same connection, which can leave events queued
 * inside xcb where poll does not see them, so they wake the thread through an eventfd afterwards.
 */
#include "platform/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// How long another client has to answer a request for its text.
constexpr auto kOwnerAnswerBound = 500ms;

// xcb hands out replies from malloc and leaves freeing to the caller; a null reply is fine here.
// Copying one would free it twice.
template <class T>
struct FreeReply {
  T* p;
  ~FreeReply() { std::free(p); }
};

// The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE means that
// the request itself failed.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  FreeReply<xcb_intern_atom_reply_t> r{
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
  return r.p != nullptr ? r.p->atom : XCB_ATOM_NONE;
}

class X11Pasteboard final : public Pasteboard {
 public:
  // Every early return leaves cleanup to the destructor, which therefore has to cope with a
  // half-built object: no thread yet, wake_ still -1, a connection in error.
  static std::shared_ptr<X11Pasteboard> open(const std::string& display) {
    auto b = std::shared_ptr<X11Pasteboard>(new X11Pasteboard);
    int screen_no = 0;
    b->conn_ = xcb_connect(display.c_str(), &screen_no);
    if (b->conn_ == nullptr || xcb_connection_has_error(b->conn_) != 0) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(b->conn_));
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return nullptr;
    b->window_ = xcb_generate_id(b->conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selections belong to windows, so this one exists to own ours and to receive the property
    // that holds another owner's answer.
    xcb_create_window(b->conn_, XCB_COPY_FROM_PARENT, b->window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    b->clipboard_ = intern(b->conn_, "CLIPBOARD");
    b->utf8_ = intern(b->conn_, "UTF8_STRING");
    b->targets_ = intern(b->conn_, "TARGETS");
    b->text_ = intern(b->conn_, "TEXT");
    b->mime_ = intern(b->conn_, "text/plain;charset=utf-8");
    b->property_ = intern(b->conn_, "TAVO_SELECTION");
    if (b->clipboard_ == XCB_ATOM_NONE || b->utf8_ == XCB_ATOM_NONE || b->property_ == XCB_ATOM_NONE) return nullptr;
    // The request limit comes in units of 4 bytes; the 64 leave room for the request's own header.
    // A limit of 65,535 units gives 262,140 - 64 = 262,076 bytes of text, unless
    // kMaxSelectionBytes is lower.
    b->max_bytes_ = std::min<std::size_t>(kMaxSelectionBytes, std::size_t{xcb_get_maximum_request_length(b->conn_)} * 4 - 64);
    // Must come before the thread starts: xfixes_event_ is a plain int which that thread reads
    // without a lock.
    b->watch_owners();
    b->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b->wake_ < 0) return nullptr;
    xcb_flush(b->conn_);
    // The thread gets a raw pointer. A shared one would keep the object alive, and the destructor
    // that ends the thread would never run.
    b->thread_ = start_thread("tavo-x11-clipboard", [raw = b.get()] { raw->serve(); });
    return b;
  }

  // The order matters: the thread uses both the eventfd and the connection, so it is joined before
  // either goes.
  ~X11Pasteboard() override {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  std::int64_t change_count() override {
    // Without owner notices every read has to look.
    if (xfixes_event_ < 0) return changes_.fetch_add(1) + 1;
    return changes_.load();
  }

  // Our own text comes straight from memory, without asking the server. Otherwise this blocks the
  // caller while the owner is asked, for UTF-8 first.
  std::optional<std::string> text() override {
    {
      std::lock_guard lock(mu_);
      if (owning_) return own_text_;
    }
    FreeReply<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr)};
    if (owner.p == nullptr || owner.p->owner == XCB_WINDOW_NONE) return std::nullopt;
    // Latin-1 only from an owner that refused UTF-8; one that did not answer is not asked again.
    auto [answered, t] = ask_owner(utf8_);
    if (t || !answered) return t;
    return ask_owner(XCB_ATOM_STRING).second;
  }

  bool set_text(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      own_text_ = std::string(text);
    }
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    // Claiming a selection brings no reply, so only asking who owns it now shows whether the claim
    // held.
    FreeReply<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr)};
    wake();
    if (owner.p == nullptr || owner.p->owner != window_) return false;
    std::lock_guard lock(mu_);
    owning_ = true;
    changes_.fetch_add(1);
    return true;
  }

 private:
  X11Pasteboard() = default;

  void watch_owners() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (ext == nullptr || ext->present == 0) return;
    FreeReply<xcb_xfixes_query_version_reply_t> v{
        xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr)};
    // XFixes expects a client to negotiate the version before its other requests, so the query is
    // needed even though its result goes unused.
    if (v.p == nullptr) return;
    xcb_xfixes_select_selection_input(conn_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // The server assigns extension event numbers at run time. Set last, so that -1 keeps meaning
    // that no owner notices will come.
    xfixes_event_ = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
  }

  // The eventfd adds up what is written: three wakes before the thread looks are cleared by a
  // single read.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Asks the owner for its text as `target` and reads it: whether the owner answered in
  // time, and the text when it sent one.
  std::pair<bool, std::optional<std::string>> ask_owner(xcb_atom_t target) {
    std::unique_lock lock(mu_);
    // With asked_ at 4 this request takes ticket 5 and waits until answered_ reaches 5. The lock
    // is let go before the requests go out, since the serving thread needs it to record the
    // answer.
    const std::uint64_t ticket = ++asked_;
    lock.unlock();
    xcb_convert_selection(conn_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    wake();
    lock.lock();
    if (!answered_cv_.wait_for(lock, kOwnerAnswerBound, [&] { return answered_ >= ticket; })) return {false, {}};
    // A notice without a property is the owner's refusal of this target; it counts as answered,
    // which lets text() try Latin-1.
    if (answer_property_ == XCB_ATOM_NONE) return {true, {}};
    lock.unlock();
    FreeReply<xcb_get_property_reply_t> r{xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<std::uint32_t>(kMaxSelectionBytes / 4)),
        nullptr)};
    wake();  // events that came with the reply are read by the serving thread
    // Bytes left over mean a text above the limit, which is dropped whole rather than cut short.
    if (r.p == nullptr || r.p->bytes_after != 0) return {true, {}};
    // The type the owner put on the property decides, not the target asked for. An incremental
    // transfer, typed INCR, falls under other and gives no text.
    const SelectionEncoding enc = (r.p->type == utf8_ || r.p->type == mime_) ? SelectionEncoding::utf8
                                  : r.p->type == XCB_ATOM_STRING           ? SelectionEncoding::latin1
                                                                          : SelectionEncoding::other;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
    const int len = xcb_get_property_value_length(r.p);
    return {true, selection_text(enc, r.p->format, std::string_view(data, len < 0 ? 0 : static_cast<std::size_t>(len)))};
  }

  void serve() {
    const int xfd = xcb_get_file_descriptor(conn_);
    while (!stop_.load()) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // The timeout catches events another thread's reply read left queued.
      ::poll(fds, 2, 100);
      if ((fds[1].revents & POLLIN) != 0) {
        // Reading resets the counter; left unread, it would make every later poll return at once.
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_) != 0) {
        // The server is gone: no answer will come to a waiting reader.
        std::lock_guard lock(mu_);
        answered_ = asked_;
        answer_property_ = XCB_ATOM_NONE;
        answered_cv_.notify_all();
        return;
      }
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit marks events sent by another client, as selection answers are: 159 & 0x7f = 31,
    // XCB_SELECTION_NOTIFY.
    const int type = ev->response_type & 0x7f;
    if (xfixes_event_ >= 0 && type == xfixes_event_) {
      const auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Our own claims are counted in set_text, so counting them here as well would report one
      // change twice.
      if (n->owner != window_) changes_.fetch_add(1);
      return;
    }
    switch (type) {
      case XCB_SELECTION_NOTIFY: {
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        if (n->requestor != window_ || n->selection != clipboard_) return;
        std::lock_guard lock(mu_);
        answered_ = asked_;
        answer_property_ = n->property;
        answered_cv_.notify_all();
        return;
      }
      case XCB_SELECTION_CLEAR: {
        std::lock_guard lock(mu_);
        // own_text_ stays in place, but neither text() nor answer_request uses it while owning_ is
        // false.
        owning_ = false;
        return;
      }
      case XCB_SELECTION_REQUEST:
        answer_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        return;
      default:
        return;
    }
  }

  // Serves our text to another client (or tells it that there is none in that form).
  void answer_request(const xcb_selection_request_event_t& req) {
    // Older clients may leave the property out; by convention the target's atom then names it.
    const xcb_atom_t property = req.property != XCB_ATOM_NONE ? req.property : req.target;
    xcb_atom_t answered = XCB_ATOM_NONE;
    std::optional<std::string> text;
    {
      std::lock_guard lock(mu_);
      // Copied so that the X calls below run without the lock while set_text may replace the text.
      if (owning_ && req.selection == clipboard_) text = own_text_;
    }
    if (text) {
      if (req.target == targets_) {
        const xcb_atom_t list[] = {targets_, utf8_, mime_, text_, XCB_ATOM_STRING};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            std::size(list), list);
        answered = property;
      } else if ((req.target == utf8_ || req.target == mime_ || req.target == text_ ||
                  req.target == XCB_ATOM_STRING) &&
                 text->size() <= max_bytes_) {
        // TEXT leaves the encoding to the owner, so the reply has to name the actual one.
        const xcb_atom_t type = req.target == text_ ? utf8_ : req.target;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                            static_cast<std::uint32_t>(text->size()), text->data());
        answered = property;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    // Still XCB_ATOM_NONE if nothing was stored, which tells the requestor no. The notice goes out
    // either way, so it need not wait for a timeout.
    n.property = answered;
    // xcb_send_event reads 32 bytes, but the notice struct has only 24; the zeroed buffer supplies
    // the rest.
    char event[32] = {};
    std::memcpy(event, &n, sizeof n);
    xcb_send_event(conn_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(conn_);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, mime_ = 0, property_ = 0;
  std::size_t max_bytes_ = 0;
  int xfixes_event_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> changes_{0};
  std::mutex mu_;  // what follows
  std::condition_variable answered_cv_;
  std::optional<std::string> own_text_;
  bool owning_ = false;
  std::uint64_t asked_ = 0, answered_ = 0;
  xcb_atom_t answer_property_ = XCB_ATOM_NONE;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Pasteboard> make_x11_pasteboard(const std::string& display) { return X11Pasteboard::open(display); }

// Text travels in units of 8 bits, so any other format gives none, as does a size above the limit.
std::optional<std::string> selection_text(SelectionEncoding encoding, int format, std::string_view bytes) {
  if (format != 8 || bytes.size() > kMaxSelectionBytes) return std::nullopt;
  switch (encoding) {
    case SelectionEncoding::utf8:
      return to_utf8_lossy(bytes);
    case SelectionEncoding::latin1: {
      std::string out;
      out.reserve(bytes.size());
      // Latin-1 bytes equal their code points. The cast keeps 0xE9 at 233 where char is signed,
      // instead of -23, and it becomes the two bytes C3 A9.
      for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
      return out;
    }
    case SelectionEncoding::other:
      break;
  }
  return std::nullopt;
}

}  // namespace tavo::platform
