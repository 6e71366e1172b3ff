/*
 * Maps packet names to `PacketKind` values and back through one constant table, in which a kind
 * may appear under several names. `packet_kind` looks a name up in a hash map built from the table
 * on first use. `packet_name` returns each kind's first table entry from an array indexed by the
 * kind's number. Both lookups are built once, as function-local statics, from the same table, so
 * adding a row there makes both directions know the name.
 */
#include "net/packet_kind.h"

#include <array>
#include <unordered_map>

namespace nolv {
namespace {

// One table row; its view points at a string literal, so the lookups built from it stay valid for
// the whole run.
struct KindName {
  std::string_view name;
  PacketKind kind;
};

// Every name each kind goes by; the first of a kind is the one the client gives it.
constexpr KindName kNames[] = {
    {"hello", PacketKind::Hello},
    {"challenge", PacketKind::Challenge},
    {"audio-capabilities", PacketKind::AudioCapabilities},
    {"audio-data", PacketKind::AudioData},
    {"sound-data", PacketKind::AudioData},
    {"encoding-set", PacketKind::EncodingSet},
    {"encodings", PacketKind::EncodingSet},
    {"startup-complete", PacketKind::StartupComplete},
    {"new-window", PacketKind::NewWindow},
    {"window-create", PacketKind::NewWindow},
    {"new-override-redirect", PacketKind::NewOverrideRedirect},
    {"window-move-resize", PacketKind::WindowMoveResize},
    {"window-resized", PacketKind::WindowResized},
    {"configure-override-redirect", PacketKind::ConfigureOverrideRedirect},
    {"initiate-moveresize", PacketKind::InitiateMoveResize},
    {"window-initiate-moveresize", PacketKind::InitiateMoveResize},
    {"raise-window", PacketKind::RaiseWindow},
    {"window-raise", PacketKind::RaiseWindow},
    {"show-desktop", PacketKind::ShowDesktop},
    {"display-show-desktop", PacketKind::ShowDesktop},
    {"pointer-position", PacketKind::PointerPosition},
    {"pointer-grab", PacketKind::PointerGrab},
    {"window-grab", PacketKind::PointerGrab},
    {"pointer-ungrab", PacketKind::PointerUngrab},
    {"window-ungrab", PacketKind::PointerUngrab},
    {"lost-window", PacketKind::LostWindow},
    {"window-destroy", PacketKind::LostWindow},
    {"setting-change", PacketKind::SettingChange},
    {"bell", PacketKind::Bell},
    {"window-bell", PacketKind::Bell},
    {"cursor-data", PacketKind::CursorData},
    {"cursor-default", PacketKind::CursorDefault},
    {"notify_show", PacketKind::NotifyShow},
    {"notification-show", PacketKind::NotifyShow},
    {"notify_close", PacketKind::NotifyClose},
    {"notification-close", PacketKind::NotifyClose},
    {"window-icon", PacketKind::WindowIcon},
    {"window-metadata", PacketKind::WindowMetadata},
    {"server-event", PacketKind::ServerEvent},
    {"events", PacketKind::ServerEvent},
    {"draw", PacketKind::Draw},
    {"window-draw", PacketKind::Draw},
    {"eos", PacketKind::EndOfStream},
    {"window-eos", PacketKind::EndOfStream},
    {"ping", PacketKind::Ping},
    {"ping-echo", PacketKind::PingEcho},
    {"ping_echo", PacketKind::PingEcho},
    {"set-clipboard-enabled", PacketKind::SetClipboardEnabled},
    {"clipboard-status", PacketKind::SetClipboardEnabled},
    {"clipboard-token", PacketKind::ClipboardToken},
    {"clipboard-data", PacketKind::ClipboardData},
    {"clipboard-request", PacketKind::ClipboardRequest},
    {"clipboard-contents", PacketKind::ClipboardContents},
    {"clipboard-contents-none", PacketKind::ClipboardContentsNone},
    {"clipboard-pending-requests", PacketKind::ClipboardPendingRequests},
    {"disconnect", PacketKind::Disconnect},
    {"connection-close", PacketKind::Disconnect},
    {"audio-latency", PacketKind::AudioLatency},
    {"audio-worker-failed", PacketKind::AudioWorkerFailed},
    {"make-windows", PacketKind::MakeWindows},
    {"apply-window-requests", PacketKind::ApplyWindowRequests},
    {"show-cursor-and-icons", PacketKind::ShowCursorAndIcons},
    {"draw-decoded", PacketKind::DrawDecoded},
    {"decoding-failed", PacketKind::DrawFailed},
    {"draw-failed", PacketKind::DrawFailed},
    {"present-windows", PacketKind::PresentWindows},
    {"send-ping", PacketKind::SendPing},
    {"check-server", PacketKind::CheckServer},
    {"send-log", PacketKind::SendLog},
    {"challenge-password", PacketKind::ChallengePassword},
    {"challenge-cancel", PacketKind::ChallengeCancel},
    {"challenge-fallback-dialog", PacketKind::ChallengeFallbackDialog},
    {"clipboard-changed", PacketKind::ClipboardChanged},
    {"tray-exit", PacketKind::TrayExit},
    {"tray-host-appeared", PacketKind::TrayHostAppeared},
    {"interrupt", PacketKind::Interrupt},
    {"connection-lost", PacketKind::ConnectionLost},
    {"invalid-packet", PacketKind::InvalidPacket},
    {"connect-result", PacketKind::ConnectResult},
    {"session-setup-failed", PacketKind::SessionSetupFailed},
};

}  // namespace

PacketKind packet_kind(std::string_view name) {
  // Built on the first call; C++ runs the initializer once even when several threads make that
  // first call together. emplace keeps the first entry for a name that appears twice.
  static const std::unordered_map<std::string_view, PacketKind> kByName = [] {
    std::unordered_map<std::string_view, PacketKind> by_name;
    for (const KindName& n : kNames) by_name.emplace(n.name, n.kind);
    return by_name;
  }();
  auto it = kByName.find(name);
  // Matching is exact and case-sensitive, so "Hello" or "hello " is Unknown.
  return it == kByName.end() ? PacketKind::Unknown : it->second;
}

std::string_view packet_name(PacketKind kind) {
  // One slot per kind, indexed by its enumerator number; kPacketKinds is one past
  // SessionSetupFailed, so each enumerator has a slot.
  static const std::array<std::string_view, kPacketKinds> kFirstNames = [] {
    std::array<std::string_view, kPacketKinds> first{};
    for (const KindName& n : kNames) {
      std::string_view& slot = first[static_cast<std::size_t>(n.kind)];
      // Only a kind's first row fills its slot. For example, "audio-data" comes before
      // "sound-data", and "decoding-failed" before "draw-failed", so packet_name(DrawFailed) is
      // "decoding-failed".
      if (slot.empty()) slot = n.name;
    }
    return first;
  }();
  // Unknown appears in no row, so its slot stays empty and its name is an empty view.
  return kFirstNames[static_cast<std::size_t>(kind)];
}

}  // namespace nolv
