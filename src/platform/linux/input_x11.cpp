#include "platform/linux/input_x11.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_connection.h"

#include <glib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tervo {
namespace {

using Clock = std::chrono::steady_clock;
using InputResult = std::expected<void, std::string>;

KeySym key_symbol(VirtualKey key) {
  switch (key) {
    case VirtualKey::Return: return XK_Return;
    case VirtualKey::Delete: return XK_BackSpace;
    case VirtualKey::Command: return XK_Control_L;
    case VirtualKey::Shift: return XK_Shift_L;
    case VirtualKey::Help: return XK_Insert;
    case VirtualKey::ForwardDelete: return XK_Delete;
    case VirtualKey::LeftArrow: return XK_Left;
    case VirtualKey::V: return XK_v;
  }
  return NoSymbol;
}

// The symbol that types one code point: Latin-1 characters are their own symbols, everything
// else is 0x01000000 plus the code point; line breaks and tabs are the keys that make them.
KeySym symbol_for(char32_t code_point) {
  if (code_point == U'\n' || code_point == U'\r') return XK_Return;
  if (code_point == U'\t') return XK_Tab;
  if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF)) return code_point;
  return 0x01000000 + code_point;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  // GLib refuses embedded NULs as well; a text to type has none.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  glong count = 0;
  gunichar* code_points = g_utf8_to_ucs4_fast(text.data(), static_cast<glong>(text.size()), &count);
  std::vector<char32_t> out(code_points, code_points + count);
  g_free(code_points);
  return out;
}

struct FreeKeyboardMap {
  void operator()(XkbDescPtr map) const { XkbFreeKeyboard(map, 0, True); }
};
using KeyboardMap = std::unique_ptr<XkbDescRec, FreeKeyboardMap>;

constexpr unsigned kMapParts =
    XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask | XkbVirtualModsMask;

KeyboardMap fetch_map(Display* display, unsigned parts = kMapParts) {
  return KeyboardMap(XkbGetMap(display, parts, XkbUseCoreKbd));
}

bool is_empty_key(XkbDescPtr map, int code) {
  return XkbKeyNumGroups(map, code) == 0 && map->map->modmap[code] == 0 && !XkbKeyHasActions(map, code);
}

// Whether the key carries exactly one symbol on one level of one group, as a lent code does.
bool carries_only(XkbDescPtr map, int code, KeySym symbol) {
  return XkbKeyNumGroups(map, code) == 1 && XkbKeyGroupWidth(map, code, 0) == 1 &&
         XkbKeySymEntry(map, code, 0, 0) == symbol;
}

// Sets the keys' symbols (NoSymbol clears one) in a single request that rewrites the keys in
// between exactly as they are; each symbol gets one level, which neither Shift nor Lock
// changes.
std::expected<void, std::string> change_keys(Display* display, const std::map<KeyCode, KeySym>& symbols) {
  if (symbols.empty()) return {};
  const auto map = fetch_map(display, XkbKeyTypesMask | XkbKeySymsMask);
  if (!map) return std::unexpected(std::string("cannot read the keyboard mapping"));
  for (const auto& [code, symbol] : symbols) {
    if (symbol == NoSymbol) {
      XkbChangeTypesOfKey(map.get(), code, 0, XkbGroup1Mask, nullptr, nullptr);
      continue;
    }
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
    KeySym* syms = nullptr;
    if (XkbChangeTypesOfKey(map.get(), code, 1, XkbGroup1Mask, types, nullptr) == Success) {
      syms = XkbResizeKeySyms(map.get(), code, 1);
    }
    if (!syms) return std::unexpected(std::string("cannot change the keyboard mapping"));
    syms[0] = symbol;
  }
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = symbols.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(symbols.rbegin()->first - symbols.begin()->first + 1);
  x11::ErrorTrap trap(display);
  const bool sent = XkbChangeMap(display, map.get(), &changes);
  if (const int error = trap.sync(); !sent || error != 0) {
    return std::unexpected(fmt::format("cannot change the keyboard mapping: {}", x11::error_text(display, error)));
  }
  return {};
}

// The client window that receives the keys: the focus window or the nearest of its ancestors
// that speaks the window manager protocols, and whether it answers pings.
struct KeyTarget {
  Window window = None;
  bool pings = false;
};

KeyTarget focused_client(Display* display) {
  x11::ErrorTrap trap(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return {};
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(display);
  for (Window window = focus; window != None && window != root;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
      const bool pings = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      return {window, pings};
    }
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned child_count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &child_count)) break;
    if (children) XFree(children);
    window = parent;
  }
  return {focus, false};
}

enum class PingAnswer { Answered, Gone, Silent };

// Sends the window's client a _NET_WM_PING and waits for it to come back. Clients read their
// events in order, so an answer means every key event sent to it before has been read.
PingAnswer ping(Display* display, Window window, Clock::duration limit) {
  static std::atomic<unsigned long> next_id{0};
  // Window managers number their pings from 1; ours keep out of their way.
  const unsigned long id = 0x54000000UL | (++next_id & 0xFFFFFF);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(display);

  x11::ErrorTrap trap(display);
  // The answer is sent to the root window for the window manager's eyes; we look on. Clients
  // send it for substructure or for structure notification (Qt), so both are watched.
  XSelectInput(display, root, SubstructureNotifyMask | StructureNotifyMask);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = protocols;
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(net_wm_ping);
  message.xclient.data.l[1] = static_cast<long>(id);
  message.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &message);
  PingAnswer answer = trap.sync() != 0 ? PingAnswer::Gone : PingAnswer::Silent;

  const auto deadline = Clock::now() + limit;
  while (answer == PingAnswer::Silent) {
    while (answer == PingAnswer::Silent && XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      const auto& reply = event.xclient;
      if (event.type == ClientMessage && reply.message_type == protocols &&
          static_cast<Atom>(reply.data.l[0]) == net_wm_ping && static_cast<unsigned long>(reply.data.l[1]) == id &&
          static_cast<Window>(reply.data.l[2]) == window) {
        answer = PingAnswer::Answered;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (answer != PingAnswer::Silent || left.count() <= 0) break;
    pollfd readable{ConnectionNumber(display), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent dropped;
    XNextEvent(display, &dropped);
  }
  return answer;
}

// One spare key code lent to a symbol.
struct Loan {
  KeySym symbol = NoSymbol;
  Clock::time_point used{};
  std::uint64_t post = 0;  // the post that last used it
  KeyTarget target;        // where that post went
};

}  // namespace

// Shared by the input, its release thread and its synthesisers.
struct X11KeyboardInput::State {
  State(x11::Connection keyboard, x11::Connection lender) : connection(std::move(keyboard)), lender(std::move(lender)) {}

  std::mutex keyboard_mutex;  // the modifier reads on `connection`
  x11::Connection connection;

  // The lent codes. Held through a whole text, so no release and no other action interleaves.
  std::timed_mutex mutex;
  std::condition_variable_any changed;
  std::map<KeyCode, Loan> loans;
  std::map<Window, std::uint64_t> read_through;  // the last post each window is known to have read
  std::uint64_t posts = 0;
  int actions = 0;  // synthesisers alive

  // Releasing, restoring and owning the record, on a connection of their own.
  std::mutex lender_mutex;
  x11::Connection lender;
  Window owner_window = None;
  Atom record = None;
  bool recording = false;

  std::jthread releaser;

  // Under `mutex`: whether the target has read every key typed with the loan.
  bool settled(const Loan& loan, Clock::time_point now) const {
    if (loan.target.window == None || !loan.target.pings) return now >= loan.used + kUnconfirmedSettle;
    const auto read = read_through.find(loan.target.window);
    return read != read_through.end() && read->second >= loan.post;
  }

  // Under `mutex`: writes the record of what is lent through the display (before a mapping
  // change on the same connection, so a crash between the two leaves nothing unrecorded).
  void write_record(Display* display) const {
    if (!recording) return;
    std::vector<long> pairs;
    for (const auto& [code, loan] : loans) {
      pairs.push_back(code);
      pairs.push_back(static_cast<long>(loan.symbol));
    }
    XChangeProperty(display, DefaultRootWindow(display), record, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  }

  // Under `mutex`: forgets loans whose code no longer carries their symbol (a new layout was
  // loaded); they are not ours to clear any more.
  void forget_overwritten(XkbDescPtr map) {
    std::erase_if(loans, [&](const auto& entry) { return !carries_only(map, entry.first, entry.second.symbol); });
  }

  // Under `mutex` and `lender_mutex`: clears the codes and forgets their loans.
  void clear(const std::vector<KeyCode>& codes) {
    if (codes.empty()) return;
    Display* display = lender.get();
    std::map<KeyCode, KeySym> cleared;
    for (const KeyCode code : codes) {
      cleared[code] = NoSymbol;
      loans.erase(code);
    }
    write_record(display);
    (void)change_keys(display, cleared);
  }

  // Asks the targets of the loans that are not yet known to be read; answers the loans that
  // are settled now. Called without `mutex`, under `lender_mutex`.
  void confirm(std::map<Window, std::uint64_t> windows, Clock::duration limit) {
    for (const auto& [window, post] : windows) {
      const PingAnswer answer = ping(lender.get(), window, limit);
      if (answer == PingAnswer::Silent) continue;
      std::lock_guard lock(mutex);
      auto& read = read_through[window];
      // A window that is gone reads nothing more: whatever was sent to it is done with.
      read = std::max(read, answer == PingAnswer::Gone ? posts : post);
    }
  }

  // Gives back the loans unused for `keep` whose target has read them (asking it, for up to
  // `limit`), or that have been unused for `abandon` whatever the target says; nothing while
  // an action runs.
  void release(Clock::duration keep, Clock::duration limit, Clock::duration abandon) {
    std::lock_guard lender_lock(lender_mutex);
    std::map<Window, std::uint64_t> unread;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      for (const auto& [code, loan] : loans) {
        if (now >= loan.used + keep && loan.target.pings && !settled(loan, now)) {
          unread[loan.target.window] = std::max(unread[loan.target.window], loan.post);
        }
      }
    }
    confirm(std::move(unread), limit);
    std::lock_guard lock(mutex);
    if (actions > 0) return;
    const auto now = Clock::now();
    std::vector<KeyCode> done;
    for (const auto& [code, loan] : loans) {
      if (now >= loan.used + keep && (settled(loan, now) || now >= loan.used + abandon)) done.push_back(code);
    }
    clear(done);
  }

  // The release thread: looks twice a second for loans unused for kBorrowedKeep. A target that
  // does not answer keeps its codes until a minute has passed.
  void run_releaser(std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
        if (stop.stop_requested()) return;
        const auto now = Clock::now();
        const bool due = actions == 0 && std::any_of(loans.begin(), loans.end(), [&](const auto& entry) {
                           return now >= entry.second.used + kBorrowedKeep;
                         });
        if (!due) continue;
      }
      release(kBorrowedKeep, std::chrono::seconds(2), std::chrono::minutes(1));
    }
  }

  // At exit and when the input goes: every loan back, after a short chance for the target to
  // read what was typed. An action still typing keeps its codes (the next start clears them).
  void release_all() {
    std::unique_lock lock(mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(2))) return;
    const bool idle = actions == 0;
    lock.unlock();
    if (idle) release(Clock::duration::zero(), std::chrono::seconds(1), Clock::duration::zero());
  }
};

namespace {

using State = X11KeyboardInput::State;

// The inputs alive, for the exit handler.
std::mutex live_mutex;
std::vector<std::weak_ptr<X11KeyboardInput::State>> live_inputs;

void release_at_exit() {
  std::vector<std::shared_ptr<X11KeyboardInput::State>> inputs;
  {
    std::lock_guard lock(live_mutex);
    for (const auto& weak : live_inputs) {
      if (auto state = weak.lock()) inputs.push_back(std::move(state));
    }
  }
  for (const auto& state : inputs) state->release_all();
}

// A chord: the modifier mask a key's level needs, and the key.
struct Stroke {
  KeyCode code = 0;
  unsigned mods = 0;
};

// What the current layout group types, and how.
struct Layout {
  std::map<KeySym, Stroke> keys;
  std::map<unsigned, KeyCode> modifier_keys;  // one real modifier bit -> a key that sets it
};

int level_of(const XkbKeyTypeRec& type, unsigned mods) {
  const unsigned relevant = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& entry = type.map[i];
    if (entry.active && entry.mods.mask == relevant) return entry.level;
  }
  return 0;
}

// The real modifiers of the virtual ones named `names` (LevelThree, LevelFive).
unsigned real_mods_of(Display* display, XkbDescPtr map, std::initializer_list<const char*> names) {
  if (XkbGetNames(display, XkbVirtualModNamesMask, map) != Success || !map->names || !map->server) return 0;
  unsigned mask = 0;
  for (const char* name : names) {
    const Atom wanted = XInternAtom(display, name, False);
    for (int i = 0; i < XkbNumVirtualMods; ++i) {
      if (map->names->vmods[i] == wanted) mask |= map->server->vmods[i];
    }
  }
  return mask;
}

Layout read_layout(Display* display, XkbDescPtr map, const XkbStateRec& state, const std::map<KeyCode, Loan>& loans) {
  Layout layout;
  // Modifiers that choose a level and make no shortcut.
  const unsigned level_mods = ShiftMask | real_mods_of(display, map, {"LevelThree", "LevelFive"});
  for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
    const unsigned bit = map->map->modmap[code];
    if (std::popcount(bit) != 1 || (bit & level_mods) == 0 || layout.modifier_keys.contains(bit)) continue;
    if (!XkbKeyHasActions(map, code) || XkbKeyNumActions(map, code) == 0) continue;
    if (XkbKeyActionEntry(map, code, 0, 0)->type == XkbSA_SetMods) layout.modifier_keys[bit] = static_cast<KeyCode>(code);
  }
  unsigned pressable = 0;
  for (const auto& [bit, code] : layout.modifier_keys) pressable |= bit;

  // Every combination of those modifiers, fewest first: a symbol is typed with the least.
  std::vector<unsigned> combinations;
  for (unsigned mods = pressable;; mods = (mods - 1) & pressable) {
    combinations.push_back(mods);
    if (mods == 0) break;
  }
  std::stable_sort(combinations.begin(), combinations.end(),
                   [](unsigned a, unsigned b) { return std::popcount(a) < std::popcount(b); });

  // Caps Lock is released while the keys go out, so it does not count here; a modifier the
  // user still holds past the wait (Shift) or a locked Num Lock does.
  const unsigned active = state.mods & ~LockMask;
  const int group = state.group;
  for (const unsigned mods : combinations) {
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
      if (loans.contains(static_cast<KeyCode>(code))) continue;
      // Keys with fewer groups wrap into one of theirs; leaving them out keeps the rule simple.
      if (group >= XkbKeyNumGroups(map, code)) continue;
      const int level = level_of(*XkbKeyKeyType(map, code, group), active | mods);
      if (level >= XkbKeyGroupWidth(map, code, group)) continue;
      const KeySym symbol = XkbKeySymEntry(map, code, level, group);
      if (symbol != NoSymbol) layout.keys.emplace(symbol, Stroke{static_cast<KeyCode>(code), mods});
    }
  }
  return layout;
}

class XTestSynth : public InputSynth {
 public:
  XTestSynth(x11::Connection connection, std::shared_ptr<X11KeyboardInput::State> shared)
      : connection_(std::move(connection)), shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->actions;
  }
  ~XTestSynth() override;

  InputResult key_down(VirtualKey key) override;
  InputResult key_up(VirtualKey key) override;
  InputResult click(VirtualKey key) override;
  InputResult type_text(std::string_view text) override;

 private:
  using Events = std::vector<std::pair<KeyCode, bool>>;

  // Keys to post in one go, with the loans they need first.
  struct Batch {
    Events events;
    unsigned held = 0;                // modifiers held at the end of `events`
    std::map<KeyCode, KeySym> lend;   // codes to bind before posting
    std::vector<Loan> taken_back;     // earlier loans of those codes, to be read first
    std::set<KeyCode> lent_codes;     // lent codes the events use
  };

  Display* display() const { return connection_.get(); }
  const KeyTarget& target();
  std::expected<KeyCode, std::string> code_for(VirtualKey key);
  // Under the shared lock: posts the events back to back, with Caps Lock released around them
  // when `unlock_caps`, and waits for the server's verdict; marks the loans they used.
  InputResult post(const Events& events, const std::set<KeyCode>& lent, bool unlock_caps);
  // Under the shared lock: binds the batch's codes once their earlier symbols have been read,
  // then posts its keys.
  InputResult flush(Batch& batch, const Layout& layout);
  // Under the shared lock: makes sure the target has read every key typed with the loans.
  InputResult wait_until_read(const std::vector<Loan>& loans);
  static void hold(Batch& batch, unsigned mods, const Layout& layout);
  static void add_stroke(Batch& batch, const Stroke& stroke, const Layout& layout);

  x11::Connection connection_;
  std::shared_ptr<X11KeyboardInput::State> shared_;
  std::optional<KeyTarget> target_;
  std::vector<KeyCode> held_;
};

XTestSynth::~XTestSynth() {
  std::unique_lock lock(shared_->mutex);
  Events releases;
  for (const KeyCode code : held_) releases.emplace_back(code, false);
  if (!releases.empty()) (void)post(releases, {}, false);
  --shared_->actions;
  shared_->changed.notify_all();
}

const KeyTarget& XTestSynth::target() {
  if (!target_) target_ = focused_client(display());
  return *target_;
}

std::expected<KeyCode, std::string> XTestSynth::code_for(VirtualKey key) {
  const KeySym symbol = key_symbol(key);
  if (const KeyCode code = XKeysymToKeycode(display(), symbol); code != 0) return code;
  // A layout without the key (a Latin "v" on some layouts): lend it a spare code.
  std::lock_guard lock(shared_->mutex);
  for (const auto& [code, loan] : shared_->loans) {
    if (loan.symbol == symbol) return code;
  }
  const auto map = fetch_map(display());
  if (!map || !map->map) return std::unexpected(std::string("cannot read the keyboard mapping"));
  shared_->forget_overwritten(map.get());
  for (int code = map->max_key_code; code >= map->min_key_code; --code) {
    if (!is_empty_key(map.get(), code) || shared_->loans.contains(static_cast<KeyCode>(code))) continue;
    Loan loan{symbol, Clock::now(), 0, {}};
    shared_->loans[static_cast<KeyCode>(code)] = loan;
    shared_->write_record(display());
    if (auto bound = change_keys(display(), {{static_cast<KeyCode>(code), symbol}}); !bound) {
      shared_->loans.erase(static_cast<KeyCode>(code));
      return std::unexpected(bound.error());
    }
    return static_cast<KeyCode>(code);
  }
  return std::unexpected(fmt::format("no key code for the key {}", static_cast<int>(key)));
}

InputResult XTestSynth::post(const Events& events, const std::set<KeyCode>& lent, bool unlock_caps) {
  if (events.empty()) return {};
  x11::ErrorTrap trap(display());
  // Caps Lock would turn letters into capitals. Every event carries the lock state of the
  // moment the server generates it, so releasing the lock around the keys and locking it again
  // right after changes nothing else.
  bool caps_locked = false;
  if (unlock_caps) {
    XkbStateRec state{};
    caps_locked = XkbGetState(display(), XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
    if (caps_locked) XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, 0);
  }
  bool refused = false;
  for (const auto& [code, press] : events) {
    if (!XTestFakeKeyEvent(display(), code, press ? True : False, CurrentTime)) {
      refused = true;
      break;
    }
  }
  if (caps_locked) XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, LockMask);
  const int error = trap.sync();
  if (!lent.empty()) {
    const std::uint64_t post = ++shared_->posts;
    const auto now = Clock::now();
    for (const KeyCode code : lent) {
      auto loan = shared_->loans.find(code);
      if (loan == shared_->loans.end()) continue;
      loan->second.used = now;
      loan->second.post = post;
      loan->second.target = target();
    }
  }
  if (refused) return std::unexpected(std::string("the X server refused a synthetic key event"));
  if (error != 0) return std::unexpected(fmt::format("key event refused: {}", x11::error_text(display(), error)));
  return {};
}

InputResult XTestSynth::key_down(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(shared_->mutex);
  if (auto posted = post({{*code, true}}, {*code}, false); !posted) return posted;
  if (std::find(held_.begin(), held_.end(), *code) == held_.end()) held_.push_back(*code);
  return {};
}

InputResult XTestSynth::key_up(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(shared_->mutex);
  if (auto posted = post({{*code, false}}, {*code}, false); !posted) return posted;
  std::erase(held_, *code);
  return {};
}

InputResult XTestSynth::click(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(shared_->mutex);
  return post({{*code, true}, {*code, false}}, {*code}, false);
}

void XTestSynth::hold(Batch& batch, unsigned mods, const Layout& layout) {
  // Only the modifiers that differ change; a run of capitals holds Shift once.
  for (const auto& [bit, code] : layout.modifier_keys) {
    const bool want = (mods & bit) != 0;
    const bool have = (batch.held & bit) != 0;
    if (want != have) batch.events.emplace_back(code, want);
  }
  batch.held = mods;
}

void XTestSynth::add_stroke(Batch& batch, const Stroke& stroke, const Layout& layout) {
  hold(batch, stroke.mods, layout);
  batch.events.emplace_back(stroke.code, true);
  batch.events.emplace_back(stroke.code, false);
}

InputResult XTestSynth::wait_until_read(const std::vector<Loan>& loans) {
  State& shared = *shared_;
  const auto deadline = Clock::now() + kTargetAnswerLimit;
  for (const Loan& loan : loans) {
    if (shared.settled(loan, Clock::now())) continue;
    if (loan.target.window == None || !loan.target.pings) {
      std::this_thread::sleep_until(loan.used + kUnconfirmedSettle);
      continue;
    }
    const std::uint64_t sent = shared.posts;
    const PingAnswer answer = ping(display(), loan.target.window, deadline - Clock::now());
    if (answer == PingAnswer::Silent) {
      return std::unexpected(std::string("the target application stopped reading its keys"));
    }
    auto& read = shared.read_through[loan.target.window];
    read = std::max(read, sent);
  }
  return {};
}

InputResult XTestSynth::flush(Batch& batch, const Layout& layout) {
  State& shared = *shared_;
  hold(batch, 0, layout);

  if (!batch.lend.empty()) {
    if (auto read = wait_until_read(batch.taken_back); !read) return read;
    for (const auto& [code, symbol] : batch.lend) shared.loans[code] = Loan{symbol, Clock::now(), 0, {}};
    shared.write_record(display());
    if (auto bound = change_keys(display(), batch.lend); !bound) {
      for (const auto& [code, symbol] : batch.lend) shared.loans.erase(code);
      shared.write_record(display());
      return bound;
    }
    // Some targets (Chromium) look the new mapping up only when they read the notice of the
    // change, and translate keys that arrive before the answer with the old one: a key that
    // arrives after the target has answered a ping sent after the change comes after it.
    if (target().window != None && target().pings &&
        ping(display(), target().window, kTargetAnswerLimit) == PingAnswer::Silent) {
      return std::unexpected(std::string("the target application stopped reading its keys"));
    }
  }
  InputResult posted = post(batch.events, batch.lent_codes, true);
  batch = Batch{};
  return posted;
}

InputResult XTestSynth::type_text(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points) return std::unexpected(std::string("the text is not valid UTF-8"));
  if (code_points->empty()) return {};
  State& shared = *shared_;
  std::lock_guard lock(shared.mutex);

  XkbStateRec state{};
  if (XkbGetState(display(), XkbUseCoreKbd, &state) != Success) {
    return std::unexpected(std::string("cannot read the keyboard state"));
  }
  const auto map = fetch_map(display());
  if (!map || !map->map || !map->server) return std::unexpected(std::string("cannot read the keyboard mapping"));
  shared.forget_overwritten(map.get());
  const Layout layout = read_layout(display(), map.get(), state, shared.loans);

  std::vector<KeySym> symbols;
  symbols.reserve(code_points->size());
  for (const char32_t cp : *code_points) symbols.push_back(symbol_for(cp));

  // Codes with nothing on them, from the top down: the highest are the least likely to be keys
  // someone presses.
  std::vector<KeyCode> free_codes;
  for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
    if (is_empty_key(map.get(), code) && !shared.loans.contains(static_cast<KeyCode>(code))) {
      free_codes.push_back(static_cast<KeyCode>(code));
    }
  }
  const bool needs_codes = std::any_of(symbols.begin(), symbols.end(), [&](KeySym s) { return !layout.keys.contains(s); });
  if (needs_codes && free_codes.empty() && shared.loans.empty()) {
    return std::unexpected(std::string("the keyboard mapping has no spare key codes to type with"));
  }

  std::map<KeySym, KeyCode> lent;
  for (const auto& [code, loan] : shared.loans) lent[loan.symbol] = code;

  Batch batch;
  // A code for the symbol: a free one, else the least recently used loan that this batch does
  // not type with.
  const auto take_code = [&]() -> std::optional<KeyCode> {
    if (!free_codes.empty()) {
      const KeyCode code = free_codes.back();
      free_codes.pop_back();
      return code;
    }
    std::optional<KeyCode> oldest;
    for (const auto& [code, loan] : shared.loans) {
      if (batch.lent_codes.contains(code) || batch.lend.contains(code)) continue;
      if (!oldest || loan.used < shared.loans.at(*oldest).used) oldest = code;
    }
    if (oldest) {
      const Loan& loan = shared.loans.at(*oldest);
      batch.taken_back.push_back(loan);
      lent.erase(loan.symbol);
    }
    return oldest;
  };

  for (const KeySym symbol : symbols) {
    if (const auto key = layout.keys.find(symbol); key != layout.keys.end()) {
      add_stroke(batch, key->second, layout);
      continue;
    }
    auto code = lent.find(symbol);
    if (code == lent.end()) {
      std::optional<KeyCode> taken = take_code();
      if (!taken) {
        // Every code is in this batch: send it, then the oldest of them can be had again.
        if (auto flushed = flush(batch, layout); !flushed) return flushed;
        taken = take_code();
      }
      if (!taken) return std::unexpected(std::string("no spare key code is free"));
      batch.lend[*taken] = symbol;
      code = lent.insert_or_assign(symbol, *taken).first;
    }
    batch.lent_codes.insert(code->second);
    add_stroke(batch, Stroke{code->second, 0}, layout);
  }
  return flush(batch, layout);
}

}  // namespace

std::expected<std::unique_ptr<X11KeyboardInput>, std::string> X11KeyboardInput::open() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  auto lender = x11::Connection::open();
  if (!lender) return std::unexpected(lender.error());
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(connection->get(), &opcode, &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X display has no keyboard extension"));
  }
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  XkbQueryExtension(lender->get(), &opcode, &event, &error, &major, &minor);
  auto state = std::make_shared<State>(std::move(*connection), std::move(*lender));

  // What a run that ended without giving its codes back left bound; ours from now on.
  Display* display = state->lender.get();
  {
    x11::ErrorTrap trap(display);
    state->record = XInternAtom(display, kBorrowedRecordAtom, False);
    const Atom selection = XInternAtom(display, kBorrowedOwnerSelection, False);
    const Window root = DefaultRootWindow(display);
    if (XGetSelectionOwner(display, selection) == None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      std::map<KeyCode, KeySym> stale;
      const auto map = fetch_map(display);
      if (XGetWindowProperty(display, root, state->record, 0, 4096, False, XA_CARDINAL, &type, &format, &items,
                             &remaining, &data) == Success &&
          data && type == XA_CARDINAL && format == 32 && map && map->map) {
        const auto* pairs = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 1 < items; i += 2) {
          const auto code = static_cast<int>(pairs[i]);
          // Only what still carries the recorded symbol: a layout loaded since owns the rest.
          if (code >= map->min_key_code && code <= map->max_key_code && carries_only(map.get(), code, pairs[i + 1])) {
            stale[static_cast<KeyCode>(code)] = NoSymbol;
          }
        }
      }
      if (data) XFree(data);
      (void)change_keys(display, stale);
      XDeleteProperty(display, root, state->record);
      state->owner_window = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
      XSetSelectionOwner(display, selection, state->owner_window, CurrentTime);
      state->recording = XGetSelectionOwner(display, selection) == state->owner_window;
    }
    trap.sync();
  }

  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] { std::atexit(&release_at_exit); });
  {
    std::lock_guard lock(live_mutex);
    std::erase_if(live_inputs, [](const auto& weak) { return weak.expired(); });
    live_inputs.push_back(state);
  }
  state->releaser = std::jthread([raw = state.get()](std::stop_token stop) { raw->run_releaser(stop); });
  return std::unique_ptr<X11KeyboardInput>(new X11KeyboardInput(std::move(state)));
}

X11KeyboardInput::X11KeyboardInput(std::shared_ptr<State> state) : state_(std::move(state)) {}

X11KeyboardInput::~X11KeyboardInput() {
  state_->releaser.request_stop();
  state_->changed.notify_all();
  state_->releaser.join();
  state_->release_all();
  std::lock_guard lock(state_->lender_mutex);
  // Loans an action still held stay recorded for the next start.
  bool lent = false;
  {
    std::lock_guard loans_lock(state_->mutex);
    lent = !state_->loans.empty();
  }
  if (state_->recording && !lent) XDeleteProperty(state_->lender.get(), DefaultRootWindow(state_->lender.get()), state_->record);
  if (state_->owner_window != None) XDestroyWindow(state_->lender.get(), state_->owner_window);
  XSync(state_->lender.get(), False);
}

std::expected<std::unique_ptr<InputSynth>, std::string> X11KeyboardInput::create_synth() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->get(), &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X display has no XTest extension"));
  }
  int opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(connection->get(), &opcode, &event, &error, &xkb_major, &xkb_minor)) {
    return std::unexpected(std::string("the X display has no keyboard extension"));
  }
  return std::make_unique<XTestSynth>(std::move(*connection), state_);
}

std::uint32_t X11KeyboardInput::modifier_flags() {
  std::lock_guard lock(state_->keyboard_mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
  // The keys held down, not the locked modifiers: Caps Lock or Num Lock hold nothing up.
  const unsigned held = state.base_mods;
  std::uint32_t flags = 0;
  if (held & ShiftMask) flags |= kModifierShift;
  if (held & ControlMask) flags |= kModifierControl;
  if (held & Mod1Mask) flags |= kModifierAlt;
  if (held & Mod4Mask) flags |= kModifierCommand;
  return flags;
}

bool X11KeyboardInput::key_held() {
  std::lock_guard lock(state_->keyboard_mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  // The server's logical state of every key. A key of a passive grab (the shortcut, the stop
  // keys) keeps the keyboard grabbed by its client until it is released, and every key
  // event until then, synthetic ones included, goes to that client: the focused window would
  // never see them.
  char keys[32]{};
  XQueryKeymap(display, keys);
  if (trap.sync() != 0) return false;
  XModifierKeymap* modifiers = XGetModifierMapping(display);
  std::set<KeyCode> modifier_codes;
  if (modifiers != nullptr) {
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      if (modifiers->modifiermap[i] != 0) modifier_codes.insert(modifiers->modifiermap[i]);
    }
    XFreeModifiermap(modifiers);
  }
  for (int code = 8; code < 256; ++code) {
    const bool down = (static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1U;
    // Modifiers are read apart, by their state; a held Caps Lock or Num Lock grabs nothing.
    if (down && !modifier_codes.contains(static_cast<KeyCode>(code))) return true;
  }
  return false;
}

}  // namespace tervo
