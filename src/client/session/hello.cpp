// The client's capabilities "hello" and the handler of the server's.
#include <cstdlib>
#include <fstream>

#include "client/session/client.h"
#include "net/rand.h"
#include "util/format.h"
#include "util/version.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::client";

// The metadata keys advertised under metadata.supported, sent in this order.
constexpr const char* kMetadataSupported[] = {"title",
                                              "size-constraints",
                                              "fullscreen",
                                              "maximized",
                                              "iconic",
                                              "decorations",
                                              "above",
                                              "below",
                                              "attention-requested",
                                              "transient-for",
                                              "parent",
                                              "relative-position",
                                              "modal",
                                              "skip-taskbar",
                                              "skip-pager",
                                              "class-instance",
                                              "window-type",
                                              "sticky",
                                              "opacity",
                                              "shaded",
                                              "workspace",
                                              "icon-title",
                                              "override-redirect"};

// An unset variable and an empty one both give an empty string.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty when the file cannot be opened or has no first line. Only trailing spaces, tabs and
// carriage returns are removed; leading ones stay.
std::string trimmed_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// A truthy value: a Boolean, or an Integer other than 0.
bool truthy(const Yaml* value) {
  // A missing key, a string or any other type counts as false.
  if (value == nullptr) return false;
  if (auto b = value->as_boolean()) return *b;
  if (auto i = value->as_integer()) return *i != 0;
  return false;
}

}  // namespace

// /etc/machine-id stands in for the system's machine identifier; empty when there is none.
std::string machine_identifier() {
  // The first path whose trimmed first line is non-empty wins; if both are unreadable or empty,
  // the result is empty.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = trimmed_first_line(path);
    if (!id.empty()) return id;
  }
  return "";
}

// Builds the dictionary sent in hello. The audio and keymap entries depend on facts, the challenge
// fields appear only with an answer, and uuid appears only when a machine identifier was found.
Value hello_capabilities(const HelloFacts& facts, const std::optional<ChallengeAnswer>& answer) {
  const Value encodings = supported_encodings();
  Value caps = Value::object();
  if (facts.audio) {
    caps["audio"] = {{"async", true}};
    caps["av-sync"] = {{"delay", 120u}, {"delay.default", 120u}, {"enabled", true}, {"", true}};
  }
  caps["bell"] = true;
  if (answer) {
    caps["challenge_client_salt"] = answer->client_salt;
    caps["challenge_padding"] = random_salt_hex(64);
    caps["challenge_response"] = answer->response;
  }
  caps["chunks"] = true;
  caps["client_type"] = "kelp";
  caps["clipboard"] = {{"enabled", true},
                       {"greedy", true},
                       {"preferred-targets", {"UTF8_STRING", "STRING", "text/plain"}},
                       {"selections", {"CLIPBOARD"}},
                       {"want_targets", true}};
  caps["compression_level"] = 1u;
  caps["compressors"] = {"lz4"};
  caps["cursor"] = {{"backwards-compatible", false}, {"encodings", {"png"}}};
  caps["digest"] = {"hmac+sha256"};

  Value display = {{"monitor-relative", true}, {"resize-events", false}, {"show-desktop", true}};
  if (facts.desktop_size) {
    display["desktop_size"] = {facts.desktop_size->first, facts.desktop_size->second};
  }
  // Monitors are keyed by their index as a string, so three monitors give "0", "1" and "2". Name
  // and refresh rate are added only when known.
  if (!facts.monitors.empty()) {
    Value monitors = Value::object();
    for (std::size_t i = 0; i < facts.monitors.size(); ++i) {
      const MonitorInfo& m = facts.monitors[i];
      Value entry = {{"geometry", {m.x, m.y, m.width, m.height}}, {"primary", m.primary}};
      if (!m.name.empty()) entry["name"] = m.name;
      if (m.refresh_rate) entry["refresh-rate"] = *m.refresh_rate;
      monitors[std::to_string(i)] = std::move(entry);
    }
    display["monitors"] = std::move(monitors);
  }
  caps["display"] = std::move(display);
  caps["encoders"] = {"yaml"};
  // The same supported list is sent both as core and as options.
  caps["encoding"] = {{"core", encodings},
                      {"full_csc_modes", {{"h264", {"YUV420P"}}}},
                      {"h264", {{"YUV420P.profile", "high"}}},
                      {"options", encodings},
                      {"window-icon", {"png"}}};
  caps["events"] = true;
  caps["hostname"] = env_or_empty("HOSTNAME");
  caps["keyboard"] = true;
  if (facts.keymap) caps["keymap"] = {{"delay", true}};
  Value supported = Value::array();
  for (const char* name : kMetadataSupported) supported.push_back(name);
  caps["metadata"] = {{"supported", std::move(supported)}};
  caps["notification"] = true;
  caps["notifications"] = {{"enabled", true}};
  caps["ping"] = true;
  caps["platform"] = "win32";
  caps["pointer"] = {{"enabled", true}};
  caps["protocol-version"] = {7u, 0u};
  caps["salt-digest"] = {"hmac+sha256"};
  caps["sharing"] = true;
  caps["user"] = env_or_empty("USER");
  // The username comes from facts first, then USERNAME, then USER; the user entry always carries
  // USER alone.
  std::string username;
  if (facts.username) {
    username = *facts.username;
  } else if (const char* v = std::getenv("USERNAME")) {
    username = v;
  } else {
    username = env_or_empty("USER");
  }
  caps["username"] = username;
  if (std::string id = machine_identifier(); !id.empty()) caps["uuid"] = std::move(id);
  caps["version"] = std::string(kVersion);
  caps["window"] = {{"enabled", true}, {"grabs", true}};
  return caps;
}

Value hello_capabilities(const Client& client, const std::optional<ChallengeAnswer>& answer) {
  return hello_capabilities(client.hello_facts(), answer);
}

// Audio is advertised only when the speaker has a worker, and keymap only when a keyboard layout
// is known.
HelloFacts Client::hello_facts() const {
  return HelloFacts{speaker.has_worker(), keyboard.layout().has_value(), username, monitors,
                    desktop_size};
}

void Client::send_hello(const std::optional<ChallengeAnswer>& answer) {
  send_packet(Value::array({"hello", hello_capabilities(*this, answer)}));
  // Records the send time and whether a challenge answer went with it, for the checks in
  // handle_check_server.
  server_watch.hello_sent(clock(), answer.has_value());
}

void Client::handle_server_hello(ActiveEventLoop&, Packet& packet) {
  // This is marked before any validation, so even a malformed hello counts as the server's answer.
  server_watch.hello_answered();
  const Yaml caps = packet.items.size() >= 2 ? packet.items[1] : Yaml::null();
  // Modifiers are read before the type check; when the packet has no second item, they receive
  // null.
  keyboard.read_server_modifiers(caps);
  if (caps.as_hash() == nullptr) {
    log_error(kLog, "unexpected hello data type: {}", log_value(to_string(caps)));
    return;
  }
  if (const Yaml* version = yaml_dict_get(caps, "version")) {
    if (const std::string* text = version->as_string()) {
      log_info(kLog, "server version {}", log_value(*text));
      server_version = *text;
    }
  }
  // Read later by handle_startup_complete, which starts the ping thread only when this is true.
  server_ping = truthy(yaml_dict_get(caps, "ping"));
  log_debug(kLog, "server ping support: {}", server_ping);
  if (const Yaml* logging = yaml_dict_get(caps, "remote-logging")) {
    // Forwarding starts only when the server says it receives logs; if log_forwarding is null,
    // only the message is logged.
    if (truthy(yaml_dict_get(*logging, "receive"))) {
      if (log_forwarding != nullptr) log_forwarding->fill(proxy);
      log_info(kLog, "remote logging enabled");
    }
  }
  // Clipboard sync starts only when the clipboard entry is a dictionary.
  if (const Yaml* clipboard = yaml_dict_get(caps, "clipboard");
      clipboard != nullptr && clipboard->as_hash() != nullptr) {
    clipboard_sync.start(proxy, clipboard_access);
  }
  keyboard.send_layout();
  speaker.on_server_hello(caps);
}

}  // namespace nolv
