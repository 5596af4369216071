#include "shell/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/diag_log.h"
#include "base/fatal.h"
#include "base/link_text.h"
#include "shell/gtk/geometry.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/relaunch.h"
#include "shell/gtk/tray_host.h"

namespace tervo::gtk {
namespace {

std::string running_executable(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return path.string();
  return argv0 != nullptr ? argv0 : "";
}

void set_default_window_icon(std::span<const std::uint8_t> rgba) {
  constexpr int kSide = 32;
  if (rgba.size() != static_cast<size_t>(kSide * kSide * 4)) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  auto icon = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon.get());
}

GdkDisplay* display() { return gdk_display_get_default(); }

// A URL's scheme is case-insensitive and URL parsers hand it over in lower case; GIO keeps
// the text of a scheme it has no handler for exactly as typed, so a link written
// "Tervo-Dictation://..." would otherwise miss its own prefix. The rest stays as given.
std::string with_lower_case_scheme(std::string link) {
  const auto colon = link.find(':');
  if (colon == std::string::npos || colon == 0) return link;
  const auto scheme_char = [](char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
  };
  if (!g_ascii_isalpha(link[0]) || !std::all_of(link.begin(), link.begin() + colon, scheme_char)) return link;
  std::transform(link.begin(), link.begin() + colon, link.begin(), [](char c) { return g_ascii_tolower(c); });
  return link;
}

// GApplication packs the options into the dictionary that "handle-local-options" gets.
const GOptionEntry kOptions[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// GTK on X11 only, also in a Wayland session: the global shortcuts, the typing, the widget's
// placement and its shape all need an X display. None when it opened, else what to tell the
// user.
std::optional<std::string> open_x_display() {
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  constexpr std::string_view kNeeds = "Tervo Dictation needs an X11 session, or XWayland in a Wayland session.";
  const char* name = g_getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fmt::format("tervo-dictation: no X display: DISPLAY is not set. {}", kNeeds);
  return fmt::format("tervo-dictation: cannot open the X display \"{}\" (DISPLAY). {}", name, kNeeds);
}

// The command line with its links cleaned, before GApplication reads it: a later launch hands
// them to the running one over D-Bus, which carries only valid UTF-8, and a link with a space
// in front would be taken for a file name.
std::vector<std::string> cleaned_arguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto link = clean_link_argument(arguments[i])) arguments[i] = std::move(*link);
  }
  return arguments;
}

// Quitting on a signal takes the same road as the tray's quit item.
struct QuitSignal {
  GtkShell* shell;
  const char* name;
};

// Whether the machine has a GPU to render with: a DRM render node. Without one, Mesa renders
// in software.
bool has_render_node() {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

void GtkShell::choose_web_renderer() {
  // The DMA-BUF renderer hands each frame from the web process to this one as a GPU buffer;
  // without a GPU (llvmpipe) the shared-memory renderer costs far less: measured on the three
  // pages, about 120 MB less at rest and half the CPU while the widget animates
  // (docs/performance.md). But the shared-memory renderer lays each repainted frame's
  // half-transparent pixels over the last frame's, so on a composited screen the widget's
  // shadow darkens into a band. Without compositing the widget is cut to its pill and paints
  // nothing half-transparent, so there the cheaper renderer costs nothing in looks.
  GdkScreen* screen = gdk_screen_get_default();
  if (screen != nullptr && !gdk_screen_is_composited(screen)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Mesa's software rasterizer (llvmpipe) hands every draw to a thread per core; for windows as
  // small as ours the hand-offs cost more than the drawing (on eight cores, about half the web
  // process's CPU while the widget animates). 0 draws on the thread that asks. Only llvmpipe
  // reads it, so a GPU's driver is unaffected.
  ::setenv("LP_NUM_THREADS", "0", 0);
  // Without a GPU, WebKit's GPU painting runs on llvmpipe too, and painting with Skia on the
  // CPU keeps far less memory: about 60 MB less at rest, and a third of the growth over a run
  // of dictations (docs/performance.md).
  if (!has_render_node()) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

GtkShell::GtkShell(int argc, char** argv, Launcher& launcher)
    : arguments_(cleaned_arguments(argc, argv)),
      executable_(running_executable(argc > 0 ? argv[0] : nullptr)),
      launcher_(launcher) {}

void GtkShell::add_options(GApplication* application) {
  g_application_add_main_option_entries(application, kOptions);
  g_application_set_option_context_parameter_string(application, "[LINK\u2026]");
  g_application_set_option_context_summary(
      application,
      "Press the shortcut in any application, speak, and your words are typed into it.\n"
      "Without arguments it starts, or brings up the window of the copy that runs already;\n"
      "a tervo-dictation:// link is handed to the running copy.");
  g_signal_connect(application, "handle-local-options", G_CALLBACK(on_local_options), this);
}

gint GtkShell::on_local_options(GApplication*, GVariantDict* options, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (g_variant_dict_contains(options, "version")) {
    g_print("%s %s\n", shell.config_->product_name.c_str(), shell.config_->version.to_string().c_str());
    return 0;
  }
  if (!shell.display_open_) {
    if (auto problem = open_x_display()) {
      g_printerr("%s\n", problem->c_str());
      return 1;
    }
    shell.display_open_ = true;
  }
  // The reader of the options stops here; the application proper goes on.
  return shell.application_ == nullptr ? 0 : -1;
}

std::optional<int> GtkShell::read_options(const BuiltInConfig& config) {
  config_ = &config;
  if (!g_application_id_is_valid(config.identifier.c_str())) {
    g_printerr("tervo-dictation: \"%s\" is not a valid application id\n", config.identifier.c_str());
    return 1;
  }
  // A reader of its own: GApplication parses a command line only once, and the application
  // proper cannot be made before the platform services that need the display exist. It shares
  // the options, so both read the same command line alike.
  auto reader = adopt(g_application_new(config.identifier.c_str(),
                                        GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN)));
  add_options(reader.get());
  std::vector<char*> argv;
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = g_application_run(reader.get(), static_cast<int>(arguments_.size()), argv.data());
  if (!display_open_) return status;
  // Here main has started no thread of its own yet (setenv is not safe alongside getenv).
  choose_web_renderer();
  return std::nullopt;
}

ShellResult<int> GtkShell::run(const BuiltInConfig& config, ShellHooks hooks) {
  config_ = &config;
  hooks_ = std::move(hooks);
  shortcuts_.set_handler([this](const ParsedShortcut& shortcut, ShortcutState state) {
    if (hooks_.on_shortcut) hooks_.on_shortcut(shortcut, state);
  });
  shortcuts_.set_recorded_handler([this](const ParsedShortcut& shortcut) {
    if (hooks_.on_recorded_shortcut) hooks_.on_recorded_shortcut(shortcut);
  });
  shortcuts_.set_keyboard_handler([this](const KeyboardChange& change) {
    if (hooks_.on_keyboard_changed) hooks_.on_keyboard_changed(change);
  });

  if (!display_open_) {
    if (auto problem = open_x_display()) return std::unexpected(*problem);
    display_open_ = true;
  }
  if (!g_application_id_is_valid(config.identifier.c_str())) {
    return std::unexpected(fmt::format("\"{}\" is not a valid application id", config.identifier));
  }

  // Started by this process's previous image, before a restart: reaped here when they end.
  adopt_inherited_children();

  // A signal to end is a quit, as from the tray: the loop ends and the exit work is done.
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    g_unix_signal_add(number, on_quit_signal, new QuitSignal{this, name});  // kept for the process's life
  }

  // Without a session bus GApplication runs as a lone, non-unique instance.
  application_ = gtk_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  add_options(G_APPLICATION(application_));
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(application_, "open", G_CALLBACK(on_open), this);
  std::vector<char*> argv;
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application_), static_cast<int>(arguments_.size()), argv.data());

  main_.stop();
  if (!started_) {
    // A later launch: it handed its links or its reopen over (a first one that could not
    // register ends with 1). Said aloud, or a developer starting another build of the program
    // would see it end at once without a word.
    if (status == 0) say_handed_over();
    return status;
  }
  if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::Exit);
  forget_tray_image();
  if (restarting_.load()) let_windows_go();
  return exit_code_.load();
}

void GtkShell::say_handed_over() {
  std::string running = config_->product_name + " is already running";
  // The running copy's process, as the bus knows the owner of the application's name. The
  // application has let go of its registration by now, but not of the bus it used.
  if (auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", config_->identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (answer != nullptr) {
      guint32 pid = 0;
      g_variant_get(answer, "(u)", &pid);
      g_variant_unref(answer);
      running += fmt::format(" (process {})", pid);
    }
  }
  g_printerr("tervo-dictation: %s and took this launch.\n", running.c_str());
}

void GtkShell::let_windows_go() {
  for (const auto& window : app_windows()) {
    if (GtkWindow* shown = window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(shown));
  }
  if (GdkDisplay* shown = display()) gdk_display_flush(shown);
  // WebKit would end them once it learns that the views are gone, but only while a loop
  // runs; they end now instead, and each is reaped.
  end_web_processes(std::chrono::seconds(2));
}

gboolean GtkShell::on_quit_signal(gpointer data) {
  const auto& signal = *static_cast<QuitSignal*>(data);
  diag_logf("quit on {}", signal.name);
  signal.shell->exit(0);
  return G_SOURCE_CONTINUE;
}

void GtkShell::forget_tray_image() {
  if (Tray* shown = tray()) shown->remove_image();
}

void GtkShell::on_activate(GApplication*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (!shell.started_) {
    shell.start();
  } else if (shell.hooks_.on_run_event) {
    shell.hooks_.on_run_event(RunEvent::Reopen);
  }
}

void GtkShell::on_open(GApplication*, GFile** files, gint count, gchar*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    // Links of an unknown scheme keep their text exactly as given (nothing is decoded).
    GCharPtr uri(g_file_get_uri(files[i]));
    links.push_back(with_lower_case_scheme(uri.get()));
  }
  if (!shell.started_) {
    {
      std::lock_guard lock(shell.mutex_);
      shell.launch_links_ = std::move(links);
    }
    shell.start();
  } else {
    shell.links_arrived(std::move(links));
  }
}

void GtkShell::links_arrived(std::vector<std::string> links) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = link_listeners_;
  }
  for (const auto& link : links) {
    for (const auto& listener : listeners) listener(link);
  }
}

void GtkShell::start() {
  started_ = true;
  // A tray application: hidden windows are no reason to end.
  g_application_hold(G_APPLICATION(application_));

  WebKitWebContext* context = webkit_web_context_get_default();
  register_page_scheme(context, *config_);
  set_default_window_icon(config_->default_window_icon);

  WebKitWebView* first_view = nullptr;
  for (const auto& spec : config_->windows) {
    auto window = AppWindow::create(*this, context, spec, first_view);
    gtk_window_set_application(window->gtk_window(), application_);
    if (first_view == nullptr) first_view = window->web_view();
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(window));
  }

  if (hooks_.setup) {
    if (auto result = hooks_.setup(); !result) fatal(fmt::format("Failed to setup app: {}", result.error()));
  }
  if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::Ready);
  for (auto& observer : started_observers_) observer();
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label && !window->closed()) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<AppWindow>> GtkShell::app_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

ShellResult<std::optional<Monitor>> GtkShell::monitor_from_point(double x, double y) {
  return main_.call<std::optional<Monitor>>([x, y]() -> ShellResult<std::optional<Monitor>> {
    GdkDisplay* shown = display();
    if (shown == nullptr) return std::unexpected(std::string("no display"));
    for (int i = 0; i < gdk_display_get_n_monitors(shown); ++i) {
      const Monitor monitor = monitor_of(gdk_display_get_monitor(shown, i));
      const double right = monitor.position.x + static_cast<double>(monitor.size.width);
      const double bottom = monitor.position.y + static_cast<double>(monitor.size.height);
      if (x >= monitor.position.x && x < right && y >= monitor.position.y && y < bottom) return monitor;
    }
    return std::optional<Monitor>{};
  });
}

ShellResult<std::optional<Monitor>> GtkShell::primary_monitor() {
  return main_.call<std::optional<Monitor>>([]() -> ShellResult<std::optional<Monitor>> {
    GdkDisplay* shown = display();
    if (shown == nullptr) return std::unexpected(std::string("no display"));
    GdkMonitor* primary = gdk_display_get_primary_monitor(shown);
    if (primary == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(primary));
  });
}

ShellResult<CursorPosition> GtkShell::cursor_position() {
  return main_.call<CursorPosition>([]() -> ShellResult<CursorPosition> {
    GdkDisplay* shown = display();
    if (shown == nullptr) return std::unexpected(std::string("no display"));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(shown));
    if (pointer == nullptr) return std::unexpected(std::string("no pointer"));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(shown, x, y);
    const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return CursorPosition{static_cast<double>(to_physical(x, scale)), static_cast<double>(to_physical(y, scale))};
  });
}

ShellResult<void> GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view json_payload) {
  if (!nlohmann::json::accept(json_payload)) {
    return std::unexpected(fmt::format("the payload of event {} is not JSON", event));
  }
  const bool queued = main_.post([this, label = std::string(label), event = std::string(event),
                                  payload = std::string(json_payload)] { deliver(label, event, payload); });
  if (!queued) return std::unexpected(std::string("the event loop has ended"));
  return {};
}

LatestValueEvent& GtkShell::latest_value_event(std::string_view label, std::string_view event) {
  std::string key(label);
  key.push_back('\0');
  key.append(event);
  std::lock_guard lock(mutex_);
  auto& made = latest_value_events_[std::move(key)];
  if (!made) {
    made = std::make_unique<GtkLatestValueEvent>(
        main_, [this, label = std::string(label), event = std::string(event)](std::string_view payload) {
          deliver(label, event, payload, true);
        });
  }
  return *made;
}

void GtkShell::deliver(std::string_view label, std::string_view event, std::string_view payload_json, bool latest) {
  for (const auto& window : app_windows()) {
    if (window->label() == label) window->deliver(event, payload_json, latest);
  }
}

bool GtkShell::run_on_main_thread(std::function<void()> task) { return main_.post(std::move(task)); }

ShellResult<void> GtkShell::set_activation_policy(ActivationPolicy policy) {
  // There is no Dock: the policy is only remembered.
  policy_.store(policy);
  return {};
}

void GtkShell::exit(int code) {
  exit_code_.store(code);
  const bool queued = main_.post([this] {
    if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::ExitRequested);
    if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
  });
  if (!queued) {
    forget_tray_image();
    std::exit(code);
  }
}

void GtkShell::restart(Relaunch relaunch) {
  {
    std::lock_guard lock(mutex_);
    relaunch_ = std::move(relaunch);
  }
  // The loop ends as for a quit; main replaces the image once the runtime has stopped. Once
  // the loop has ended (a quit came first) the exit under way goes on.
  main_.post([this] {
    restarting_.store(true);
    if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::ExitRequested);
    if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
  });
}

void GtkShell::release_bus_name() {
  // The new image is to become the primary instance rather than hand its launch to this,
  // ending, one, which the bus may not have seen go yet.
  if (application_ == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (bus == nullptr) return;
  GVariant* released =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", config_->identifier.c_str()),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (released != nullptr) g_variant_unref(released);
}

void GtkShell::relaunch() {
  Relaunch relaunch;
  {
    std::lock_guard lock(mutex_);
    relaunch = relaunch_;
  }
  release_bus_name();
  // Nothing of this image is inherited but standard input, output and error: not even what
  // libraries opened without close-on-exec.
  close_descriptors_on_exec();
  // The links of this launch were handled already; the new image starts without them.
  std::string program = executable_;
  char* argv[] = {program.data(), nullptr};
  ::execv(program.c_str(), argv);
  int error = errno;
  // A new executable that cannot be started gives way to the one it replaced, so the user
  // keeps a working application.
  const bool fall_back = !relaunch.previous.empty();
  diag_logf("restart: cannot start {}: {}{}", program, std::strerror(error),
            fall_back ? "; starting the executable it replaced again" : "");
  if (fall_back) {
    if (::rename(relaunch.previous.c_str(), program.c_str()) == 0) ::execv(program.c_str(), argv);
    error = errno;
    diag_logf("restart: cannot start the executable {} replaced: {}", program, std::strerror(error));
  }
  fatal(fmt::format("cannot restart {}: {}", program, std::strerror(error)));
}

ShellResult<void> GtkShell::create_tray(const TraySpec& spec) {
  return main_.call<void>([this, spec]() -> ShellResult<void> {
    if (tray() != nullptr) return std::unexpected(std::string("the tray icon exists already"));
    const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / config_->identifier;
    auto made = Tray::create(spec, config_->identifier, folder, main_, [this](std::string_view id) {
      if (hooks_.on_tray_menu) hooks_.on_tray_menu(id);
    });
    if (!made) return std::unexpected(made.error());
    std::lock_guard lock(mutex_);
    tray_ = std::move(*made);
    return {};
  });
}

std::shared_ptr<MenuItem> GtkShell::menu_item(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tray_ ? tray_->item(id) : nullptr;
}

bool GtkShell::tray_has_host() {
  auto present = main_.call<bool>([this]() -> ShellResult<bool> {
    // The application's own connection: asking for the session bus elsewhere would start a
    // bus where there is none.
    GDBusConnection* bus = application_ != nullptr ? g_application_get_dbus_connection(G_APPLICATION(application_))
                                                   : nullptr;
    return tray_host_present(bus, gdk_screen_get_default());
  });
  return present.value_or(false);
}

Tray* GtkShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_.get();
}

void GtkShell::add_link_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  link_listeners_.push_back(std::move(listener));
}

ShellResult<std::vector<std::string>> GtkShell::launch_links() {
  std::lock_guard lock(mutex_);
  return launch_links_;
}

void GtkShell::on_started(std::function<void()> observer) { started_observers_.push_back(std::move(observer)); }

void GtkShell::window_event(AppWindow& window, WindowEvent& event) {
  if (hooks_.on_window_event) hooks_.on_window_event(window, event);
}

void GtkShell::open_outside(const std::string& uri) { (void)launcher_.open_url(uri); }

void GtkShell::page_call(AppWindow& window, PageMessage message, std::shared_ptr<PageReply> reply) {
  if (message.kind == PageMessage::Kind::Invoke) {
    CommandCall call;
    call.name = message.command;
    call.args_json = std::move(message.args_json);
    call.window = window.shared_from_this();
    call.respond = [reply](CommandResult result) { PageReply::answer(reply, std::move(result)); };
    if (!hooks_.dispatch || !hooks_.dispatch(call)) {
      PageReply::answer(reply, std::unexpected(fmt::format("command {} not found", message.command)));
    }
    return;
  }
  auto args = nlohmann::json::parse(message.args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    PageReply::answer(reply,
                      std::unexpected(fmt::format("shell command {} arguments are not an object", message.command)));
    return;
  }
  PageReply::answer(reply, shell_command(window, message.command, args));
}

}  // namespace tervo::gtk
